// Validators, a command's flags as it parses them, command selection and
// execution (flag_set.cpp holds the flags themselves). The behaviour and the
// message texts follow cobra/pflag closely, because scripts and agents match
// the messages.

#include "cli/command.hpp"

#include <algorithm>
#include <iostream>
#include <set>

#include "base/quote.hpp"
#include "base/strings.hpp"
#include "cli/internal.hpp"

namespace tolvex::cli {

using text::quote;

// ---------------------------------------------------------------- validators

Validator anyArgs() {
  return [](const Command&, const Args&) -> Status { return {}; };
}

Validator noArgs() {
  return [](const Command& cmd, const Args& args) -> Status {
    if (!args.empty())
      return fail("unknown command " + quote(args[0]) + " for " + quote(cmd.path()));
    return {};
  };
}

Validator exactArgs(int n) {
  // n is captured by value because the validator runs after exactArgs has returned.
  return [n](const Command&, const Args& args) -> Status {
    if (static_cast<int>(args.size()) != n)
      return fail("accepts " + std::to_string(n) + " arg(s), received " +
                  std::to_string(args.size()));
    return {};
  };
}

Validator rangeArgs(int min, int max) {
  return [min, max](const Command&, const Args& args) -> Status {
    int count = static_cast<int>(args.size());
    if (count < min || count > max)
      return fail("accepts between " + std::to_string(min) + " and " + std::to_string(max) +
                  " arg(s), received " + std::to_string(count));
    return {};
  };
}

// --------------------------------------------------------- a command's flags

std::vector<Flag*> mergedFlags(const Command& c) {
  // The order of the take calls decides which flag wins a name: the command's local flags, then
  // its own persistent ones, then those of each ancestor from the nearest up. A later flag with a
  // name already seen is dropped. The pointers are borrowed from the flag sets, and a flag added
  // afterwards is not in the list, so callers build it anew.
  std::vector<Flag*> out;
  std::set<std::string> seen;
  auto take = [&](const FlagSet& set) {
    for (const auto& f : set.all())
      if (seen.insert(f->name).second) out.push_back(f.get());
  };
  take(CommandAccess::localFlags(c));
  take(CommandAccess::ownPersistent(c));
  for (const Command* p = c.parent(); p; p = p->parent()) take(CommandAccess::ownPersistent(*p));
  return out;
}

namespace {

void sortByName(std::vector<Flag*>& flags) {
  // The lists passed here were merged by name, so no two entries compare equal and the sort needs
  // no rule for ties.
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
}

Flag* lookup(const std::vector<Flag*>& flags, const std::string& name) {
  for (Flag* f : flags)
    if (f->name == name) return f;
  return nullptr;
}

Flag* lookupShort(const std::vector<Flag*>& flags, char c) {
  for (Flag* f : flags)
    if (f->shorthand != 0 && f->shorthand == c) return f;
  return nullptr;
}

}  // namespace

std::vector<Flag*> localFlagsSorted(const Command& c) {
  std::vector<Flag*> out;
  std::set<std::string> seen;
  for (const FlagSet* set : {&CommandAccess::localFlags(c), &CommandAccess::ownPersistent(c)})
    for (const auto& f : set->all())
      if (seen.insert(f->name).second) out.push_back(f.get());
  sortByName(out);
  return out;
}

std::vector<Flag*> inheritedFlagsSorted(const Command& c) {
  std::vector<Flag*> all = mergedFlags(c);
  std::vector<Flag*> local = localFlagsSorted(c);
  std::vector<Flag*> out;
  // Comparing pointers is enough: mergedFlags has already dropped an ancestor's flag whose name is
  // taken lower down, so what is not local here comes from an ancestor.
  for (Flag* f : all)
    if (std::find(local.begin(), local.end(), f) == local.end()) out.push_back(f);
  sortByName(out);
  return out;
}

void ensureHelpFlag(Command& c) {
  // This also holds on a second run of the same command, so the flag is added once.
  if (lookup(mergedFlags(c), "help")) return;
  // Any flag in reach that already uses -h, inherited ones included, keeps it; help then has only
  // its long form.
  char shorthand = lookupShort(mergedFlags(c), 'h') ? 0 : 'h';
  c.flags().addBool(&CommandAccess::helpRequested(c), "help", false, "help for " + c.name(),
                    shorthand);
}

// ------------------------------------------------------------------ commands

Command::Command(std::string use_, std::string shortHelp_)
    : use(std::move(use_)), shortHelp(std::move(shortHelp_)) {}
Command::~Command() = default;

bool Command::changed(const std::string& name) const {
  // Uses the same precedence as parsing, so an ancestor's persistent flag given to this command
  // counts, and a shadowed one does not.
  Flag* f = lookup(mergedFlags(*this), name);
  return f && f->changed;
}

Command& Command::add(std::unique_ptr<Command> child) {
  // The parent owns the child and the child points back without owning. The returned reference is
  // to the command itself, not to its slot in the list, so adding more children leaves it valid.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

std::string Command::name() const {
  auto space = use.find(' ');
  return space == std::string::npos ? use : use.substr(0, space);
}

std::string Command::path() const { return parent_ ? parent_->path() + " " + name() : name(); }

std::ostream& Command::out() const {
  // The nearest command with a stream of its own wins. execute sets the streams on the root alone,
  // and its subcommands find them through this walk.
  for (const Command* c = this; c; c = c->parent_)
    if (c->out_) return *c->out_;
  return std::cout;
}

std::ostream& Command::err() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->err_) return *c->err_;
  return std::cerr;
}

