#pragma once
// A small command tree in the manner of cobra: nodes with a usage line,
// aliases, help, an argument validator, a handler and flags. Flags bind to
// fields of a command's options struct.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tolvex::cli {

class Command;
struct CommandAccess;
using Args = std::vector<std::string>;
// Returns an error to reject the arguments; runs before the handler.
using Validator = std::function<Status(const Command&, const Args&)>;
using Handler = std::function<Status(Command&, const Args&)>;

Validator anyArgs();
Validator noArgs();                     // "unknown command %q for %q"
Validator exactArgs(int n);             // "accepts %d arg(s), received %d"
Validator rangeArgs(int min, int max);  // "accepts between %d and %d arg(s), received %d"

// One flag. Values are parsed by set(), which stores into the bound target;
// its error text becomes the cause in "invalid argument ..." messages.
struct Flag {
  std::string name;
  char shorthand = 0;
  std::string help;
  std::string type;          // "string", "int", "int64", "bool", "duration", "stringArray"
  std::string defValue;      // the default as shown in help
  std::string noOptDefault;  // value taken when given without one ("true" for bools)
  bool changed = false;      // given on the command line
  bool required = false;
  bool hidden = false;
  // Takes the next word as its value only when one follows that is not a
  // flag; given alone it is set to "" (--json lists its fields that way).
  bool optionalValue = false;
  std::function<Status(const std::string&)> set;
  std::function<void()> reset;  // restores the default in the target
};

class FlagSet {
 public:
  FlagSet();
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // shorthand is a single letter or 0. Each call stores the default in *target.
  void addString(std::string* target, const std::string& name, const std::string& def,
                 const std::string& help, char shorthand = 0);
  void addInt(int* target, const std::string& name, int def, const std::string& help,
              char shorthand = 0);
  void addInt64(std::int64_t* target, const std::string& name, std::int64_t def,
                const std::string& help, char shorthand = 0);
  void addBool(bool* target, const std::string& name, bool def, const std::string& help,
               char shorthand = 0);
  void addDuration(std::chrono::nanoseconds* target, const std::string& name,
                   std::chrono::nanoseconds def, const std::string& help, char shorthand = 0);
  // Repeatable; each occurrence appends one value verbatim (no comma splitting).
  void addStringList(std::vector<std::string>* target, const std::string& name,
                     const std::string& help, char shorthand = 0);

  void markRequired(const std::string& name);
  // Whether the user gave the flag on the command line.
  bool changed(const std::string& name) const;

  Flag* find(const std::string& name) const;
  Flag* findShort(char shorthand) const;
  const std::vector<std::unique_ptr<Flag>>& all() const { return flags_; }

 private:
  std::vector<std::unique_ptr<Flag>> flags_;
};

class Command {
 public:
  Command(std::string use, std::string shortHelp);
  ~Command();

  // Fields set by the family that builds the node.
  std::string use;        // "opened-pr <pr>"; first word is the name
  std::string shortHelp;  // one line
  std::string longHelp;   // optional
  std::vector<std::string> aliases;
  Validator args;                      // empty = any
  Handler run;                         // empty = group
  bool silenceUsage = false;           // report failures without the usage text
  bool hidden = false;                 // left out of help, suggestions and completion
  bool disableFlagParsing = false;     // all arguments reach the handler verbatim
  bool disableFlagsInUseLine = false;  // no " [flags]" after the usage line

  FlagSet& flags() { return flags_; }
  FlagSet& persistentFlags() { return persistent_; }
  // Whether a local or inherited flag was given on the command line.
  bool changed(const std::string& name) const;

  Command& add(std::unique_ptr<Command> child);
  std::string name() const;
  std::string path() const;  // "tolvex agent wakeup"
  Command* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }

  // Help and usage text as printed by --help and on failure.
  std::string helpText() const;
  std::string usageText() const;

  // Output streams of the current execution (set by execute()).
  std::ostream& out() const;
  std::ostream& err() const;

 private:
  friend int execute(Command& root, const Args& args, std::ostream& out, std::ostream& err);
  friend struct CommandAccess;
  FlagSet flags_;
  FlagSet persistent_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  bool isHelpCommand_ = false;
  bool helpRequested_ = false;  // bound to the help flag
};

// Parses args (without the program name), runs the selected node and reports
// a failure as the entry point does: "Error: ..." (+ usage), then the message
// alone on a line. Returns the exit status (0 or 1). Adds the `help` and
// `completion` commands to the root on first use.
int execute(Command& root, const Args& args, std::ostream& out, std::ostream& err);

}  // namespace tolvex::cli
