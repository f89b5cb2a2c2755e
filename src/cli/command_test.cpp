/*
 * Drives whole command trees through execute() with in-memory streams and checks the exit status,
 * both outputs, and what parsing and the handlers left behind. Tree is the shared fixture: its
 * flags store into its own fields and its handlers note the path and arguments they were called
 * with, so a test runs some words and then reads the fields. Table cases build a new Tree each,
 * because a run leaves values and added commands in the tree. Expected texts are compared
 * literally, so a change of wording or layout in the library has to be repeated here.
 */
#include "cli/command.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "base/strings.hpp"
#include "cli/internal.hpp"

namespace tolvex::cli {
namespace {

using namespace std::chrono_literals;

// A small tree with every flag kind and validator.
struct Tree {
  // Flags keep pointers to the fields below and handlers capture this, so a Tree has to stay where
  // it was built. The FlagSet inside root cannot be copied, which makes the compiler refuse to
  // copy a Tree.
  Command root{"tolvex", "HVLT tolvex monorepo toolkit"};
  std::string name, repo;
  int count = 0;
  std::int64_t big = 0;
  // The initial values here do not matter for bound fields: each add call stores the flag's
  // default, so wait becomes 30s as soon as the constructor runs.
  bool verbose = false, dry = true;
  std::chrono::nanoseconds wait{};
  std::vector<std::string> labels;
  std::string title, body;
  Args ran;  // arguments the last handler saw
  // Stays empty until a record() handler runs, which is how tests prove that a command was stopped
  // before its handler.
  std::string ranPath;

  // One handler serves nearly all nodes; c.path() tells which of them was selected. The arguments
  // are copied because the reference is only good during the call.
  Handler record() {
    return [this](Command& c, const Args& a) -> Status {
      ran = a;
      ranPath = c.path();
      return {};
    };
  }

  Tree() {
    // ChangedState and RerunStartsFresh fetch this node as children()[0], so it has to stay the
    // first one added.
    auto leaf = std::make_unique<Command>("leaf [thing]", "A leaf with every flag kind");
    leaf->flags().addString(&name, "name", "", "a name");
    leaf->flags().addInt(&count, "count", 0, "how many", 'c');
    leaf->flags().addInt64(&big, "big", 0, "a big number");
    leaf->flags().addBool(&verbose, "verbose", false, "say more", 'v');
    // The one bool that defaults to true: it lets the tests tell --dry=false from a flag not
    // given, and makes help print "(default true)".
    leaf->flags().addBool(&dry, "dry", true, "only pretend");
    leaf->flags().addDuration(&wait, "wait", 30s, "how long to wait");
    leaf->flags().addStringList(&labels, "label", "a label (repeatable)", 'l');
    leaf->args = anyArgs();
    leaf->run = record();
    root.add(std::move(leaf));

    auto one = std::make_unique<Command>("one <x>", "Takes one");
    one->args = exactArgs(1);
    one->run = record();
    root.add(std::move(one));

    auto range = std::make_unique<Command>("range [a] <b>", "Takes one or two");
    range->args = rangeArgs(1, 2);
    range->run = record();
    root.add(std::move(range));

    auto none = std::make_unique<Command>("none", "Takes none");
    none->args = noArgs();
    none->run = record();
    root.add(std::move(none));

    // Title is marked before body, yet the expected message reads "body", "title"; the order here
    // is what shows that the names come out sorted.
    auto req = std::make_unique<Command>("req", "Needs flags");
    req->flags().addString(&title, "title", "", "the title");
    req->flags().addString(&body, "body", "", "the body");
    req->flags().markRequired("title");
    req->flags().markRequired("body");
    req->args = anyArgs();
    req->run = record();
    root.add(std::move(req));

    // Uses the same validator as "one", so the two outputs differ only through silenceUsage.
    auto quiet = std::make_unique<Command>("quiet <x>", "Fails without usage");
    quiet->args = exactArgs(1);
    quiet->silenceUsage = true;
    quiet->run = record();
    root.add(std::move(quiet));

    // The handler itself fails here, unlike the other rejections. It records nothing, so ranPath
    // stays empty although a handler did run. The expected text is the wrapper and the cause
    // joined: "registering: relay returned HTTP 500: boom".
    auto broken = std::make_unique<Command>("broken", "Always fails");
    broken->run = [](Command&, const Args&) -> Status {
      return failWrap("registering", Error("relay returned HTTP 500: boom"));
    };
    root.add(std::move(broken));

    // Has no handler, so selecting it prints its help. The flag sits on the group but is mostly
    // given after the child, which tests inheritance; the back-quoted part of its help text
    // becomes the value name in the flag list.
    auto group = std::make_unique<Command>("group", "A group");
    group->persistentFlags().addString(&repo, "repo", "", "repository `owner/name`");
    auto child = std::make_unique<Command>("child", "A child");
    child->aliases = {"ch"};
    child->args = anyArgs();
    child->run = record();
    group->add(std::move(child));
    root.add(std::move(group));
  }

