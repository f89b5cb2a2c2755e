#pragma once
// Pieces of the command tree shared by its own source files; not for families.

#include <string>
#include <utility>
#include <vector>

#include "cli/command.hpp"

namespace tolvex::cli {

struct CommandAccess {
  static std::ostream*& out(Command& c) { return c.out_; }
  static std::ostream*& err(Command& c) { return c.err_; }
  static bool& isHelpCommand(Command& c) { return c.isHelpCommand_; }
  static bool isHelpCommand(const Command& c) { return c.isHelpCommand_; }
  static bool& helpRequested(Command& c) { return c.helpRequested_; }
  static FlagSet& localFlags(const Command& c) { return const_cast<Command&>(c).flags_; }
  static FlagSet& ownPersistent(const Command& c) { return const_cast<Command&>(c).persistent_; }
};

// The flags a command parses: its own local and persistent flags, then the
// persistent flags of its ancestors, nearest first; a name seen earlier wins.
std::vector<Flag*> mergedFlags(const Command& c);
// Local and own persistent flags, sorted by name.
std::vector<Flag*> localFlagsSorted(const Command& c);
// Ancestors' persistent flags not shadowed by the command's own, sorted by name.
std::vector<Flag*> inheritedFlagsSorted(const Command& c);

// The value placeholder shown after a flag (a `quoted` word of its help, else
// a name for its type) and the help text without the back-quotes.
std::pair<std::string, std::string> unquoteUsage(const Flag& f);
// Whether the flag's default is its type's zero value (help does not show it).
bool defaultIsZero(const Flag& f);

// Adds "-h, --help" unless the command already has a help flag.
void ensureHelpFlag(Command& c);

bool isRunnable(const Command& c);
bool isAvailable(const Command& c);
bool hasAvailableSubCommands(const Command& c);
std::vector<Command*> sortedChildren(const Command& c);

// Command selection as the parser does it: walks sub-command words, skipping
// flags and their values, and returns the node and the arguments left for it.
struct FindResult {
  Command* cmd = nullptr;
  Args rest;
  std::string error;  // non-empty for an unknown first-level word
};
FindResult findCommand(Command& root, const Args& args);

// Adds help, completion, the hidden completion helpers and __man to a root that has
// sub-commands; does nothing the second time.
void addDefaultCommands(Command& root);

// Levenshtein distance on bytes, ignoring ASCII case.
int editDistance(const std::string& a, const std::string& b);

// Go-style %q of one byte: 'x', '\n', '\x00'.
std::string quoteChar(unsigned char c);

}  // namespace tolvex::cli
