/*
 * Runs a small books command through the real parser and compares its output, errors and exit code
 * with exact text. The Books fixture wires JsonOutput as a list command would: prepare, stop if
 * done, mark the fetch, then print a table, one object, lines or an array. Most cases are rows of
 * a table, each run on a fresh fixture, because flags and streams keep their contents between
 * runs. The fetched mark shows whether a mistake was caught before the point where a request would
 * go out.
 */
#include "cli/json_output.hpp"

#include <gtest/gtest.h>
#include <stdio.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/command.hpp"

namespace tolvex::cli {
namespace {

struct Book {
  std::int64_t id;
  std::string title;
  double rating;
  bool lent;
};

const JsonField<Book> kBookFields[] = {
    {"id", [](const Book& b, nlohmann::ordered_json& v) { v = b.id; }},
    {"title", [](const Book& b, nlohmann::ordered_json& v) { v = b.title; }},
    {"rating", [](const Book& b, nlohmann::ordered_json& v) { v = b.rating; }},
    {"lent", [](const Book& b, nlohmann::ordered_json& v) { v = b.lent; }},
};

// Each record probes something: 9007199254740993 is 2^53 + 1, which a double can't hold; the
// second title needs JSON escapes for its quotes and newline; the byte \xFF is invalid UTF-8 and
// must come out as U+FFFD.
const std::vector<Book> kBooks = {
    {1, "Dune", 4.5, false},
    {9007199254740993, "<Ubik> & \"co\"\n", 0.1, true},
    {3, "caf\xC3\xA9 \xFF", -2, false},
};

// `tolvex books [--json ..] [--jq ..] [--one]`: the records as a list, one
// object, or one line each; `fetched` tells whether the "request" was made.
struct Books {
  Command root{"tolvex", "test"};
  JsonFlags flags;
  bool fetched = false;
  bool one = false, lines = false;
  std::ostringstream out, err;

  // The flags and the run closure hold pointers into this object, so a Books must stay where it
  // was built.
  Books() {
    auto cmd = std::make_unique<Command>("books", "List books");
    addJsonFlags(*cmd, &flags);
    cmd->flags().addBool(&one, "one", false, "the first book only");
    cmd->flags().addBool(&lines, "lines", false, "a stream");
    cmd->silenceUsage = true;
    cmd->run = [this](Command&, const Args&) -> Status {
      auto json = JsonOutput::prepare<Book>(flags, kBookFields, out);
      if (!json) return std::unexpected(json.error());
      // Has to come before the fetched mark, since a bare --json is complete once the field list
      // is printed.
      if (json->done()) return {};
      fetched = true;
      if (!json->enabled()) {
        out << "table\n";
        return {};
      }
      if (one) return json->printOne<Book>(kBooks[0], kBookFields);
      if (lines) {
        for (const auto& b : kBooks)
          if (auto st = json->printLine<Book>(b, kBookFields); !st) return st;
        return {};
      }
      return json->printList<Book>(kBooks, kBookFields);
    };
    root.add(std::move(cmd));
  }

  int run(std::vector<std::string> args) {
    // Puts the sub-command word in front, so test cases list only the flags.
    args.insert(args.begin(), "books");
    return execute(root, args, out, err);
  }
};

// Asking for title,id reverses the table's order, which shows that keys follow the request. The
// large id must survive exactly, as no filter passes it through a double here.
TEST(JsonOutput, FieldsOrderAndTypes) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--json", "title,id"},
       "[\n  {\n    \"title\": \"Dune\",\n    \"id\": 1\n  },\n"
       "  {\n    \"title\": \"<Ubik> & \\\"co\\\"\\n\",\n    \"id\": 9007199254740993\n  },\n"
       "  {\n    \"title\": \"café \xEF\xBF\xBD\",\n    \"id\": 3\n  }\n]\n"},
      {{"--json=lent,rating", "--one"}, "{\n  \"lent\": false,\n  \"rating\": 4.5\n}\n"},
      {{"--json", "id, title", "--lines"},
       "{\"id\":1,\"title\":\"Dune\"}\n"
       "{\"id\":9007199254740993,\"title\":\"<Ubik> & \\\"co\\\"\\n\"}\n"
       "{\"id\":3,\"title\":\"café \xEF\xBF\xBD\"}\n"},
      // No --json: the table, untouched.
      {{}, "table\n"},
  };
  for (const auto& c : cases) {
    Books b;
    EXPECT_EQ(b.run(c.args), 0) << b.err.str();
    EXPECT_EQ(b.out.str(), c.want) << c.args.at(0);
  }
}

