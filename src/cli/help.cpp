// Generated help and usage text, in the conventional layout of cobra.

#include <algorithm>

#include "base/quote.hpp"
#include "base/strings.hpp"
#include "cli/command.hpp"
#include "cli/internal.hpp"

namespace tolvex::cli {

namespace {

// Lets callers add their own line breaks after a block without doubling the newline it already
// ends with.
std::string trimTrailingSpace(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f'))
    s.pop_back();
  return s;
}

// Works in two passes, because the help column depends on the widest head: the first builds heads
// and texts, the second pads and joins them.
std::string flagUsages(const std::vector<Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> lines;  // head, usage
  std::size_t maxlen = 0;
  for (const Flag* f : flags) {
    if (f->hidden) continue;
    // Without a shorthand, six spaces take the place of "  -q, ", so the long names line up.
    std::string head =
        f->shorthand ? std::string("  -") + f->shorthand + ", --" + f->name : "      --" + f->name;
    auto [varname, usage] = unquoteUsage(*f);
    if (!varname.empty()) head += " " + varname;
    // Shows what the flag means without a value, such as [="x"] for a string. A bool whose bare
    // form means true gets no such note.
    if (!f->noOptDefault.empty()) {
      if (f->type == "string") {
        head += "[=\"" + f->noOptDefault + "\"]";
      } else if (f->type != "bool" || f->noOptDefault != "true") {
        head += "[=" + f->noOptDefault + "]";
      }
    }
    // Counted as the parser does, one past the head, which yields the
    // three-space gap of its layout.
    maxlen = std::max(maxlen, head.size() + 1);
    if (!defaultIsZero(*f)) {
      usage += f->type == "string" ? " (default " + text::quote(f->defValue) + ")"
                                   : " (default " + f->defValue + ")";
    }
    lines.emplace_back(head, usage);
  }
  std::string out;
  for (auto& [head, usage] : lines) {
    // Continuation lines of a multi-line help align under its first line.
    std::string indented;
    for (char ch : usage) {
      indented += ch;
      // maxlen + 2 is the column where the help text starts, as the padding below works out.
      if (ch == '\n') indented += std::string(maxlen + 2, ' ');
    }
    // If the widest head is 10 bytes, maxlen is 11. That head gets 1 + 1 + 1 spaces and a 6-byte
    // head gets 1 + 5 + 1, so both texts start at column 13.
    out += head + " " + std::string(maxlen - head.size(), ' ') + " " + indented + "\n";
  }
  return out;
}

bool hasAvailable(const std::vector<Flag*>& flags) {
  return std::any_of(flags.begin(), flags.end(), [](const Flag* f) { return !f->hidden; });
}

// The column is at least 11 wide and grows with the longest name among the children that aren't
// hidden.
std::size_t namePadding(const Command& c) {
  std::size_t pad = 11;
  for (const auto& child : c.children())
    if (!child->hidden) pad = std::max(pad, child->name().size());
  return pad;
}

}  // namespace

// Only the first back-quoted pair counts: "a jq `expression` (needs --json)" gives the placeholder
// expression and the same text without the quotes. With no pair, or an unclosed quote, the type
// name is used: nothing for bool, and "int" for int64.
std::pair<std::string, std::string> unquoteUsage(const Flag& f) {
  std::string usage = f.help;
  auto open = usage.find('`');
  if (open != std::string::npos) {
    auto close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + name + usage.substr(close + 1);
      return {name, usage};
    }
  }
  std::string name = f.type;
  if (name == "bool") name = "";
  if (name == "int64") name = "int";
  return {name, usage};
}

// Compares text, since a Flag holds its default as a string; the spellings must match what the add
// functions store. An unlisted type counts as zero when its default is empty.
bool defaultIsZero(const Flag& f) {
  if (f.type == "bool") return f.defValue == "false";
  if (f.type == "duration") return f.defValue == "0" || f.defValue == "0s";
  if (f.type == "int" || f.type == "int64") return f.defValue == "0";
  if (f.type == "string") return f.defValue.empty();
  if (f.type == "stringArray") return f.defValue == "[]";
  return f.defValue.empty();
}

std::string Command::usageText() const {
  std::string useLine = parent_ ? parent_->path() + " " + use : use;
  // mergedFlags includes the ancestors' persistent flags, so a command with no flags of its own
  // can still get the suffix. A use line that already says [flags] is left alone.
  if (!disableFlagsInUseLine && hasAvailable(mergedFlags(*this)) &&
      useLine.find("[flags]") == std::string::npos)
    useLine += " [flags]";
  bool subs = hasAvailableSubCommands(*this);

  std::string s = "Usage:";
  if (isRunnable(*this)) s += "\n  " + useLine;
  if (subs) s += "\n  " + path() + " [command]";
  if (!aliases.empty()) s += "\n\nAliases:\n  " + name() + ", " + text::join(aliases, ", ");
  if (subs) {
    s += "\n\nAvailable Commands:";
    std::size_t pad = namePadding(*this);
    for (const Command* child : sortedChildren(*this)) {
      // The help command is listed even when isAvailable rejects it.
      if (!isAvailable(*child) && child->name() != "help") continue;
      s += "\n  " + text::padRight(child->name(), pad) + " " + child->shortHelp;
    }
  }
  std::vector<Flag*> local = localFlagsSorted(*this);
  if (hasAvailable(local)) s += "\n\nFlags:\n" + trimTrailingSpace(flagUsages(local));
  std::vector<Flag*> inherited = inheritedFlagsSorted(*this);
  if (hasAvailable(inherited))
    s += "\n\nGlobal Flags:\n" + trimTrailingSpace(flagUsages(inherited));
  if (subs)
    s += "\n\nUse \"" + path() + " [command] --help\" for more information about a command.";
  return s + "\n";
}

// Adds the help flag to the command despite the const, so the object itself must not have been
// defined const. This has to come before usageText, which reads the flag lists.
std::string Command::helpText() const {
  // Help shows the help flag even on a node that was never executed.
  ensureHelpFlag(const_cast<Command&>(*this));
  std::string s;
  std::string text = trimTrailingSpace(longHelp.empty() ? shortHelp : longHelp);
  if (!text.empty()) s += text + "\n\n";
  // A node that neither runs nor has children shows only its description, and an empty string if
  // it has none.
  if (isRunnable(*this) || !children_.empty()) s += usageText();
  return s;
}

}  // namespace tolvex::cli