bool isRunnable(const Command& c) { return static_cast<bool>(c.run); }

bool hasAvailableSubCommands(const Command& c) {
  for (const auto& child : c.children())
    if (isAvailable(*child)) return true;
  return false;
}

bool isAvailable(const Command& c) {
  // isAvailable and hasAvailableSubCommands call each other down the tree, so a group that cannot
  // run itself is available only if something below it is. A hidden command cuts off its whole
  // subtree.
  if (c.hidden || CommandAccess::isHelpCommand(c)) return false;
  return isRunnable(c) || hasAvailableSubCommands(c);
}

std::vector<Command*> sortedChildren(const Command& c) {
  std::vector<Command*> out;
  for (const auto& child : c.children()) out.push_back(child.get());
  // The stable sort keeps children with equal names in the order they were added.
  std::stable_sort(out.begin(), out.end(),
                   [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return out;
}

// ----------------------------------------------------------------- selection

namespace {

bool takesNoValue(const std::vector<Flag*>& flags, const std::string& name) {
  Flag* f = lookup(flags, name);
  // A non-empty noOptDefault is the value a flag gets when it stands alone, so such a flag leaves
  // the next word untouched.
  return f && !f->noOptDefault.empty();
}

bool shortTakesNoValue(const std::vector<Flag*>& flags, const std::string& s) {
  Flag* f = s.empty() ? nullptr : lookupShort(flags, s[0]);
  return f && !f->noOptDefault.empty();
}

// A flag word that takes the next word as its value (by the selection rules,
// where an unknown flag is assumed to take one).
bool consumesNext(const std::vector<Flag*>& flags, const std::string& s) {
  // "--name=x" carries its value within the word.
  if (s.find('=') != std::string::npos) return false;
  if (s.starts_with("--")) return !takesNoValue(flags, s.substr(2));
  // Only a lone letter such as "-n" can claim the next word here; a longer word such as "-n5" is
  // taken as complete.
  return s.size() == 2 && s[0] == '-' && !shortTakesNoValue(flags, s.substr(1));
}

// The non-flag words of args, as seen from c.
Args stripFlags(const Args& args, const Command& c) {
  // The flags known depend on c, so findCommand strips the words again after each step down.
  std::vector<Flag*> flags = mergedFlags(c);
  Args words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (s.starts_with("-") && consumesNext(flags, s)) {
      // At the end the word after the flag is its value, not a command.
      if (args.size() - i - 1 <= 1) break;
      ++i;
      continue;
    }
    if (!s.empty() && !s.starts_with("-")) words.push_back(s);
  }
  return words;
}

// args without the first occurrence of word that is not a flag value.
Args argsMinusFirst(const Args& args, const Command& c, const std::string& word) {
  std::vector<Flag*> flags = mergedFlags(c);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (s.starts_with("-")) {
      if (consumesNext(flags, s)) ++i;
      continue;
    }
    if (s == word) {
      // Removes one word by its position, so a later argument, or a flag value, with the same text
      // stays.
      Args out(args.begin(), args.begin() + i);
      out.insert(out.end(), args.begin() + i + 1, args.end());
      return out;
    }
  }
  return args;
}

Command* findChild(const Command& c, const std::string& word) {
  for (const auto& child : c.children()) {
    // Children are tried in the order added, each by name and then by aliases, so an earlier
    // child's alias beats a later child's name.
    if (child->name() == word) return child.get();
    for (const auto& alias : child->aliases)
      if (alias == word) return child.get();
  }
  return nullptr;
}

std::string suggestionsFor(const Command& c, const std::string& typed) {
  std::string out;
  for (const Command* child : sortedChildren(c)) {
    if (!isAvailable(*child)) continue;
    std::string name = child->name();
    // Two tests complement each other: "lst" is one edit from "list", while "ver" is four from
    // "version" and is caught as its prefix. Both ignore case.
    if (editDistance(typed, name) <= 2 || text::toLower(name).starts_with(text::toLower(typed)))
      out += "\t" + name + "\n";
  }
  return out.empty() ? "" : "\n\nDid you mean this?\n" + out;
}

}  // namespace