// The argument orders matter: in "--json --one" the next word is a flag and must not be taken as
// the field list.
TEST(JsonOutput, BareJsonListsTheFieldsWithoutFetching) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--json"}, {"--json", "--one"}, {"--one", "--json"}}) {
    Books b;
    EXPECT_EQ(b.run(args), 0) << b.err.str();
    EXPECT_EQ(b.out.str(),
              "Specify one or more comma-separated fields for `--json`:\n"
              "  id\n  title\n  rating\n  lent\n");
    EXPECT_FALSE(b.fetched);
  }
}

// String results print raw, without quotes, and each result ends with a newline. The second title
// ends in a newline of its own, hence the blank line after it. With --lines the filter sees one
// object at a time, so it is .id and not .[].id.
TEST(JsonOutput, JqFiltersLikeJqCompactRaw) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--json", "id,title", "--jq", ".[].title"}, "Dune\n<Ubik> & \"co\"\n\ncafé \xEF\xBF\xBD\n"},
      // jq's numbers are doubles: past 2^53 it rounds, as the jq program does.
      {{"--json", "id,lent", "-q", "map(select(.lent)) | .[0]"},
       "{\"id\":9007199254740992,\"lent\":true}\n"},
      {{"--json", "id,rating", "--jq", ".[] | .rating * 2"}, "9\n0.2\n-4\n"},
      {{"--json", "title", "--jq", "length"}, "3\n"},
      {{"--json", "title", "--jq", "empty"}, ""},
      {{"--json", "id", "--lines", "--jq", ".id"}, "1\n9007199254740992\n3\n"},
  };
  for (const auto& c : cases) {
    Books b;
    EXPECT_EQ(b.run(c.args), 0) << b.err.str();
    EXPECT_EQ(b.out.str(), c.want) << c.args.back();
  }
}

// The filter's output is what the jq program itself prints for the same
// input with -c -r.
TEST(JsonOutput, JqOutputMatchesTheJqProgram) {
  // The comparison needs a jq program on the PATH; without one the test is skipped, not failed.
  if (system("jq --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "jq not installed";
  // Covers renamed keys, a fraction, a product beyond 2^53, a nested array and a null in one
  // filter.
  const std::string filter = ".[] | {t: .title, r: .rating, big: (.id * 3), s: [.lent, null]}";
  Books plain;
  ASSERT_EQ(plain.run({"--json", "id,title,rating,lent"}), 0);
  Books filtered;
  ASSERT_EQ(filtered.run({"--json", "id,title,rating,lent", "--jq", filter}), 0);

  std::string cmd = "jq -c -r '" + filter + "'";
  // The JSON and the filter are passed inside single quotes, which works because neither contains
  // one; an apostrophe added to a title in kBooks would break the command. The %s format keeps the
  // JSON's backslashes as they are.
  FILE* p = popen(("printf '%s' '" + plain.out.str() + "' | " + cmd).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string want;
  char buf[4096];
  // Reads until the end of the output, so jq has finished writing before pclose collects the
  // pipeline's exit status.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) want.append(buf, n);
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(filtered.out.str(), want);
}

// Covers an unknown name, an empty name between commas, --jq without --json or without fields, and
// filters that don't compile. In each case nothing may reach the output, not even the table.
TEST(JsonOutput, MistakesFailBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string wantErr;  // a line of the error output
  } cases[] = {
      {{"--json", "id,author"}, "Unknown JSON field: \"author\"\nAvailable fields:\n  id\n"},
      {{"--json", "id,,title"}, "Unknown JSON field: \"\""},
      {{"--jq", ".[]"}, "cannot use `--jq` without specifying `--json`"},
      {{"--json", "--jq", ".[]"}, "cannot use `--jq` without specifying `--json` fields"},
      {{"--json", "id", "--jq", ".[] |"}, "jq: error: syntax error"},
      {{"--json", "id", "--jq", "nosuchfunction(1)"}, "nosuchfunction/1 is not defined"},
  };
  for (const auto& c : cases) {
    Books b;
    EXPECT_EQ(b.run(c.args), 1) << c.args.back();
    // Looks for a substring, so the rest of the error output is free to vary.
    EXPECT_NE(b.err.str().find(c.wantErr), std::string::npos) << b.err.str();
    EXPECT_FALSE(b.fetched) << c.args.back();
    EXPECT_EQ(b.out.str(), "");
  }
}

// This filter compiles, so prepare accepts it and the failure comes from print, when the first
// title, "Dune", meets the number 1. The command must still exit with 1.
TEST(JsonOutput, JqRuntimeErrorFails) {
  Books b;
  EXPECT_EQ(b.run({"--json", "title", "--jq", ".[] | .title + 1"}), 1);
  EXPECT_NE(b.err.str().find("jq: error: string (\"Dune\") and number (1) cannot be added"),
            std::string::npos)
      << b.err.str();
}

}  // namespace
}  // namespace tolvex::cli
