/*
 * Builds a small command tree and compares the roff made from it with exact fragments, then hands
 * the same pages to groff and to the file writer. The Tree fixture is built anew by each test that
 * uses it and renders on every request, so a change to its commands shows in the next rendering.
 * Clashing names and escaping have inputs of their own, as the shared tree does not cover them.
 * The groff test needs that program in /usr/bin or /bin.
 */
#include "cli/man_pages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "base/files.hpp"
#include "base/process.hpp"
#include "cli/command.hpp"
#include "cli/internal.hpp"
#include "fakes/test_env.hpp"

namespace tolvex::cli {
namespace {

using namespace std::chrono_literals;

// Fixed values, so the expected text does not change with the build. The hyphens in the date and
// the spaces in the other two fields also test escaping and quoting in .TH.
const ManHeader kHeader{"2024-05-06", "app 1.2.3", "App Manual"};

// app [--config] / ci (group, alias "c") / status, watch; plus a hidden
// command and an empty group, neither of which gets a page.
struct Tree {
  // The flags are registered with the addresses of the fields below, so these live in the same
  // object as the command tree.
  Command root{"app", "A small app"};
  std::string config, format;
  int limit = 0;
  bool all = false;
  std::chrono::nanoseconds every{};

  Tree() {
    // Persistent on the root, so the page of "status" must show it as inherited; the backquoted
    // word becomes the placeholder.
    root.persistentFlags().addString(&config, "config", "", "read `file` for settings");
    auto ci = std::make_unique<Command>("ci", "Look at CI");
    ci->aliases = {"c"};

    auto status = std::make_unique<Command>("status <run>", "Show a run");
    // Each part aims at one rule: a dot, a backslash and a quote that roff would act on, a
    // tab-indented example with a deeper second line, an option inside prose, and a list right
    // below its heading. The final newline checks that no empty paragraph is left at the end.
    status->longHelp =
        "Shows one run.\n"
        ".dotfiles are read first; a backslash \\ stays one.\n"
        "'quoted' start.\n"
        "\n"
        "Examples:\n"
        "\tapp ci status --all 12\n"
        "\t  .hidden-indent\n"
        "Pass --all for every job.\n"
        "\n"
        "Modes:\n"
        "- fast\n"
        "- slow\n";
    status->flags().addInt(&limit, "limit", 30, "at most this many", 'n');
    status->flags().addBool(&all, "all", false, "every job");
    // Two lines of help, to show that the default follows the last of them.
    status->flags().addString(&format, "format", "table", "output format\nsecond line");
    status->args = exactArgs(1);
    status->run = [](Command&, const Args&) -> Status { return {}; };
    ci->add(std::move(status));

    // The arrow puts a non-ASCII character into a summary, which "ci" repeats in its list of
    // commands.
    auto watch = std::make_unique<Command>("watch", "Watch runs → until done");
    watch->flags().addDuration(&every, "every", 5s, "poll interval");
    watch->run = [](Command&, const Args&) -> Status { return {}; };
    ci->add(std::move(watch));
    root.add(std::move(ci));

    // It can run, so being hidden is the only thing that keeps it off the pages.
    auto secret = std::make_unique<Command>("secret", "Hidden");
    secret->hidden = true;
    secret->run = [](Command&, const Args&) -> Status { return {}; };
    root.add(std::move(secret));
    // Not hidden, but with nothing to run and no children it is not available either.
    root.add(std::make_unique<Command>("empty", "A group with nothing to run"));
  }

