/*
 * Compiles jq programs and runs them on JSON text through a libjq opened with dlopen. The first
 * call to library() resolves the needed functions into one process-wide table. compile() checks
 * that table's error before using any pointer in it, and run() relies on its filter having come
 * out of a successful compile(). libjq's jv values are reference counted and many calls consume
 * the one they are given, so a value still needed after such a call is copied first.
 */
#include "base/jq.hpp"

#include <dlfcn.h>

#include <mutex>

// libjq's C interface, declared here rather than taken from its headers: the
// library is loaded at run time, and its header defines a helper that would
// tie this file to the library at link time.
extern "C" {
struct jq_state;
// jv, passed by value.
struct jv {
  // The fields must match the size and order of libjq's own jv, because the struct crosses the
  // library boundary by value.
  unsigned char kind_flags;
  unsigned char pad_;
  unsigned short offset;
  int size;
  union {
    void* ptr;
    double number;
  } u;
};
}

namespace tolvex {

namespace {

// Compared directly with what kind() returns, so the numbers must equal libjq's own enumerators.
enum JvKind { kJvInvalid = 0, kJvString = 5 };

// The pointers may be used only while error is empty; after a failed load some or all of them are
// null.
struct JqLibrary {
  jq_state* (*init)() = nullptr;
  void (*setErrorCb)(jq_state*, void (*)(void*, jv), void*) = nullptr;
  int (*compile)(jq_state*, const char*) = nullptr;
  void (*start)(jq_state*, jv, int) = nullptr;
  jv (*next)(jq_state*) = nullptr;
  void (*teardown)(jq_state**) = nullptr;
  jv (*parseSized)(const char*, int) = nullptr;
  int (*kind)(jv) = nullptr;
  void (*free)(jv) = nullptr;
  jv (*copy)(jv) = nullptr;
  jv (*dumpString)(jv, int) = nullptr;
  const char* (*stringValue)(jv) = nullptr;
  int (*stringLength)(jv) = nullptr;
  int (*invalidHasMsg)(jv) = nullptr;
  jv (*invalidGetMsg)(jv) = nullptr;
  std::string error;
};

template <class F>
bool bind(void* lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(lib, name));
  return *out != nullptr;
}

const JqLibrary& library() {
  static JqLibrary lib;
  static std::once_flag once;
  // Concurrent first callers wait here until the table is filled. A failure is kept as well, so
  // loading is not tried again. The handle stays open, which keeps the pointers valid.
  std::call_once(once, [] {
    void* h = dlopen("libjq.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      lib.error = std::string("--jq needs libjq (Debian package libjq1): ") + dlerror();
      return;
    }
    bool ok = bind(h, "jq_init", &lib.init) && bind(h, "jq_set_error_cb", &lib.setErrorCb) &&
              bind(h, "jq_compile", &lib.compile) && bind(h, "jq_start", &lib.start) &&
              bind(h, "jq_next", &lib.next) && bind(h, "jq_teardown", &lib.teardown) &&
              bind(h, "jv_parse_sized", &lib.parseSized) && bind(h, "jv_get_kind", &lib.kind) &&
              bind(h, "jv_free", &lib.free) && bind(h, "jv_copy", &lib.copy) &&
              bind(h, "jv_dump_string", &lib.dumpString) &&
              bind(h, "jv_string_value", &lib.stringValue) &&
              bind(h, "jv_string_length_bytes", &lib.stringLength) &&
              bind(h, "jv_invalid_has_msg", &lib.invalidHasMsg) &&
              bind(h, "jv_invalid_get_msg", &lib.invalidGetMsg);
    if (!ok) lib.error = "--jq: libjq lacks a needed function";
  });
  return lib;
}

// Consumes s, which must be a string. stringLength consumes its argument, hence the copy, and the
// bytes are taken out before the free because stringValue points into s.
std::string stringOf(const JqLibrary& lib, jv s) {
  std::string out(lib.stringValue(s), static_cast<std::size_t>(lib.stringLength(lib.copy(s))));
  lib.free(s);
  return out;
}

// A message jv (string or anything else) as text; consumes it.
std::string messageOf(const JqLibrary& lib, jv msg) {
  if (lib.kind(msg) == kJvString) return stringOf(lib, msg);
  return stringOf(lib, lib.dumpString(msg, 0));
}

}  // namespace

struct JqFilter::State {
  jq_state* jq = nullptr;
  std::string errors;
  ~State() {
    if (jq) library().teardown(&jq);
  }
};

// The special members are defined here because State is incomplete in the header and unique_ptr
// needs the full type to destroy it.
JqFilter::JqFilter(std::unique_ptr<State> state) : state_(std::move(state)) {}
JqFilter::JqFilter(JqFilter&&) noexcept = default;
JqFilter& JqFilter::operator=(JqFilter&&) noexcept = default;
JqFilter::~JqFilter() = default;

Result<JqFilter> JqFilter::compile(const std::string& expression) {
  const JqLibrary& lib = library();
  if (!lib.error.empty()) return fail(lib.error);
  auto state = std::make_unique<State>();
  state->jq = lib.init();
  if (!state->jq) return fail("jq: cannot initialise");
  // The callback receives the address of the heap-allocated State, which does not change when the
  // JqFilter that owns it is moved.
  lib.setErrorCb(
      state->jq,
      [](void* data, jv msg) {
        auto* self = static_cast<State*>(data);
        if (!self->errors.empty()) self->errors += '\n';
        self->errors += messageOf(library(), msg);
      },
      state.get());
  if (!lib.compile(state->jq, expression.c_str())) {
    std::string message =
        state->errors.empty() ? "jq: cannot compile " + expression : state->errors;
    return fail(message);
  }
  return JqFilter(std::move(state));
}

// Must not be called on a moved-from filter, whose state_ is null.
Result<std::string> JqFilter::run(std::string_view json) const {
  const JqLibrary& lib = library();
  jv input = lib.parseSized(json.data(), static_cast<int>(json.size()));
  if (lib.kind(input) == kJvInvalid) {
    std::string why = messageOf(lib, lib.invalidGetMsg(input));
    return fail("jq: cannot read input: " + why);
  }
  lib.start(state_->jq, input, 0);
  std::string out;
  for (;;) {
    jv result = lib.next(state_->jq);
    if (lib.kind(result) == kJvInvalid) {
      // An invalid value without a message marks the end of the results; one with a message is a
      // run-time error, and the output gathered so far is then dropped. The test consumes its
      // argument, hence the copy.
      if (!lib.invalidHasMsg(lib.copy(result))) {
        lib.free(result);
        break;
      }
      return fail("jq: error: " + messageOf(lib, lib.invalidGetMsg(result)));
    }
    if (lib.kind(result) == kJvString) {
      out += stringOf(lib, result);
    } else {
      out += stringOf(lib, lib.dumpString(result, 0));
    }
    out += '\n';
  }
  return out;
}

}  // namespace tolvex