int editDistance(const std::string& a0, const std::string& b0) {
  std::string a = text::toLower(a0), b = text::toLower(b0);
  // Two rows of the edit distance table are enough. At step i, prev[j] is the cost of turning the
  // first i - 1 characters of a into the first j of b, and cur is the row for i. There is no move
  // for swapped letters, so "sevre" against "serve" costs 2.
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= b.size(); ++j) {
      int subst = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, subst});
    }
    // After the swap the finished row is in prev, which is why the result is read from there, also
    // when a is empty and the loop does not run.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

FindResult findCommand(Command& root, const Args& args) {
  Command* c = &root;
  Args rest = args;
  // Each round goes one level down. With --dir taking a value, {"--dir", "x", "get", "a"} gives
  // the words "get" and "a"; if "get" is a child, rest becomes {"--dir", "x", "a"}. If "get" has
  // no child "a", the loop stops there. Flags before the subcommand thus stay in rest, for
  // parseFlags to read with that command's flags.
  while (true) {
    Args words = stripFlags(rest, *c);
    if (words.empty()) break;
    Command* next = findChild(*c, words[0]);
    if (!next) break;
    rest = argsMinusFirst(rest, *c, words[0]);
    c = next;
  }
  FindResult result{c, rest, ""};
  // Without a validator only the root rejects unknown words; a group below
  // it shows its help instead.
  if (!c->args && !c->children().empty() && !c->parent()) {
    Args words = stripFlags(rest, *c);
    if (!words.empty())
      result.error = "unknown command " + quote(words[0]) + " for " + quote(c->path()) +
                     suggestionsFor(*c, words[0]);
  }
  return result;
}

// ------------------------------------------------------------------- parsing

std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\\':
      return "'\\\\'";
    case '\'':
      return "'\\''";
    default:
      break;
  }
  static const char kHex[] = "0123456789abcdef";
  if (c < 0x20 || c == 0x7f) return std::string("'\\x") + kHex[c >> 4] + kHex[c & 15] + "'";
  if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
  // A lone byte reads as the code point of the same value.
  if (c < 0xa0 || c == 0xad) return std::string("'\\u00") + kHex[c >> 4] + kHex[c & 15] + "'";
  // The two-byte UTF-8 form: 0xE9 gives C3 A9.
  std::string utf8{static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
  return "'" + utf8 + "'";
}

namespace {

Status setFlag(Flag& f, const std::string& value) {
  if (auto st = f.set(value); !st) {
    std::string shown =
        f.shorthand ? std::string("-") + f.shorthand + ", --" + f.name : "--" + f.name;
    return fail("invalid argument " + quote(value) + " for " + quote(shown) +
                " flag: " + st.error().message());
  }
  // Reached only when f.set succeeded. Command::changed, the check for required flags and the
  // reset before the next run depend on it.
  f.changed = true;
  return {};
}

// Parses flags anywhere among args; returns the positional arguments.
Result<Args> parseFlags(const Command& c, const Args& args) {
  std::vector<Flag*> flags = mergedFlags(c);
  Args positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // An empty word and a lone "-" are positional too.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the flags
        positional.insert(positional.end(), args.begin() + i + 1, args.end());
        break;
      }
      std::string name = s.substr(2);
      // The word is longer than "--", so name[0] exists. This refuses "---x" and "--=x".
      if (name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
      // Only the first "=" splits: "--q=a=b" sets q to "a=b". "--q=" sets an empty value, and
      // hasValue keeps it from taking the next word.
      auto eq = name.find('=');
      bool hasValue = eq != std::string::npos;
      std::string value = hasValue ? name.substr(eq + 1) : "";
      if (hasValue) name.resize(eq);
      Flag* f = lookup(flags, name);
      if (!f) return fail("unknown flag: --" + name);
      if (!hasValue) {
        if (!f->noOptDefault.empty()) {
          // The next word is not looked at, so after such a flag it stays positional; another
          // value needs the "=" form.
          value = f->noOptDefault;
        } else if (f->optionalValue) {
          // Without a next word, or with one that starts with "-", the flag is set to the empty
          // string.
          if (i + 1 < args.size() && !args[i + 1].starts_with("-")) value = args[++i];
        } else if (i + 1 < args.size()) {
          // A flag that must have a value takes the next word even if it starts with "-", so "--n
          // -5" sets n to "-5".
          value = args[++i];
        } else {
          return fail("flag needs an argument: " + s);
        }
      }
      TRY(setFlag(*f, value));
      continue;
    }
    // One or more shorthand letters: "-v", "-vn 5", "-n5", "-n=5".
    std::string shorts = s.substr(1);
    while (!shorts.empty()) {
      unsigned char ch = static_cast<unsigned char>(shorts[0]);
      Flag* f = lookupShort(flags, static_cast<char>(ch));
      if (!f) return fail("unknown shorthand flag: " + quoteChar(ch) + " in -" + shorts);
      std::string value;
      std::string remaining = shorts.substr(1);
      // Tested before noOptDefault, so "-v=x" can override the value a flag gets when it stands
      // alone.
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
        remaining.clear();
      } else if (!f->noOptDefault.empty()) {
        // Only this branch can leave letters for another round. If v has such a default and n
        // needs a value, "-vn 5" sets v here, and then n, the last letter, takes "5" from the next
        // word.
        value = f->noOptDefault;
      } else if (shorts.size() > 1) {
        value = shorts.substr(1);
        remaining.clear();
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return fail("flag needs an argument: " + quoteChar(ch) + " in -" + shorts);
      }
      TRY(setFlag(*f, value));
      shorts = remaining;
    }
  }
  return positional;
}