  std::vector<ManPage> pages() {
    auto pages = renderManPages(root, kHeader);
    EXPECT_TRUE(pages) << pages.error().message();
    // EXPECT_TRUE does not stop the test, so a failed rendering must give an empty list here
    // rather than be dereferenced.
    return pages ? *pages : std::vector<ManPage>{};
  }
  std::string page(const std::string& fileName) {
    for (const ManPage& p : pages())
      if (p.fileName == fileName) return p.text;
    // Records the failure at once; the empty text returned lets the caller carry on.
    ADD_FAILURE() << "no page " << fileName;
    return "";
  }
};

std::vector<std::string> fileNames(const std::vector<ManPage>& pages) {
  std::vector<std::string> names;
  for (const ManPage& p : pages) names.push_back(p.fileName);
  return names;
}

TEST(ManPages, OnePagePerAvailableCommandPath) {
  Tree t;
  // Compares the whole list, so it also fixes the order: parents before children.
  EXPECT_EQ(fileNames(t.pages()),
            (std::vector<std::string>{"app.1", "app-ci.1", "app-ci-status.1", "app-ci-watch.1"}));

  // The generated commands: completion gets pages, help and the hidden
  // helpers do not.
  addDefaultCommands(t.root);
  // Looks for single names instead of comparing the list, so further default commands do not break
  // the test.
  std::vector<std::string> names = fileNames(t.pages());
  for (const char* want : {"app-completion.1", "app-completion-bash.1", "app-completion-fish.1"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  for (const char* unwanted : {"app-help.1", "app-__complete.1", "app-__man.1", "app-secret.1"})
    EXPECT_EQ(std::find(names.begin(), names.end(), unwanted), names.end()) << unwanted;
}

TEST(ManPages, TwoCommandsForOneFileNameFail) {
  Command root{"app", "A small app"};
  auto flat = std::make_unique<Command>("a-b", "Flat");
  flat->run = [](Command&, const Args&) -> Status { return {}; };
  root.add(std::move(flat));
  auto group = std::make_unique<Command>("a", "Group");
  auto nested = std::make_unique<Command>("b", "Nested");
  nested->run = [](Command&, const Args&) -> Status { return {}; };
  group->add(std::move(nested));
  root.add(std::move(group));
  // The flat command was added first, yet the message names "app a b" as the first owner: pages
  // follow the sorted order, where "a" comes before "a-b".
  auto pages = renderManPages(root, kHeader);
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().message(),
            "man page app-a-b.1 would describe both \"app a b\" and \"app a-b\"");
}

TEST(ManPages, LeafPageSections) {
  Tree t;
  std::string page = t.page("app-ci-status.1");
  // Each fragment is searched for on its own, so their order on the page is not checked. The line
  // ends inside them do fix what stands next to what.
  const char* want[] = {
      ".TH \"APP\\-CI\\-STATUS\" 1 \"2024\\-05\\-06\" \"app 1.2.3\" \"App Manual\"\n",
      ".SH NAME\napp\\-ci\\-status \\- Show a run\n",
      ".SH SYNOPSIS\n.nf\n\\fBapp ci status\\fR <run> [flags]\n.fi\n",
      // Flags sorted by name, with shorthand, placeholder and default.
      ".SH OPTIONS\n.TP\n\\fB\\-\\-all\\fR\nevery job\n"
      ".TP\n\\fB\\-\\-format\\fR \\fIstring\\fR\noutput format\n.br\n"
      "second line (default \"table\")\n"
      ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nhelp for status\n"
      ".TP\n\\fB\\-n\\fR, \\fB\\-\\-limit\\fR \\fIint\\fR\nat most this many (default 30)\n",
      ".SH OPTIONS INHERITED FROM PARENT COMMANDS\n.TP\n"
      "\\fB\\-\\-config\\fR \\fIfile\\fR\nread file for settings\n",
      ".SH SEE ALSO\n.BR app\\-ci (1)\n",
  };
  for (const char* part : want) EXPECT_NE(page.find(part), std::string::npos) << part << page;
  EXPECT_EQ(page.find(".SH COMMANDS"), std::string::npos);
}

TEST(ManPages, GroupPageListsChildrenAndLinksBothWays) {
  Tree t;
  std::string page = t.page("app-ci.1");
  // "ci" has flags but nothing to run, so only the [command] form appears, without "[flags]".
  EXPECT_NE(page.find(".SH SYNOPSIS\n.nf\n\\fBapp ci\\fR [command]\n.fi\n"), std::string::npos)
      << page;
  EXPECT_NE(page.find(".SH ALIASES\n\\fBc\\fR\n"), std::string::npos) << page;
  EXPECT_NE(page.find(".SH COMMANDS\n.TP\n\\fBstatus\\fR\nShow a run\n"
                      ".TP\n\\fBwatch\\fR\nWatch runs \\[u2192] until done\n"),
            std::string::npos)
      << page;
  // Parent first, then the children, with a comma after each entry but the last.
  EXPECT_NE(page.find(".SH SEE ALSO\n.BR app (1),\n.BR app\\-ci\\-status (1),\n"
                      ".BR app\\-ci\\-watch (1)\n"),
            std::string::npos)
      << page;
  // The root page has no parent to link to.
  EXPECT_TRUE(t.page("app.1").ends_with(".SH SEE ALSO\n.BR app\\-ci (1)\n")) << t.page("app.1");
}

TEST(ManPages, DescriptionKeepsParagraphsAndExamples) {
  Tree t;
  std::string page = t.page("app-ci-status.1");
  // The tab counts as 8 columns and the second example line as 10, so 2 spaces remain in front of
  // ".hidden". That dot needs no "\&", as it is not at the line start. The closing ".SH" shows
  // that no .PP follows the last item.
  EXPECT_NE(page.find(".SH DESCRIPTION\nShows one run.\n"
                      "\\&.dotfiles are read first; a backslash \\(rs stays one.\n"
                      "\\(aqquoted\\(aq start.\n"
                      ".PP\nExamples:\n"
                      ".RS 4\n.nf\napp ci status \\-\\-all 12\n  .hidden\\-indent\n.fi\n.RE\n"
                      "Pass \\-\\-all for every job.\n"
                      ".PP\nModes:\n.br\n\\- fast\n.br\n\\- slow\n.SH"),
            std::string::npos)
      << page;
}

TEST(ManPages, Escaping) {
  struct Case {
    std::string in;
    bool code;
    std::string want;
  };
  // Pairs that differ in one point show where a rule ends: a dot at the start and inside, a hyphen
  // in an option and in a plain word, the same name with and without code. "\fB" in a path would
  // switch the font if its backslash got through.
  const Case cases[] = {
      {".TH at a line start", false, "\\&.TH at a line start"},
      {"'sq at a line start", false, "\\(aqsq at a line start"},
      {"a.b. stays", false, "a.b. stays"},
      {"C:\\dir\\fB", false, "C:\\(rsdir\\(rsfB"},
      {"use --dry-run, not read-only", false, "use \\-\\-dry\\-run, not read-only"},
      {"(-n) and `--all` and \"-x\"", false, "(\\-n) and \\(ga\\-\\-all\\(ga and \"\\-x\""},
      {"2024-05-06 and a - dash", false, "2024-05-06 and a \\- dash"},
      {"tolvex-ci-status", true, "tolvex\\-ci\\-status"},
      {"tolvex-ci-status", false, "tolvex-ci-status"},
      {"claude \xe2\x86\x92 x", false, "claude \\[u2192] x"},
      {"bad \xff byte", false, "bad \\[uFFFD] byte"},
      {"bell\x07 tab\tnewline\n", false, "bell tab newline "},
  };
  for (const Case& c : cases) EXPECT_EQ(roffEscape(c.in, c.code), c.want) << c.in;
}

// What the formatter makes of the pages: no warnings, and the tricky text
// comes out as written.
TEST(ManPages, GroffRendersTrickyTextAsWritten) {
  Tree t;
  testing::TempDir dir;
  // A fixed environment with a UTF-8 locale, so that the settings of whoever runs the test do not
  // alter the output.
  auto runner = makeProcessRunner({{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C.UTF-8"}});
  for (const ManPage& p : t.pages()) {
    SCOPED_TRACE(p.fileName);
    ProcessSpec proc;
    // -ww turns on all warnings. The options after -P go to the terminal driver and switch off
    // colour, bold and underline sequences, which would otherwise split the text searched for
    // below.
    proc.argv = {"groff", "-man", "-Tutf8", "-ww", "-P-cbou", dir.write(p.fileName, p.text)};
    proc.timeout = 30s;
    auto r = runner->run(proc);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->ok()) << r->err;
    // groff can warn and still exit with success, so the error output is checked as well as the
    // status.
    EXPECT_EQ(r->err, "");
    // Every page is checked for warnings; only this one holds the tricky text.
    if (p.fileName != "app-ci-status.1") continue;
    for (const char* shown :
         {".dotfiles are read first; a backslash \\ stays one.", "'quoted' start.",
          "app ci status --all 12", "  .hidden-indent", "-n, --limit int", "--config file"})
      EXPECT_NE(r->out.find(shown), std::string::npos) << shown << "\n" << r->out;
  }
}

TEST(ManPages, WritesWholeFilesIntoANewDirectory) {
  Tree t;
  testing::TempDir tmp;
  // Several levels that do not exist yet, so the writer has to create them all.
  std::string dir = tmp.path() + "/share/man/man1";
  ASSERT_TRUE(writeManPages(t.root, dir, kHeader));
  for (const ManPage& p : t.pages()) {
    auto text = files::readFile(dir + "/" + p.fileName);
    ASSERT_TRUE(text) << p.fileName;
    // t.pages() renders again, so this also shows that two renderings of the same tree are equal.
    EXPECT_EQ(*text, p.text);
  }
  // Again over the old pages: replaced, nothing left beside them.
  t.root.shortHelp = "Changed";
  // With a trailing slash this time; both spellings must reach the same files.
  ASSERT_TRUE(writeManPages(t.root, dir + "/", kHeader));
  EXPECT_NE(files::readFile(dir + "/app.1")->find("app \\- Changed\n"), std::string::npos);
  // A count of 0 means that the atomic writes left no temporary file behind.
  EXPECT_EQ(files::removeAtomicLeftovers(dir + "/app.1"), 0);
}

TEST(ManPages, UnwritableTargetFailsCleanly) {
  Tree t;
  testing::TempDir tmp;
  // A regular file where the directory should be, so creating the directory has to fail.
  std::string file = tmp.write("not-a-dir", "keep");
  auto st = writeManPages(t.root, file, kHeader);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("not-a-dir"), std::string::npos) << st.error().message();
  // The failed run must not have replaced or emptied the file that was in the way.
  EXPECT_EQ(*files::readFile(file), "keep");
}

}  // namespace
}  // namespace tolvex::cli
