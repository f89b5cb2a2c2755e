// The forge tables with titles that are not plain ASCII: cut and padded by
// terminal columns, valid UTF-8, one row per record.

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/display_width.hpp"
#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "forge/ci_runs.hpp"
#include "forge/fixture_test.hpp"
#include "forge/issue.hpp"

namespace tolvex::forge {
namespace {

using namespace testing;

// Three emoji of 2 columns each, held together by two zero-width joiners that add bytes but no
// columns.
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // 6 columns

std::string times(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A final newline adds no empty element, so back() is the last printed row.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A bad byte decodes as U+FFFD with size 1. A real U+FFFD in the text takes three bytes, so the
// size tells the two apart and such a title still passes.
bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    text::Rune d = text::decodeRune(s, i);
    if (d.r == 0xFFFD && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

Json issueJson(std::int64_t n, const std::string& title) {
  return {{"number", n},
          {"title", title},
          {"state", "open"},
          {"user", {{"login", "alice"}}},
          {"html_url", "https://f/a/b/issues/" + std::to_string(n)}};
}

class Tables : public ForgeTest {};

TEST_F(Tables, IssueListCutsAndPadsTitlesByColumns) {
  const std::string han = "\u6F22";  // one ideograph, 2 columns
  struct Case {
    std::string title;
    std::string cell;  // the title column as printed, padded to 50 columns
  } cases[] = {
      {"\u65E5\u672C\u8A9E\u306E\u30BF\u30A4\u30C8\u30EB",
       "\u65E5\u672C\u8A9E\u306E\u30BF\u30A4\u30C8\u30EB" + std::string(34, ' ')},
      {"Fix \U0001F41B in " + kFamily, "Fix \U0001F41B in " + kFamily + std::string(34, ' ')},
      {"cafe\u0301 cre\u0300me", "cafe\u0301 cre\u0300me" + std::string(40, ' ')},
      {"line one\nline\ttwo\r", "line one line two " + std::string(32, ' ')},
      // 25 ideographs are 50 columns: cut to 23 (46 columns).
      {times(han, 25), times(han, 23) + "... "},
      // One column off: the 23rd ideograph would end in column 47.
      {"a" + times(han, 30), "a" + times(han, 22) + "...  "},
      // The cut keeps the combining marks with their letter.
      {std::string(45, 'x') + "e\u0301\u0301 and more", std::string(45, 'x') + "e\u0301\u0301... "},
      // 49 columns in 52 bytes: printed whole.
      {std::string(46, 'x') + "\u00E9\u00E9\u00E9", std::string(46, 'x') + "\u00E9\u00E9\u00E9 "},
  };
  Json list = Json::array();
  // Numbers run from 1 to 8, so each takes one digit and the fixed run of spaces in the expected
  // row fits them all.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    list.push_back(issueJson(i + 1, cases[i].title));
  // The reply has to be registered before runIssueList sends its request.
  forge.expect("GET", "/api/v1/repos/a/b/issues", json(list));
  IssueListOptions o;
  o.host = host;
  o.repo = "a/b";
  ASSERT_TRUE(runIssueList(o, t.env)) << err();

  auto rows = lines(out());
  // Two heading lines come before the records. A title whose newline got through would raise the
  // count, as "line one\nline\ttwo\r" would without sanitizing.
  ASSERT_EQ(rows.size(), 2 + std::size(cases)) << out();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string& row = rows[2 + i];
    SCOPED_TRACE(text::quote(row));
    EXPECT_TRUE(validUtf8(row));
    EXPECT_EQ(row, std::to_string(i + 1) + "      open       " + cases[i].cell + " alice");
    // Number 6, state 10, title 50 and the 5 of "alice", with single spaces between them, make 74
    // columns. This holds for each row, though their byte lengths differ.
    EXPECT_EQ(text::displayWidth(row), 6 + 1 + 10 + 1 + 50 + 1 + 5) << "misaligned";
  }
}

TEST(RunTables, RefAndTitleAreCutByColumnsAndControlsStayInTheirRow) {
  const std::string han = "\u6F22";
  // Sets only the fields the table needs here; the duration is left unset and prints as "-".
  auto runOf = [](std::int64_t n, std::string ref, std::string title) {
    WorkflowRun r;
    r.indexInRepo = n;
    r.status = "running";
    r.event = "push";
    r.prettyref = std::move(ref);
    r.title = std::move(title);
    return r;
  };
  std::ostringstream runs;
  printRuns(runs, {
                      // 22 columns of ref cut to 12 + "…"; 50 columns of title to 38 + "…".
                      runOf(1, "\u6A5F\u80FD\u30D6\u30E9\u30F3\u30C1\u540D\u524D\u30C6\u30B9\u30C8",
                            times(han, 25)),
                      // 14 columns in 16 bytes, and 40 columns: both whole.
                      runOf(2, std::string(13, 'r') + "e\u0301", times(han, 20)),
                      runOf(3, "\u529F\u80FD/\u767B\u5F55", kFamily + " deploy\tfix\nnow"),
                  });
  // The REF column is 14 wide plus a one-column gap. Row 1 keeps six characters, 12 columns, and
  // the ellipsis makes 13, so two spaces follow. Row 2 fills all 14 and gets the gap alone. Row 3
  // has 9 columns, four wide characters and a slash, so six spaces follow. In the titles, 19
  // ideographs fill the 38 columns kept, while the 20 of row 2 are exactly 40 and stay whole.
  EXPECT_EQ(
      runs.str(),
      "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" + std::string(100, '-') +
          "\n"
          "1      running      -         \u6A5F\u80FD\u30D6\u30E9\u30F3\u30C1\u2026  push       " +
          times(han, 19) +
          "\u2026\n"
          "2      running      -         " +
          std::string(13, 'r') + "e\u0301 push       " + times(han, 20) +
          "\n"
          "3      running      -         \u529F\u80FD/\u767B\u5F55      push       " +
          kFamily + " deploy fix now\n");

  std::ostringstream tasks;
  printTaskList(tasks, {CiTask{.id = 7, .name = "build\nlint\x1b[0m", .status = "success"}});
  // The newline and the escape character each become one space, while the printable "[0m" after
  // the escape stays. Had the newline got through, the last line would start at "lint" and lack
  // the id and status.
  EXPECT_EQ(lines(tasks.str()).back(), "7        success      build lint [0m");
}

}  // namespace
}  // namespace tolvex::forge
