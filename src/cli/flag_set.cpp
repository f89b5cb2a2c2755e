// The flags a command declares (FlagSet) and how each reads its value. The
// value errors follow pflag's closely, because scripts and agents match them.

#include <climits>
#include <set>

#include "base/duration.hpp"
#include "base/numbers.hpp"
#include "base/quote.hpp"
#include "cli/command.hpp"  // FlagSet

namespace tolvex::cli {

using text::quote;

namespace {

// Fills in only the descriptive part of a flag. Each add function below supplies set and reset
// itself before handing the flag to flags_, and the default is kept as text because help prints
// it.
std::unique_ptr<Flag> newFlag(const std::string& name, char shorthand, const std::string& help,
                              std::string type, std::string def) {
  auto f = std::make_unique<Flag>();
  f->name = name;
  f->shorthand = shorthand;
  f->help = help;
  f->type = std::move(type);
  f->defValue = std::move(def);
  return f;
}

// strconv.ParseInt-style failure for a flag value.
Error intError(const std::string& s, bool outOfRange) {
  return Error("strconv.ParseInt: parsing " + quote(s) +
               (outOfRange ? ": value out of range" : ": invalid syntax"));
}

// Parses at the full 64-bit width first and narrows afterwards. For an "int" flag, 3000000000
// parses, exceeds INT_MAX and is reported as out of range, with the same wording as a number too
// big for 64 bits. The parser's own message only decides which of the two reasons is given.
Result<std::int64_t> parseFlagInt(const std::string& s, std::int64_t lo, std::int64_t hi) {
  auto v = text::parseIntAnyBase(s);
  if (!v) return std::unexpected(intError(s, v.error().message().ends_with("out of range")));
  if (*v < lo || *v > hi) return std::unexpected(intError(s, true));
  return *v;
}

}  // namespace

FlagSet::FlagSet() = default;
FlagSet::~FlagSet() = default;

// The closures keep the raw target pointer, so the variable must outlive the flag. The default is
// stored at once, so the variable is usable even if the flag is not given.
void FlagSet::addString(std::string* target, const std::string& name, const std::string& def,
                        const std::string& help, char shorthand) {
  *target = def;
  auto f = newFlag(name, shorthand, help, "string", def);
  // def is captured by copy, since the reference parameter is gone by the time reset runs.
  f->reset = [target, def] { *target = def; };
  f->set = [target](const std::string& v) -> Status {
    *target = v;
    return {};
  };
  flags_.push_back(std::move(f));
}

void FlagSet::addInt(int* target, const std::string& name, int def, const std::string& help,
                     char shorthand) {
  *target = def;
  auto f = newFlag(name, shorthand, help, "int", std::to_string(def));
  f->reset = [target, def] { *target = def; };
  f->set = [target](const std::string& v) -> Status {
    // A failed parse returns here, before the assignment, so the target keeps its earlier value.
    // The bounds make the narrowing cast below lossless.
    auto n = TRY(parseFlagInt(v, INT_MIN, INT_MAX));
    *target = static_cast<int>(n);
    return {};
  };
  flags_.push_back(std::move(f));
}

void FlagSet::addInt64(std::int64_t* target, const std::string& name, std::int64_t def,
                       const std::string& help, char shorthand) {
  *target = def;
  auto f = newFlag(name, shorthand, help, "int64", std::to_string(def));
  f->reset = [target, def] { *target = def; };
  f->set = [target](const std::string& v) -> Status {
    *target = TRY(parseFlagInt(v, INT64_MIN, INT64_MAX));
    return {};
  };
  flags_.push_back(std::move(f));
}

void FlagSet::addBool(bool* target, const std::string& name, bool def, const std::string& help,
                      char shorthand) {
  *target = def;
  auto f = newFlag(name, shorthand, help, "bool", def ? "true" : "false");
  f->reset = [target, def] { *target = def; };
  // The value that a bare --name stands for; flagUsages leaves it out of a bool's help line.
  f->noOptDefault = "true";
  f->set = [target](const std::string& v) -> Status {
    // Only these exact spellings count: "yes" or "tRUE" is a syntax error.
    static const std::set<std::string> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
    static const std::set<std::string> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
    if (kTrue.contains(v)) {
      *target = true;
    } else if (kFalse.contains(v)) {
      *target = false;
    } else {
      return fail("strconv.ParseBool: parsing " + quote(v) + ": invalid syntax");
    }
    return {};
  };
  flags_.push_back(std::move(f));
}

void FlagSet::addDuration(std::chrono::nanoseconds* target, const std::string& name,
                          std::chrono::nanoseconds def, const std::string& help, char shorthand) {
  *target = def;
  // The default goes through formatDuration, and defaultIsZero later compares that text with "0"
  // and "0s".
  auto f = newFlag(name, shorthand, help, "duration", text::formatDuration(def));
  f->reset = [target, def] { *target = def; };
  f->set = [target](const std::string& v) -> Status {
    *target = TRY(text::parseDuration(v));
    return {};
  };
  flags_.push_back(std::move(f));
}

// Each occurrence adds one element as it stands; "a,b" is not split at the comma.
void FlagSet::addStringList(std::vector<std::string>* target, const std::string& name,
                            const std::string& help, char shorthand) {
  target->clear();
  auto f = newFlag(name, shorthand, help, "stringArray", "[]");
  f->reset = [target] { target->clear(); };
  // Moving f into flags_ moves only the owning pointer, so the Flag stays at this address. The
  // closure lives inside that same Flag and can't outlast it.
  Flag* self = f.get();
  // Depends on the caller raising changed after the first successful call and before the next. If
  // it stayed false, giving a and then b would leave only b.
  f->set = [target, self](const std::string& v) -> Status {
    // The first occurrence replaces the default; later ones append.
    if (!self->changed) target->clear();
    target->push_back(v);
    return {};
  };
  flags_.push_back(std::move(f));
}

void FlagSet::markRequired(const std::string& name) {
  // A name that was not declared is ignored.
  if (Flag* f = find(name)) f->required = true;
}

bool FlagSet::changed(const std::string& name) const {
  // An undeclared name gives false, just like a declared flag that was not given.
  Flag* f = find(name);
  return f && f->changed;
}

// The set keeps ownership of the result. Although the lookup is const, the Flag is mutable, which
// markRequired and addJsonFlags rely on.
Flag* FlagSet::find(const std::string& name) const {
  for (const auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

Flag* FlagSet::findShort(char shorthand) const {
  // Zero marks a flag without a shorthand, so without this check a lookup of 0 would return the
  // first such flag.
  if (shorthand == 0) return nullptr;
  for (const auto& f : flags_)
    if (f->shorthand == shorthand) return f.get();
  return nullptr;
}

}  // namespace tolvex::cli
