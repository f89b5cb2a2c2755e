#pragma once
// --json [FIELDS] and --jq EXPR for list and view commands. A command offers
// a table of fields; the user picks keys from it, and the output is checked
// before any request is made.

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tolvex {
class JqFilter;
}

namespace tolvex::cli {

class Command;

struct JsonFlags {
  std::string fields;
  std::string jq;
  bool json = false;  // --json given, with or without fields
};

// Registers --json and --jq on cmd, bound to *flags.
void addJsonFlags(Command& cmd, JsonFlags* flags);

// One key a record offers: its name and how to write its value.
template <class T>
struct JsonField {
  const char* name;
  void (*write)(const T& record, nlohmann::ordered_json& value);
};

class JsonOutput {
 public:
  // Checks the flags against the offered names and compiles the jq filter.
  // With a bare --json the field list is printed and done() is true.
  static Result<JsonOutput> prepare(const JsonFlags& flags, std::vector<std::string> names,
                                    std::ostream& out);
  template <class T>
  static Result<JsonOutput> prepare(const JsonFlags& flags, std::span<const JsonField<T>> fields,
                                    std::ostream& out) {
    std::vector<std::string> names;
    for (const auto& f : fields) names.emplace_back(f.name);
    return prepare(flags, std::move(names), out);
  }
  JsonOutput(JsonOutput&&) noexcept;
  ~JsonOutput();

  bool enabled() const { return enabled_; }  // JSON instead of the table
  bool done() const { return done_; }        // the field list was all there was to print
  // Whether the user chose this key (to skip fetching what nobody asked for).
  bool wants(const std::string& name) const;

  // A list: one array of objects with the chosen keys in the chosen order.
  template <class T>
  Status printList(const std::vector<T>& records, std::span<const JsonField<T>> fields) {
    return print(Shape::kArray, records.size(),
                 [&](std::size_t row, std::size_t f, nlohmann::ordered_json& v) {
                   fields[f].write(records[row], v);
                 });
  }
  // A view: one object.
  template <class T>
  Status printOne(const T& record, std::span<const JsonField<T>> fields) {
    return print(Shape::kObject, 1, [&](std::size_t, std::size_t f, nlohmann::ordered_json& v) {
      fields[f].write(record, v);
    });
  }
  // A stream: one compact object per line (each filtered alone by --jq).
  template <class T>
  Status printLine(const T& record, std::span<const JsonField<T>> fields) {
    return print(Shape::kLine, 1, [&](std::size_t, std::size_t f, nlohmann::ordered_json& v) {
      fields[f].write(record, v);
    });
  }

 private:
  using Writer = std::function<void(std::size_t row, std::size_t field, nlohmann::ordered_json&)>;
  enum class Shape { kArray, kObject, kLine };
  explicit JsonOutput(std::ostream& out);
  Status print(Shape shape, std::size_t rows, const Writer& write);

  std::ostream* out_;
  bool enabled_ = false;
  bool done_ = false;
  std::vector<std::string> names_;
  std::vector<std::size_t> chosen_;  // indexes into names_, in the order asked for
  std::unique_ptr<JqFilter> jq_;
};

}  // namespace tolvex::cli
