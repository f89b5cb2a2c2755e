// issue view and list.

#include "forge/issue.hpp"

#include <nlohmann/json.hpp>
#include <ostream>

#include "base/deployment.hpp"
#include "base/env.hpp"
#include "credentials/credentials.hpp"
#include "forge/commands.hpp"
#include "forge/issue_api.hpp"
#include "forge/repo.hpp"
#include "forge/table.hpp"

namespace tolvex::forge {

namespace {

constexpr const char* kViewLong =
    "Fetch and display a Forgejo issue including its body text.\n"
    "\n"
    "If repo is omitted it is inferred from the current git remote.\n"
    "\n"
    "Examples:\n"
    "  tolvex issue view 112\n"
    "  tolvex issue view brennix/tolvex 112\n"
    "  tolvex issue view 112 --comments";

constexpr const char* kListLong =
    "List issues in a Forgejo repository.\n"
    "\n"
    "Examples:\n"
    "  tolvex issue list\n"
    "  tolvex issue list --state closed\n"
    "  tolvex issue list --state all";

constexpr const char* kRepoHelp = "repo in owner/name form (default: inferred from git remote)";

using nlohmann::ordered_json;

// The last field, comments, is offered by the view only.
const cli::JsonField<IssueResponse> kIssueFields[] = {
    {"number", [](const IssueResponse& i, ordered_json& v) { v = i.number; }},
    {"title", [](const IssueResponse& i, ordered_json& v) { v = i.title; }},
    {"state", [](const IssueResponse& i, ordered_json& v) { v = i.state; }},
    {"author", [](const IssueResponse& i, ordered_json& v) { v = i.userLogin; }},
    {"createdAt", [](const IssueResponse& i, ordered_json& v) { writeStamp(i.createdAt, v); }},
    {"url", [](const IssueResponse& i, ordered_json& v) { v = i.htmlUrl; }},
    {"body", [](const IssueResponse& i, ordered_json& v) { v = i.body; }},
    {"comments", [](const IssueResponse& i, ordered_json& v) { writeComments(i.comments, v); }},
};
// The view offers the whole table; the list takes everything except the last entry, purely by
// position. With eight entries, first(7) ends at body. A new field therefore goes before comments:
// appended after it, the list would drop the new field and offer comments, which listIssues does
// not fill.
constexpr std::span<const cli::JsonField<IssueResponse>> kIssueViewFields(kIssueFields);
constexpr auto kIssueListFields = kIssueViewFields.first(std::size(kIssueFields) - 1);

}  // namespace

// The JSON selection is prepared before the arguments, token and network are touched, so a request
// for the field names or a mistake in --json or --jq ends here, even outside a git checkout. Both
// output forms then share the same getIssue call.
Status runIssueView(const IssueViewOptions& opts, const cli::Args& args, Env& env) {
  auto json = TRY(cli::JsonOutput::prepare(opts.json, kIssueViewFields, *env.out));
  // Nothing is left to do when prepare has already answered, as for a bare --json that prints the
  // available fields; that counts as success.
  if (json.done()) return {};
  auto ref = TRY(issueRefFromArgs(args, opts.repo, env));
  auto token = TRY(credentials::resolveToken(env, opts.host));

  auto issue = TRY(getIssue(*env.http, opts.host, ref.repo, ref.number, token));
  if (json.enabled()) {
    // Comments cost a second request, so it is made only when the field was selected. The
    // --comments flag plays no part in JSON mode.
    if (json.wants("comments")) {
      auto comments = getIssueComments(*env.http, opts.host, ref.repo, ref.number, token);
      if (!comments) return failWrap("fetching comments", comments.error());
      // The field writer reads comments from the issue record, so they have to be stored there
      // before printOne runs.
      issue.comments = std::move(*comments);
    }
    return json.printOne(issue, kIssueViewFields);
  }
  std::ostream& out = *env.out;
  // The issue is written before the comments are requested. If that second request fails, the
  // issue stays on the output and the command still returns the error.
  out << "# #" << issue.number << " " << issue.title << " (" << issue.state << ")\n\n";
  // The date is cut from the text the forge sent, without conversion: 2024-03-07T23:30:00-05:00
  // prints as 2024-03-07, although it is already the 8th in UTC.
  out << "@" << issue.userLogin << " · " << issue.createdAt.shortDate() << " · " << issue.htmlUrl
      << "\n\n";
  out << (issue.body.empty() ? "_(no body)_" : issue.body) << "\n";

  if (!opts.comments) return {};
  auto comments = getIssueComments(*env.http, opts.host, ref.repo, ref.number, token);
  if (!comments) return failWrap("fetching comments", comments.error());
  for (const auto& c : *comments)
    out << "\n---\n**@" << c.userLogin << "** · " << c.createdAt.longDate() << "\n\n"
        << c.body << "\n";
  return {};
}

// The padded columns and their separators take 6+1+10+1+50+1 = 69 places, which leaves 21 under
// the 90-dash rule for the author. The author comes last and is not padded.
void printIssueTable(std::ostream& out, const std::vector<IssueResponse>& issues) {
  out << pad("INDEX", 6) << ' ' << pad("STATE", 10) << ' ' << pad("TITLE", 50) << ' ' << "AUTHOR\n";
  out << std::string(90, '-') << '\n';
  // A title up to 49 columns wide is kept; a wider one is cut to 46 plus the three dots, 49 again.
  // Padding to 50 then leaves a gap before the separator, so title and author never touch.
  for (const auto& i : issues)
    out << pad(std::to_string(i.number), 6) << ' ' << pad(i.state, 10) << ' '
        << pad(cutWidth(i.title, 49, 46, "..."), 50) << ' ' << cell(i.userLogin) << '\n';
}

// The state is checked first, so a wrong --state fails even when --json only asks for the field
// names. Repository and token follow, and the forge is contacted last.
Status runIssueList(const IssueListOptions& opts, Env& env) {
  TRY(checkListState(opts.state));
  auto json = TRY(cli::JsonOutput::prepare(opts.json, kIssueListFields, *env.out));
  if (json.done()) return {};
  auto repo = TRY(repoOrInferred(env, opts.repo));
  auto token = TRY(credentials::resolveToken(env, opts.host));
  auto issues = TRY(listIssues(*env.http, opts.host, repo, opts.state, token));
  // Has to precede the empty check: a script reading JSON gets [] for no issues, not the sentence
  // meant for people.
  if (json.enabled()) return json.printList(issues, kIssueListFields);
  if (issues.empty()) {
    *env.out << "No issues found.\n";
    return {};
  }
  printIssueTable(*env.out, issues);
  return {};
}

std::unique_ptr<cli::Command> makeIssueCommand(Env& env) {
  auto cmd = std::make_unique<cli::Command>("issue", "Manage Forgejo issues");

  auto view = std::make_unique<cli::Command>("view [repo] <issue>",
                                             "View a Forgejo issue with its full body");
  view->longHelp = kViewLong;
  view->args = cli::rangeArgs(1, 2);
  // Shared between the flag parser, which writes through raw pointers, and the run lambda, whose
  // copy keeps the options alive once this function has returned. The list command below uses the
  // same arrangement with its own options.
  auto viewOpts = std::make_shared<IssueViewOptions>();
  view->flags().addString(&viewOpts->host, "host", deployment::kForgejoHost, "Forgejo hostname");
  view->flags().addString(&viewOpts->repo, "repo", "", kRepoHelp);
  view->flags().addBool(&viewOpts->comments, "comments", false, "also print comments");
  cli::addJsonFlags(*view, &viewOpts->json);
  view->run = [viewOpts, &env](cli::Command&, const cli::Args& args) {
    return runIssueView(*viewOpts, args, env);
  };

  auto list = std::make_unique<cli::Command>("list", "List issues");
  list->longHelp = kListLong;
  list->aliases = {"ls"};
  list->args = cli::anyArgs();
  auto listOpts = std::make_shared<IssueListOptions>();
  list->flags().addString(&listOpts->host, "host", deployment::kForgejoHost, "Forgejo hostname");
  list->flags().addString(&listOpts->repo, "repo", "", kRepoHelp);
  list->flags().addString(&listOpts->state, "state", "open", "filter by state: open, closed, all");
  cli::addJsonFlags(*list, &listOpts->json);
  list->run = [listOpts, &env](cli::Command&, const cli::Args&) {
    return runIssueList(*listOpts, env);
  };

  cmd->add(std::move(view));
  cmd->add(std::move(list));
  return cmd;
}

}  // namespace tolvex::forge