enum class Outcome { kDone, kHelp };

Result<Outcome> runSelected(Command& c, const Args& args) {
  // Must precede the parsing, which would otherwise refuse --help as an unknown flag.
  ensureHelpFlag(c);
  // A tree may be executed more than once (tests do); what an earlier run
  // set must not leak into this one.
  for (Flag* f : mergedFlags(c)) {
    // An unchanged flag is left as it is. Clearing changed matters as much as the value, since a
    // stale mark would satisfy the check for required flags below.
    if (!f->changed) continue;
    if (f->reset) f->reset();
    f->changed = false;
  }
  Args positional = args;
  if (!c.disableFlagParsing) {
    positional = TRY(parseFlags(c, args));
    // Comes before the validator and the required flags, so --help works on an otherwise
    // incomplete command line. A flag error anywhere in the line still wins, because parseFlags
    // has already returned it.
    if (CommandAccess::helpRequested(c)) return Outcome::kHelp;
  }
  // A group without a run function shows its help, but only after its flags have parsed.
  if (!isRunnable(c)) return Outcome::kHelp;
  if (c.args) {
    TRY(c.args(c, positional));
  }
  std::vector<std::string> missing;
  std::vector<Flag*> flags = mergedFlags(c);
  // Sorted so that the message names the missing flags alphabetically, wherever they were defined.
  sortByName(flags);
  for (Flag* f : flags)
    if (f->required && !f->changed) missing.push_back(f->name);
  if (!missing.empty())
    return std::unexpected(
        Error("required flag(s) \"" + text::join(missing, "\", \"") + "\" not set"));
  TRY(c.run(c, positional));
  return Outcome::kDone;
}

}  // namespace

int execute(Command& root, const Args& args, std::ostream& out, std::ostream& err) {
  root.out_ = &out;
  root.err_ = &err;
  // Must come before findCommand, which can only select commands already in the tree.
  addDefaultCommands(root);

  FindResult found = findCommand(root, args);
  if (!found.error.empty()) {
    err << "Error: " << found.error << "\n";
    err << "Run '" << found.cmd->path() << " --help' for usage.\n";
    err << found.error << "\n";
    return 1;
  }
  // From here on errors belong to the selected command, and usage and help are printed for it
  // rather than for the root.
  Command& cmd = *found.cmd;
  auto outcome = runSelected(cmd, found.rest);
  if (!outcome) {
    const std::string& message = outcome.error().message();
    err << "Error: " << message << "\n";
    // Either the command or the root can turn off the usage text; the message itself is printed
    // regardless.
    if (!cmd.silenceUsage && !root.silenceUsage) err << cmd.usageText() << "\n";
    err << message << "\n";
    return 1;
  }
  // Requested help, and help for a group, goes to out with status 0, while failures go to err with
  // status 1.
  if (*outcome == Outcome::kHelp) out << cmd.helpText();
  out.flush();
  return 0;
}

}  // namespace tolvex::cli
