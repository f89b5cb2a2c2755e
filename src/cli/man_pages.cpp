// Manual pages from the command tree, in the man(7) macros that groff,
// mandoc and man-db all read.

#include "cli/man_pages.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

#include "base/files.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "cli/command.hpp"
#include "cli/internal.hpp"
#include "cli/version.hpp"

namespace tolvex::cli {

namespace {

// ASCII only: a byte of a multi-byte character does not count, so in roffEscape() a hyphen next to
// one becomes a minus.
bool isAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Cuts the end only, because description() still needs the leading spaces to tell an example from
// prose.
std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n' || s.back() == '\v' || s.back() == '\f'))
    s.pop_back();
  return s;
}

// Tabs to spaces at 8-column stops, so indentation can be measured.
std::string expandTabs(std::string_view line) {
  std::string out;
  for (char c : line) {
    if (c == '\t') {
      // The length so far is the column: "ab\tc" has 2 columns before the tab and gets 6 spaces,
      // while a tab at column 8 gets a full 8.
      out.append(8 - out.size() % 8, ' ');
    } else {
      out += c;
    }
  }
  return out;
}

// A line of nothing but spaces counts as indented by its whole length; description() trims its
// lines first, so there such a line is already empty.
std::size_t indentOf(const std::string& line) {
  std::size_t n = line.find_first_not_of(' ');
  return n == std::string::npos ? line.size() : n;
}

// A macro argument in double quotes.
std::string roffArg(std::string_view s) {
  // With code set, the hyphens of a date turn into minus signs: 2024-05-06 comes out as
  // 2024\-05\-06.
  std::string escaped = roffEscape(s, true);
  // A backslash in the input has become "\(rs", so a "\&" in front can only be the guard for a
  // leading dot.
  if (escaped.starts_with("\\&")) escaped.erase(0, 2);  // not at a line start here
  std::string out = "\"";
  for (char c : escaped) {
    // roffEscape() lets double quotes through, and a bare one here would end the argument early.
    if (c == '"') {
      out += "\\(dq";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string bold(std::string_view s) { return "\\fB" + roffEscape(s, true) + "\\fR"; }

// "app ci status" becomes "app-ci-status". The mapping loses information, since a hyphen in a
// command name looks the same as a level of the tree; renderManPages() checks for the clash.
std::string pageName(const Command& c) {
  std::string name = c.path();
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Both renderPage() and collect() take their children from here, so a page lists and links just
// those children that get a page of their own.
std::vector<Command*> availableChildren(const Command& c) {
  std::vector<Command*> out;
  for (Command* child : sortedChildren(c))
    if (isAvailable(*child)) out.push_back(child);
  return out;
}

// Lines of prose as separate input lines, each made safe.
std::string proseLines(std::string_view text) {
  std::string out;
  for (const std::string& line : text::split(text, "\n")) {
    // A leading space or a blank line has a meaning of its own in roff (a break, vertical space),
    // so lines are trimmed and empty ones dropped. Escaping goes line by line because roffEscape()
    // guards a dot only at the start of its input and turns newlines into spaces.
    std::string trimmed = text::trimSpace(expandTabs(line));
    if (!trimmed.empty()) out += roffEscape(trimmed, false) + "\n";
  }
  return out;
}

// One tagged paragraph per visible flag: "-n, --limit int" over its help.
std::string optionList(const std::vector<Flag*>& flags) {
  // Stays empty when no flag is visible, which is how renderPage() knows to leave out the heading.
  std::string out;
  for (const Flag* f : flags) {
    if (f->hidden) continue;
    // Splits the placeholder from the help: "read `file` for settings" gives "file" and "read file
    // for settings".
    auto [varname, usage] = unquoteUsage(*f);
    std::string head;
    if (f->shorthand) head += bold(std::string("-") + f->shorthand) + ", ";
    head += bold("--" + f->name);
    if (!varname.empty()) head += " \\fI" + roffEscape(varname, true) + "\\fR";
    // The value a flag takes when given without one, shown as [=value]. A bool that means "true"
    // is the ordinary switch and shows nothing.
    if (!f->noOptDefault.empty()) {
      if (f->type == "string") {
        head += "[=" + roffEscape(text::quote(f->noOptDefault), true) + "]";
      } else if (f->type != "bool" || f->noOptDefault != "true") {
        head += "[=" + roffEscape(f->noOptDefault, true) + "]";
      }
    }
    // Added before the split into lines, so with a help text of several lines the default ends up
    // on the last one.
    if (!defaultIsZero(*f))
      usage += f->type == "string" ? " (default " + text::quote(f->defValue) + ")"
                                   : " (default " + f->defValue + ")";
    out += ".TP\n" + head + "\n";
    std::vector<std::string> lines = text::split(trimRight(usage), "\n");
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Without the break the formatter would fill the lines of the help into one paragraph.
      if (i) out += ".br\n";
      out += proseLines(lines[i]);
    }
  }
  return out;
}

// Accepts "- x", "* x", "1. x" and "12) x". The length check keeps line[digits + 1] in range, so a
// bare "1." is no item.
bool startsListItem(const std::string& line) {
  if (line.starts_with("- ") || line.starts_with("* ")) return true;
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  return digits > 0 && digits + 1 < line.size() && (line[digits] == '.' || line[digits] == ')') &&
         line[digits + 1] == ' ';
}

// Help text as roff: blank lines part paragraphs, which the formatter
// fills; indented lines (examples, tables) keep their layout; list items
// start on a line of their own.
std::string description(const std::string& text) {
  // Expanding and trimming come first, so that a line of blanks counts as empty and indentation
  // can be counted in spaces.
  std::vector<std::string> lines;
  for (const std::string& line : text::split(text, "\n"))
    lines.push_back(trimRight(expandTabs(line)));
  std::string out;
  // paragraphBreak only remembers a blank line; the .PP is written once more text follows. Blank
  // lines at the start or end thus leave nothing, and several in a row give one .PP. lineStart
  // says that the next text begins a new output line anyway, so a list item needs no .br.
  bool emitted = false, paragraphBreak = false, lineStart = true;
  for (std::size_t i = 0; i < lines.size();) {
    const std::string& line = lines[i];
    if (line.empty()) {
      paragraphBreak = emitted;
      lineStart = true;
      ++i;
      continue;
    }
    if (paragraphBreak) out += ".PP\n";
    paragraphBreak = false;
    if (indentOf(line) > 0) {
      // The block runs up to the first empty or unindented line, and its smallest indent is
      // removed from each line. Indents of 8 and 10 give 8, so the second line keeps 2 spaces of
      // its own.
      std::size_t end = i, indent = line.size();
      while (end < lines.size() && !lines[end].empty() && indentOf(lines[end]) > 0)
        indent = std::min(indent, indentOf(lines[end++]));
      out += ".RS 4\n.nf\n";
      for (; i < end; ++i) out += roffEscape(lines[i].substr(indent), true) + "\n";
      out += ".fi\n.RE\n";
      lineStart = true;
    } else {
      // Only the item's first line gets a break; unindented lines after it are filled into the
      // item.
      if (!lineStart && startsListItem(line)) out += ".br\n";
      out += roffEscape(line, false) + "\n";
      lineStart = false;
      ++i;
    }
    emitted = true;
  }
  return out;
}

// For "status <run>" rest is " <run>"; it keeps its leading space and so can follow the bold path
// directly.
std::string synopsis(const Command& c) {
  // The lines of the usage text: the command's own use line, and the form
  // that names a sub-command.
  std::string rest = c.use.substr(c.name().size());
  std::vector<Flag*> flags = mergedFlags(c);
  // Hidden flags alone do not earn a "[flags]", and a use line that already places it is not given
  // a second one.
  if (!c.disableFlagsInUseLine && rest.find("[flags]") == std::string::npos &&
      std::any_of(flags.begin(), flags.end(), [](const Flag* f) { return !f->hidden; }))
    rest += " [flags]";
  std::string out = ".nf\n";
  bool any = false;
  if (isRunnable(c)) {
    out += bold(c.path()) + roffEscape(rest, true) + "\n";
    any = true;
  }
  if (hasAvailableSubCommands(c)) {
    out += bold(c.path()) + " [command]\n";
    any = true;
  }
  // A command that neither runs nor has available sub-commands still shows its path, so the
  // section is never empty.
  if (!any) out += bold(c.path()) + "\n";
  return out + ".fi\n";
}

// Reads the flags as they stand, so the help flag must have been added before the call;
// renderManPages() sees to that.
std::string renderPage(Command& c, const ManHeader& header) {
  const std::string name = pageName(c);
  std::string out = ".\\\" Generated from the command tree; edit its help texts instead.\n";
  // Quoting keeps a field such as "app 1.2.3" one argument; unquoted, its second word would slide
  // into the next field.
  out += ".TH " + roffArg(upper(name)) + " 1 " + roffArg(header.date) + " " +
         roffArg(header.source) + " " + roffArg(header.manual) + "\n";
  // Option names and paths must not be hyphenated or stretched.
  out += ".nh\n.ad l\n";

  // The NAME section has to be one "name \- summary" line, as whatis and apropos index it. Hence
  // only the first line of the short help is used, with the command path standing in for an empty
  // one.
  std::string summary = text::trimSpace(c.shortHelp);
  summary = summary.substr(0, summary.find('\n'));
  if (summary.empty()) summary = c.path();
  out += ".SH NAME\n" + roffEscape(name, true) + " \\- " + roffEscape(summary, false) + "\n";

  out += ".SH SYNOPSIS\n" + synopsis(c);

  // The short help serves as description when there is no long one; text of blanks alone gives no
  // section.
  std::string text = trimRight(c.longHelp.empty() ? c.shortHelp : c.longHelp);
  if (!text.empty()) out += ".SH DESCRIPTION\n" + description(text);

  if (!c.aliases.empty()) {
    std::vector<std::string> names;
    for (const std::string& alias : c.aliases) names.push_back(bold(alias));
    out += ".SH ALIASES\n" + text::join(names, ", ") + "\n";
  }

  std::vector<Command*> children = availableChildren(c);
  if (!children.empty()) {
    out += ".SH COMMANDS\n";
    for (const Command* child : children)
      out += ".TP\n" + bold(child->name()) + "\n" + proseLines(text::trimSpace(child->shortHelp));
  }

  std::string local = optionList(localFlagsSorted(c));
  if (!local.empty()) out += ".SH OPTIONS\n" + local;
  std::string inherited = optionList(inheritedFlagsSorted(c));
  if (!inherited.empty()) out += ".SH OPTIONS INHERITED FROM PARENT COMMANDS\n" + inherited;

  // Parent first, then the children in the order of the COMMANDS section.
  std::vector<std::string> related;
  if (c.parent()) related.push_back(pageName(*c.parent()));
  for (const Command* child : children) related.push_back(pageName(*child));
  if (!related.empty()) {
    out += ".SH SEE ALSO\n";
    // .BR sets its arguments in bold and roman by turns and joins them without a space: "app" in
    // bold, "(1)," in roman. The comma belongs to the second argument and is left off the last
    // entry.
    for (std::size_t i = 0; i < related.size(); ++i)
      out += ".BR " + roffEscape(related[i], true) + " (1)" + (i + 1 < related.size() ? "," : "") +
             "\n";
  }
  return out;
}

// Adds a command before its children. The starting command is taken without a check, so the root
// has a page even if it is not available itself; an unavailable child takes its whole subtree out.
void collect(Command& c, std::vector<Command*>& out) {
  out.push_back(&c);
  for (Command* child : availableChildren(c)) collect(*child, out);
}

}  // namespace

// One pass over the input, writing to a separate string, so escapes already written are not
// escaped again. optionWord lasts until the next blank: in "--dry-run, not read-only" both kinds
// of hyphen in the first word become minus signs, while the one in "read-only" stays.
std::string roffEscape(std::string_view s, bool code) {
  std::string out;
  bool optionWord = false;  // the current word starts with a hyphen
  bool wordStart = true;
  for (std::size_t i = 0; i < s.size();) {
    text::Rune rune = text::decodeRune(s, i);
    char32_t r = rune.r;
    char c = static_cast<char>(s[i]);
    bool ascii = static_cast<unsigned char>(s[i]) < 0x80;
    i += rune.size;
    // Tabs and newlines become spaces too, so the result is a single input line; callers with
    // several lines split them first.
    if (ascii && (c == ' ' || c == '\t' || c == '\n')) {
      out += ' ';
      wordStart = true;
      optionWord = false;
      continue;
    }
    if (wordStart && ascii && c == '-') optionWord = true;
    // Opening punctuation keeps the word start: "(--flag" and "`--flag`".
    if (!(ascii && std::string_view("([{<\"'`=").find(c) != std::string_view::npos))
      wordStart = false;
    if (!ascii) {
      char buf[16];
      // At least four hex digits, as the \[uXXXX] form wants: an arrow U+2192 gives \[u2192].
      // Eight digits, the most an unsigned can need here, still fit the buffer.
      std::snprintf(buf, sizeof buf, "\\[u%04X]", static_cast<unsigned>(r));
      out += buf;
    } else if (c == '\\') {
      out += "\\(rs";
    } else if (c == '-') {
      // A hyphen inside a plain word stays one; anything a reader might
      // type (options, commands) or a lone dash becomes a minus.
      bool inWord =
          !code && !optionWord && i >= 2 && isAlnum(s[i - 2]) && i < s.size() && isAlnum(s[i]);
      // i is already past the hyphen, so s[i - 2] is the character before it and s[i] the one
      // after; i >= 2 rules out a hyphen at the very start. "2024-05-06" keeps its hyphens, "a -
      // dash" gets a minus.
      out += inWord ? "-" : "\\-";
    } else if (c == '\'') {
      out += "\\(aq";
    } else if (c == '`') {
      out += "\\(ga";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      // Other control characters have no place on a page.
    } else {
      out += c;
    }
  }
  // A leading "." would start a request; "'" is escaped above already.
  if (out.starts_with(".")) out.insert(0, "\\&");
  return out;
}

Result<std::vector<ManPage>> renderManPages(Command& root, const ManHeader& header) {
  std::vector<Command*> commands;
  collect(root, commands);
  // Two paths can map to one file name, and the later page would then overwrite the earlier.
  std::map<std::string, std::string> owners;  // file name -> command path
  std::vector<ManPage> pages;
  for (Command* c : commands) {
    std::string fileName = pageName(*c) + ".1";
    // On a clash emplace() leaves the first entry in place, so it->second still names the command
    // that came first.
    auto [it, fresh] = owners.emplace(fileName, c->path());
    if (!fresh)
      return fail("man page " + fileName + " would describe both \"" + it->second + "\" and \"" +
                  c->path() + "\"");
    // Must come before rendering, since SYNOPSIS and OPTIONS are both built from the flags.
    ensureHelpFlag(*c);
    pages.push_back({fileName, renderPage(*c, header)});
  }
  return pages;
}

Status writeManPages(Command& root, const std::string& dir, const ManHeader& header) {
  // Rendering comes before the first access to the disk, so a clash of names leaves the directory
  // as it was.
  auto pages = TRY(renderManPages(root, header));
  std::string base = dir.ends_with("/") ? dir : dir + "/";
  // Creates the parents of a path, so a made-up last part "x" makes dir itself the innermost
  // directory created. No file "x" is written.
  TRY(files::makeParentDirs(base + "x", 0755));
  // Stops at the first failure; pages written before it stay in place.
  for (const ManPage& page : pages)
    if (auto st = files::writeFileAtomic(base + page.fileName, page.text, 0644, false); !st)
      return failWrap("writing man page " + page.fileName, st.error());
  return {};
}

std::unique_ptr<Command> makeManCommand() {
  auto cmd = std::make_unique<Command>("__man <dir>", "Write the manual pages into a directory");
  cmd->hidden = true;
  cmd->args = exactArgs(1);
  cmd->run = [](Command& self, const Args& args) -> Status {
    // Climbs from this command to the top, so the whole tree is written wherever the command hangs
    // in it.
    Command* root = &self;
    while (root->parent()) root = root->parent();
    const BuildInfo& build = buildInfo();
    std::string name = root->name();
    // For a root named "tolvex" the manual is "Tolvex Manual": only the first letter is raised.
    ManHeader header{build.date, name + " " + build.version,
                     upper(name.substr(0, 1)) + name.substr(1) + " Manual"};
    return writeManPages(*root, args[0], header);
  };
  return cmd;
}

}  // namespace tolvex::cli