  struct Run {
    int status;
    std::string out, err;
  };
  // Can be called repeatedly on one tree. The streams are local, so out() and err() of the nodes
  // must not be used once this returns.
  Run run(const Args& args) {
    std::ostringstream out, err;
    int status = execute(root, args, out, err);
    return {status, out.str(), err.str()};
  }
};

// Every rejection: the message, printed after "Error: " and again alone.
TEST(Execute, RejectionMessages) {
  struct Case {
    Args args;
    std::string message;
  };
  // Numbers are picked for their limits: 3000000000 fits 64 bits but not a 32-bit int, and
  // 99999999999999999999 exceeds even int64. In "-vx" the v is accepted as a bool first, so the
  // message names only the remaining "-x"; in "-vc" the c is known but nothing follows to be its
  // value.
  const Case cases[] = {
      {{"leaf", "--nope"}, "unknown flag: --nope"},
      {{"leaf", "--nope=1"}, "unknown flag: --nope"},
      {{"leaf", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"leaf", "-vx"}, "unknown shorthand flag: 'x' in -x"},
      {{"leaf", "--name"}, "flag needs an argument: --name"},
      {{"leaf", "-c"}, "flag needs an argument: 'c' in -c"},
      {{"leaf", "-vc"}, "flag needs an argument: 'c' in -c"},
      {{"leaf", "--count", "abc"},
       "invalid argument \"abc\" for \"-c, --count\" flag: strconv.ParseInt: parsing \"abc\": "
       "invalid syntax"},
      {{"leaf", "-c", "3000000000"},
       "invalid argument \"3000000000\" for \"-c, --count\" flag: strconv.ParseInt: parsing "
       "\"3000000000\": value out of range"},
      {{"leaf", "--big=99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"--big\" flag: strconv.ParseInt: parsing "
       "\"99999999999999999999\": value out of range"},
      {{"leaf", "--verbose=maybe"},
       "invalid argument \"maybe\" for \"-v, --verbose\" flag: strconv.ParseBool: parsing "
       "\"maybe\": invalid syntax"},
      {{"leaf", "--wait", "soon"},
       "invalid argument \"soon\" for \"--wait\" flag: time: invalid duration \"soon\""},
      {{"leaf", "---x"}, "bad flag syntax: ---x"},
      {{"leaf", "--=x"}, "bad flag syntax: --=x"},
      {{"req"}, "required flag(s) \"body\", \"title\" not set"},
      {{"req", "--title", "t"}, "required flag(s) \"body\" not set"},
      {{"one"}, "accepts 1 arg(s), received 0"},
      {{"one", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"range"}, "accepts between 1 and 2 arg(s), received 0"},
      {{"range", "a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3"},
      {{"none", "extra"}, "unknown command \"extra\" for \"tolvex none\""},
      {{"broken"}, "registering: relay returned HTTP 500: boom"},
      {{"group", "child", "--repo"}, "flag needs an argument: --repo"},
      {{"group", "--bogus"}, "unknown flag: --bogus"},
      {{"--bogus", "leaf"}, "unknown flag: --bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Tree t;
    auto r = t.run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The usage text must follow the message directly, with no blank line between them.
    EXPECT_TRUE(r.err.starts_with("Error: " + c.message + "\nUsage:\n")) << r.err;
    // The blank line before the repeated message belongs to the end of the usage text, so this
    // also checks that the usage was printed in between.
    EXPECT_TRUE(r.err.ends_with("\n\n" + c.message + "\n")) << r.err;
    EXPECT_TRUE(t.ranPath.empty());
  }
}

TEST(Execute, ErrorLayoutWithUsage) {
  Tree t;
  auto r = t.run({"one"});
  // Node "one" declares no flags, yet its usage shows "[flags]" and a flag section, because the
  // help flag is added to it.
  EXPECT_EQ(r.err,
            "Error: accepts 1 arg(s), received 0\n"
            "Usage:\n"
            "  tolvex one <x> [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for one\n"
            "\n"
            "accepts 1 arg(s), received 0\n");
}

TEST(Execute, SilencedUsagePrintsTheMessageTwice) {
  Tree t;
  auto r = t.run({"quiet", "a", "b"});
  EXPECT_EQ(r.status, 1);
  // Only the usage text is dropped; the message still comes twice, once with the "Error: " prefix
  // and once alone.
  EXPECT_EQ(r.err,
            "Error: accepts 1 arg(s), received 2\n"
            "accepts 1 arg(s), received 2\n");
}

TEST(Execute, UnknownFirstLevelWord) {
  struct Case {
    std::string word;
    std::string suggestions;  // the names suggested, one per line
  };
  // Swapped letters cost two edits, so "laef" is 2 away from "leaf". "bro" is 3 away from "broken"
  // and is found only as a prefix. "on" starts "one" and is 2 insertions away from "none". "helpp"
  // is a single edit from "help" and still gets no suggestion.
  const Case cases[] = {
      {"bro", "\tbroken\n"},                              // prefix
      {"laef", "\tleaf\n"},                               // distance 2
      {"LEAF2", "\tleaf\n"},                              // case is ignored
      {"gruop", "\tgroup\n"}, {"on", "\tnone\n\tone\n"},  // distance and prefix, sorted by name
      {"zzzzzz", ""},         {"helpp", ""},              // help is never suggested
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    Tree t;
    auto r = t.run({c.word});
    std::string message = "unknown command \"" + c.word + "\" for \"tolvex\"";
    // The suggestions are part of the message, so they appear both times it is printed. Without a
    // suggestion the whole block is left out, heading included.
    if (!c.suggestions.empty()) message += "\n\nDid you mean this?\n" + c.suggestions;
    EXPECT_EQ(r.status, 1);
    // An unknown word under the root gets a one-line hint in place of the usage text. After
    // suggestions, their last newline and the one before "Run" leave a blank line.
    EXPECT_EQ(r.err, "Error: " + message + "\nRun 'tolvex --help' for usage.\n" + message + "\n");
  }
}

TEST(Execute, FlagForms) {
  struct Case {
    Args args;
    std::function<void(const Tree&)> check;
  };
  // A flag that needs a value takes the next word whatever it looks like, hence "--count" as a
  // name and "-5" as a count. A shorthand value may be attached with or without "=", and only the
  // first "=" splits a long flag, so "--name=x=y" yields "x=y". The prefix in 0x10 selects base
  // 16, giving 16.
  const Case cases[] = {
      {{"leaf", "--name", "x"}, [](const Tree& t) { EXPECT_EQ(t.name, "x"); }},
      {{"leaf", "--name=x=y"}, [](const Tree& t) { EXPECT_EQ(t.name, "x=y"); }},
      {{"leaf", "--name="}, [](const Tree& t) { EXPECT_EQ(t.name, ""); }},
      {{"leaf", "--name", "--count"}, [](const Tree& t) { EXPECT_EQ(t.name, "--count"); }},
      {{"leaf", "-c5"}, [](const Tree& t) { EXPECT_EQ(t.count, 5); }},
      {{"leaf", "-c=5"}, [](const Tree& t) { EXPECT_EQ(t.count, 5); }},
      {{"leaf", "-c", "-5"}, [](const Tree& t) { EXPECT_EQ(t.count, -5); }},
      {{"leaf", "--count=0x10"}, [](const Tree& t) { EXPECT_EQ(t.count, 16); }},
      {{"leaf", "--big", "9000000000"}, [](const Tree& t) { EXPECT_EQ(t.big, 9000000000); }},
      {{"leaf", "-v"}, [](const Tree& t) { EXPECT_TRUE(t.verbose); }},
      {{"leaf", "--dry=false"}, [](const Tree& t) { EXPECT_FALSE(t.dry); }},
      {{"leaf", "--dry", "false"},  // a bool flag takes no separate value
       [](const Tree& t) {
         // Plain "--dry" sets true, and the word "false" is left over as an ordinary argument.
         EXPECT_TRUE(t.dry);
         EXPECT_EQ(t.ran, Args{"false"});
       }},
      {{"leaf", "-vc", "7"},
       [](const Tree& t) {
         // In a bundle v needs no value, so parsing goes on to c, which takes the next word.
         EXPECT_TRUE(t.verbose);
         EXPECT_EQ(t.count, 7);
       }},
      {{"leaf", "--wait", "1h30m"}, [](const Tree& t) { EXPECT_EQ(t.wait, 90min); }},
      {{"leaf"}, [](const Tree& t) { EXPECT_EQ(t.wait, 30s); }},
      {{"leaf", "-l", "a,b", "--label=c", "-ld"},
       [](const Tree& t) {
         // Three spellings of the same flag append in command-line order. The parentheses keep the
         // macro from splitting the braced list at its commas.
         EXPECT_EQ(t.labels, (Args{"a,b", "c", "d"}));
       }},
      {{"leaf", "a", "--name", "x", "b", "-", "--", "--name", "-v"},
       [](const Tree& t) {
         // Flags may stand between arguments until "--"; from there on "--name" and "-v" are plain
         // arguments. The "--" itself is dropped while a lone "-" is kept.
         EXPECT_EQ(t.name, "x");
         EXPECT_FALSE(t.verbose);
         EXPECT_EQ(t.ran, (Args{"a", "b", "-", "--name", "-v"}));
       }},
      {{"group", "child", "--repo", "o/r", "x"},
       [](const Tree& t) {
         EXPECT_EQ(t.repo, "o/r");
         EXPECT_EQ(t.ran, Args{"x"});
       }},
      // A persistent flag before the sub-command word, and an alias.
      {{"group", "--repo", "o/r", "ch"},
       [](const Tree& t) {
         // The path is built from the node's real name, not from the alias "ch" that was typed.
         EXPECT_EQ(t.ranPath, "tolvex group child");
         EXPECT_EQ(t.repo, "o/r");
         EXPECT_TRUE(t.ran.empty());
       }},
      {{"req", "--title", "t", "--body", ""}, [](const Tree& t) { EXPECT_EQ(t.title, "t"); }},
      {{"range", "a", "b"},
       [](const Tree& t) {
         EXPECT_EQ(t.ran, (Args{"a", "b"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Tree t;
    auto r = t.run(c.args);
    // ASSERT ends the whole test at the first failure, so the checks never read fields that a
    // failed run left half set.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    c.check(t);
  }
}

TEST(Execute, ChangedState) {
  Tree t;
  // Both values equal the defaults, so changed() can only be true because the flags were given,
  // not because a value differs.
  ASSERT_EQ(t.run({"leaf", "--dry=true", "--name", ""}).status, 0);
  Command& leaf = *t.root.children()[0];
  EXPECT_TRUE(leaf.changed("dry"));
  EXPECT_TRUE(leaf.changed("name"));
  EXPECT_FALSE(leaf.changed("count"));
  // An undeclared name counts as not given; it is not an error.
  EXPECT_FALSE(leaf.changed("no-such-flag"));

  Tree g;
  ASSERT_EQ(g.run({"group", "child", "--repo=o/r"}).status, 0);
  // The flag lives on the parent's persistent set, so this passes only if changed() also looks at
  // inherited flags.
  EXPECT_TRUE(findCommand(g.root, {"group", "child"}).cmd->changed("repo"));
}

// A second run on the same tree starts from the defaults again.
TEST(Execute, RerunStartsFresh) {
  Tree t;
  // Help ends this run before the handler, but the other flags have been given as well. The next
  // run must clear them all, the help request included, or it would print help again and ranPath
  // would stay empty.
  ASSERT_EQ(t.run({"leaf", "--name", "x", "-v", "-l", "a", "--help"}).status, 0);
  ASSERT_EQ(t.run({"leaf", "-l", "b"}).status, 0);
  EXPECT_EQ(t.ranPath, "tolvex leaf");
  EXPECT_EQ(t.name, "");
  EXPECT_FALSE(t.verbose);
  // The list holds only "b": the reset empties it, otherwise the new value would be appended after
  // "a".
  EXPECT_EQ(t.labels, Args{"b"});
  EXPECT_FALSE(t.root.children()[0]->changed("name"));
}

TEST(Execute, HelpAndGroups) {
  struct Case {
    Args args;
    std::string helpOf;  // path whose help is printed on stdout
  };
  const Case cases[] = {
      {{}, "tolvex"},
      {{"--help"}, "tolvex"},
      {{"group"}, "tolvex group"},
      {{"group", "nosuch"}, "tolvex group"},  // unknown words only fail under the root
      {{"group", "-h"}, "tolvex group"},
      {{"one", "--help"}, "tolvex one"},  // help wins over the validator
      {{"req", "-h"}, "tolvex req"},      // and over required flags
      {{"help"}, "tolvex"},
      {{"help", "group", "child"}, "tolvex group child"},
      {{"completion"}, "tolvex completion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Tree t;
    auto r = t.run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(t.ranPath.empty());
    // The expected text comes from a second tree that the case never touched. It needs one run
    // first, since `help` and `completion` join the root only when execute() is called and would
    // otherwise be missing from the lookup and from the root's help.
    Tree fresh;
    fresh.run({"help"});  // adds the default commands
    Args path = text::split(c.helpOf, " ");
    // Lookup starts below the root, so the program name goes: "tolvex group child" becomes
    // {"group", "child"}, and "tolvex" alone an empty path that stands for the root.
    path.erase(path.begin());
    Command* target = findCommand(fresh.root, path).cmd;
    EXPECT_EQ(r.out, target->helpText());
  }
}

TEST(Help, RootLayout) {
  Tree t;
  auto r = t.run({});
  // Commands are listed by name, not in the order added. The name column fits the longest one,
  // "completion", plus two spaces. The hidden commands added along with `help` must not show up
  // here.
  EXPECT_EQ(r.out,
            "HVLT tolvex monorepo toolkit\n"
            "\n"
            "Usage:\n"
            "  tolvex [command]\n"
            "\n"
            "Available Commands:\n"
            "  broken      Always fails\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  group       A group\n"
            "  help        Help about any command\n"
            "  leaf        A leaf with every flag kind\n"
            "  none        Takes none\n"
            "  one         Takes one\n"
            "  quiet       Fails without usage\n"
            "  range       Takes one or two\n"
            "  req         Needs flags\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for tolvex\n"
            "\n"
            "Use \"tolvex [command] --help\" for more information about a command.\n");
}

TEST(Help, LeafWithFlagsAliasesAndGlobalFlags) {
  Tree t;
  // Flags are sorted by long name, and those without a shorthand are indented to line up. Bools
  // show no type. Defaults appear only when they are not zero or empty, so just --dry and --wait
  // have one.
  EXPECT_EQ(t.run({"leaf", "-h"}).out,
            "A leaf with every flag kind\n"
            "\n"
            "Usage:\n"
            "  tolvex leaf [thing] [flags]\n"
            "\n"
            "Flags:\n"
            "      --big int             a big number\n"
            "  -c, --count int           how many\n"
            "      --dry                 only pretend (default true)\n"
            "  -h, --help                help for leaf\n"
            "  -l, --label stringArray   a label (repeatable)\n"
            "      --name string         a name\n"
            "  -v, --verbose             say more\n"
            "      --wait duration       how long to wait (default 30s)\n");
  Tree g;
  // The inherited flag moves to its own section, and "owner/name" from the back-quotes replaces
  // the type "string" and loses its quotes.
  EXPECT_EQ(g.run({"group", "ch", "--help"}).out,
            "A child\n"
            "\n"
            "Usage:\n"
            "  tolvex group child [flags]\n"
            "\n"
            "Aliases:\n"
            "  child, ch\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for child\n"
            "\n"
            "Global Flags:\n"
            "      --repo owner/name   repository owner/name\n");
}

TEST(Help, UnknownTopic) {
  Tree t;
  auto r = t.run({"help", "nosuch"});
  // An unknown topic is reported on the error stream but still counts as success, unlike an
  // unknown command.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Unknown help topic [`nosuch`]\nUsage:\n  tolvex [command]\n"))
      << r.err;
}

TEST(Complete, Candidates) {
  struct Case {
    Args args;
    std::string out;
  };
  // The last line is the directive: 4 keeps the shell from offering files, 0 lets it. "--name"
  // still waits for a value and "leaf" has no sub-commands, so both answer 0 with no candidates.
  // Help text is passed on raw, back-quotes included.
  const Case cases[] = {
      {{"__complete", "gr"}, "group\tA group\n:4\n"},
      {{"__complete", "group", ""}, "child\tA child\n:4\n"},
      {{"__completeNoDesc", "group", "c"}, "child\n:4\n"},
      {{"__complete", "group", "child", "--r"}, "--repo\trepository `owner/name`\n:4\n"},
      {{"__complete", "leaf", "--name", ""}, ":0\n"},
      {{"__complete", "leaf", ""}, ":0\n"},
      {{"__complete", "completion", "f"},
       "fish\tGenerate the autocompletion script for fish\n:4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Tree t;
    auto r = t.run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(Completion, ScriptsNameTheProgram) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    SCOPED_TRACE(shell);
    Tree t;
    auto r = t.run({"completion", shell});
    EXPECT_EQ(r.status, 0);
    // The spaces matter: "__complete" is also the beginning of "__completeNoDesc", and only the
    // spaced form is the request word on its own.
    EXPECT_NE(r.out.find(" __complete "), std::string::npos);
    EXPECT_EQ(r.out.find("__completeNoDesc"), std::string::npos);
    EXPECT_NE(r.out.find("tolvex"), std::string::npos);
    auto plain = t.run({"completion", shell, "--no-descriptions"});
    EXPECT_NE(plain.out.find(" __completeNoDesc "), std::string::npos);
  }
}

TEST(EditDistance, IgnoresCase) {
  EXPECT_EQ(editDistance("agent", "agent"), 0);
  EXPECT_EQ(editDistance("AGENT", "agent"), 0);
  // Swapping two neighbours is not a single edit; it counts as two substitutions.
  EXPECT_EQ(editDistance("agnet", "agent"), 2);
  EXPECT_EQ(editDistance("", "pr"), 2);
  // Two substitutions, k to s and e to i, and one added g.
  EXPECT_EQ(editDistance("kitten", "sitting"), 3);
}

}  // namespace
}  // namespace tolvex::cli
