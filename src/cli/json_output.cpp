/*
 * Turns the --json and --jq flags into a checked selection of keys and then prints records through
 * it. addJsonFlags binds the flags, prepare validates them and yields a JsonOutput, and the print
 * templates of the header all end in the private print. A caller looks at done() first, then
 * enabled(), and only then fetches and prints. Fields travel as indexes, so the table given when
 * printing must have the same order as the names given to prepare.
 */
#include "cli/json_output.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <ostream>

#include "base/jq.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "cli/command.hpp"

namespace tolvex::cli {

void addJsonFlags(Command& cmd, JsonFlags* flags) {
  cmd.flags().addString(
      &flags->fields, "json", "",
      "Output JSON with the specified `fields` (comma-separated; alone: list them)");
  Flag* f = cmd.flags().find("json");
  f->optionalValue = true;
  // The original setter is copied out before it is replaced; calling f->set from inside the new
  // one would recurse. The json flag is what tells a bare --json from none at all, since fields is
  // empty in both cases.
  auto set = f->set;
  f->set = [flags, set](const std::string& v) -> Status {
    flags->json = true;
    return set(v);
  };
  auto reset = f->reset;
  // Clears both halves, or a second parse would still see --json as given.
  f->reset = [flags, reset] {
    flags->json = false;
    reset();
  };
  cmd.flags().addString(&flags->jq, "jq", "",
                        "Filter JSON output using a jq `expression` (needs --json)", 'q');
}

JsonOutput::JsonOutput(std::ostream& out) : out_(&out) {}
// Defaulted here because the header only forward-declares JqFilter, and unique_ptr needs the
// complete type to destroy it.
JsonOutput::JsonOutput(JsonOutput&&) noexcept = default;
JsonOutput::~JsonOutput() = default;

Result<JsonOutput> JsonOutput::prepare(const JsonFlags& flags, std::vector<std::string> names,
                                       std::ostream& out) {
  JsonOutput o(out);
  if (!flags.jq.empty() && !flags.json)
    return fail("cannot use `--jq` without specifying `--json`");
  if (!flags.json) return o;
  if (flags.fields.empty()) {
    if (!flags.jq.empty()) return fail("cannot use `--jq` without specifying `--json` fields");
    out << "Specify one or more comma-separated fields for `--json`:\n";
    for (const auto& n : names) out << "  " << n << '\n';
    o.done_ = true;
    return o;
  }
  // Names are trimmed, so "id, title" works, while "id,,title" yields an empty name and fails as
  // unknown.
  for (const auto& want : text::split(flags.fields, ",")) {
    std::string name = text::trimSpace(want);
    auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) {
      std::string msg = "Unknown JSON field: " + text::quote(name) + "\nAvailable fields:";
      for (const auto& n : names) msg += "\n  " + n;
      return fail(msg);
    }
    o.chosen_.push_back(static_cast<std::size_t>(it - names.begin()));
  }
  // Moved only now, because the loop above searches names and lists them in its error.
  o.names_ = std::move(names);
  if (!flags.jq.empty()) {
    // A filter that doesn't compile fails here, before the caller has fetched anything.
    auto filter = TRY(JqFilter::compile(flags.jq));
    o.jq_ = std::make_unique<JqFilter>(std::move(filter));
  }
  o.enabled_ = true;
  return o;
}

bool JsonOutput::wants(const std::string& name) const {
  for (std::size_t f : chosen_)
    if (names_[f] == name) return true;
  return false;
}

Status JsonOutput::print(Shape shape, std::size_t rows, const Writer& write) {
  // With no rows, the array shape still prints [].
  nlohmann::ordered_json value =
      shape == Shape::kArray ? nlohmann::ordered_json::array() : nlohmann::ordered_json::object();
  for (std::size_t row = 0; row < rows; ++row) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    // Indexing creates the key as null and the writer fills it in; ordered_json keeps the order in
    // which keys were first added.
    for (std::size_t f : chosen_) write(row, f, object[names_[f]]);
    if (shape == Shape::kArray) {
      value.push_back(std::move(object));
    } else {
      value = std::move(object);
    }
  }
  // Invalid UTF-8 from a peer becomes U+FFFD rather than failing the dump.
  constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;
  if (jq_) {
    // An error in the filter returns before anything is written. The result brings its own
    // newlines, so none is added: a filter yielding nothing prints nothing.
    auto filtered = TRY(jq_->run(value.dump(-1, ' ', false, kReplace)));
    *out_ << filtered;
  } else if (shape == Shape::kLine) {
    *out_ << value.dump(-1, ' ', false, kReplace) << '\n';
  } else {
    *out_ << value.dump(2, ' ', false, kReplace) << '\n';
  }
  out_->flush();
  return {};
}

}  // namespace tolvex::cli
