/*
 * Turns members of a decoded JSON value into plain C++ values and keeps the first decoding error
 * until status() is asked. The single-key readers go through memberAt(), which gives nullptr for a
 * missing or null member and also once an error is held, so later reads then yield zero values. A
 * present member of the wrong kind goes to mismatch(), which records it unless the reader is
 * lenient or already holds an error. The JSON value is held by reference, so it must outlive the
 * reader and the pointers handed out.
 */
#include "base/json_fields.hpp"

#include <cmath>
#include <limits>

#include "base/json.hpp"

namespace tolvex {

JsonFields::JsonFields(const nlohmann::json& value, std::string_view record)
    : value_(value), record_(record) {
  if (!value_.is_object() && !value_.is_null())
    error_ = unmarshalTypeError(value_, "value", record_);
}

JsonFields JsonFields::lenient(const nlohmann::json& value) {
  JsonFields f(value, "");
  f.lenient_ = true;
  // The constructor records an error for a value such as [1] before lenient_ is set, so it is
  // cleared here to keep status() successful.
  f.error_.reset();
  return f;
}

bool JsonFields::has(std::string_view key) const {
  if (!value_.is_object()) return false;
  auto it = value_.find(key);
  return it != value_.end() && !it->is_null();
}

namespace {

// The first n keys of path joined with dots: the field an error names. Built
// only when there is an error to report.
std::string dotted(JsonFields::Path path, std::size_t n) {
  std::string out;
  for (std::string_view key : path) {
    if (n-- == 0) break;
    if (!out.empty()) out += '.';
    out += key;
  }
  return out;
}

}  // namespace

const nlohmann::json* JsonFields::member(std::string_view key) { return memberAt({key}); }

const nlohmann::json* JsonFields::memberAt(Path path) {
  if (error_) return nullptr;
  const nlohmann::json* v = &value_;
  std::size_t steps = 0;
  for (std::string_view key : path) {
    if (!v->is_object()) {
      // The record itself was checked when made; a step on the way was not.
      if (v != &value_) mismatch(dotted(path, steps), *v, "object");
      return nullptr;
    }
    auto it = v->find(key);
    if (it == v->end() || it->is_null()) return nullptr;
    v = &*it;
    ++steps;
  }
  return v;
}

void JsonFields::mismatch(std::string_view key, const nlohmann::json& v, std::string_view want) {
  if (!error_ && !lenient_)
    error_ = unmarshalTypeError(v, "field " + record_ + "." + std::string(key), std::string(want));
}

void JsonFields::setError(Error e) {
  if (!error_ && !lenient_) error_ = std::move(e);
}

std::string JsonFields::str(std::string_view key) { return strAt({key}); }
std::int64_t JsonFields::i64(std::string_view key) { return i64At({key}); }
bool JsonFields::boolean(std::string_view key) { return booleanAt({key}); }

std::string JsonFields::strAt(Path path) {
  const auto* v = memberAt(path);
  if (!v) return "";
  if (v->is_string()) return v->get<std::string>();
  mismatch(dotted(path, path.size()), *v, "string");
  return "";
}

std::int64_t JsonFields::i64At(Path path) {
  const auto* v = memberAt(path);
  if (!v) return 0;
  // Tested first because is_number_integer() is true for unsigned values too. 9223372036854775808
  // is one past the int64 maximum, so it falls through to the mismatch instead of wrapping
  // negative.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  } else if (v->is_number_integer()) {
    return v->get<std::int64_t>();
  }
  mismatch(dotted(path, path.size()), *v, "int64");
  return 0;
}

bool JsonFields::booleanAt(Path path) {
  const auto* v = memberAt(path);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  mismatch(dotted(path, path.size()), *v, "bool");
  return false;
}

std::int64_t JsonFields::number(std::string_view key) {
  const auto* v = member(key);
  if (!v) return 0;
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    // The bounds lie just inside the int64 range (about 9.223e18), so the cast is defined; -2.9
    // gives -2, while 1e300 is a mismatch.
    if (d >= -9.2e18 && d <= 9.2e18) return static_cast<std::int64_t>(d);
    mismatch(key, *v, "int64");
    return 0;
  }
  return i64(key);
}

const nlohmann::json* JsonFields::array(std::string_view key, std::string_view want) {
  const auto* v = member(key);
  if (!v || v->is_array()) return v;
  mismatch(key, *v, want);
  return nullptr;
}

const nlohmann::json* JsonFields::object(std::string_view key, std::string_view want) {
  const auto* v = member(key);
  if (!v || v->is_object()) return v;
  mismatch(key, *v, want);
  return nullptr;
}

}  // namespace tolvex
