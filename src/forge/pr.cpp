// pr create, list, view, merge and close.

#include "forge/pr.hpp"

#include <nlohmann/json.hpp>
#include <ostream>
#include <set>

#include "base/deployment.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "credentials/credentials.hpp"
#include "forge/api_paths.hpp"
#include "forge/client.hpp"
#include "forge/commands.hpp"
#include "forge/comment.hpp"
#include "forge/issue_api.hpp"
#include "forge/json_fields.hpp"
#include "forge/repo.hpp"
#include "forge/table.hpp"

namespace tolvex::forge {

namespace {

// Implements the pull request subcommands on top of the forge's HTTP API. A run function checks
// its arguments, resolves repository, token and base URL into one target, sends its request and
// prints a short result. Replies that carry pull requests pass through one decoder, whose records
// feed the table, the text view and the JSON output alike. The command tree at the end binds flags
// to shared option objects that the run functions receive when a subcommand is executed.
constexpr int kListLimit = 20;
// Sent as the limit of a single request; nothing here asks for a second page.
constexpr int kCommentLimit = 50;

constexpr const char* kCreateLong =
    "Create a pull request on Forgejo.\n"
    "\n"
    "Token is auto-discovered from the current slot's credentials.json, then FORGEJO_TOKEN,\n"
    "then the tea config — so per-slot identities work without extra flags.\n"
    "\n"
    "Examples:\n"
    "  tolvex pr create --title \"feat: my change\" --body \"See description.\" --head "
    "feat/my-branch\n"
    "  tolvex pr create --title \"feat: my change\" --head feat/my-branch --stdin < body.md";

// What a request needs besides its own payload, resolved once per command so that a follow-up
// request, such as the one for comments, uses the same repository and token.
struct Target {
  std::string repo;
  std::string token;
  std::string baseUrl;
};

// Repository (inferred when empty), then token.
Result<Target> target(const PrOptions& pr, Env& env) {
  // A failure here returns before the token lookup, so with both missing the repository error is
  // the one shown.
  auto repo = TRY(repoOrInferred(env, pr.repo));
  auto token = TRY(credentials::resolveForgejoToken(env, pr.host));
  return Target{repo, token, baseUrlForHost(pr.host)};
}

// View, merge and close call this before target(), so a bad number is refused without looking up a
// repository or token.
Result<std::int64_t> prNumber(const std::string& arg) {
  return parsePositiveNumber(arg, "PR number");
}

// Used for a single reply and for each element of a list. It leaves comments empty, as they come
// from a separate request that prComments makes.
Result<PullRequest> decodePullRequest(const nlohmann::json& value) {
  Fields f(value, "pullRequest");
  PullRequest p;
  p.number = f.i64("number");
  p.title = f.str("title");
  p.state = f.str("state");
  p.body = f.str("body");
  p.htmlUrl = f.str("html_url");
  // Login and branch names sit inside nested objects, so they are read by path rather than by a
  // single key.
  p.userLogin = f.strAt({"user", "login"});
  p.headRef = f.strAt({"head", "ref"});
  p.baseRef = f.strAt({"base", "ref"});
  p.createdAt = f.stamp("created_at");
  // Problems met by the reads above surface here; a field read after this line would go unchecked.
  TRY(f.status());
  return p;
}

using nlohmann::ordered_json;

// The last field, comments, is offered by the view only.
const cli::JsonField<PullRequest> kPrFields[] = {
    {"number", [](const PullRequest& p, ordered_json& v) { v = p.number; }},
    {"title", [](const PullRequest& p, ordered_json& v) { v = p.title; }},
    {"state", [](const PullRequest& p, ordered_json& v) { v = p.state; }},
    {"author", [](const PullRequest& p, ordered_json& v) { v = p.userLogin; }},
    {"headRefName", [](const PullRequest& p, ordered_json& v) { v = p.headRef; }},
    {"baseRefName", [](const PullRequest& p, ordered_json& v) { v = p.baseRef; }},
    {"createdAt", [](const PullRequest& p, ordered_json& v) { writeStamp(p.createdAt, v); }},
    {"url", [](const PullRequest& p, ordered_json& v) { v = p.htmlUrl; }},
    {"body", [](const PullRequest& p, ordered_json& v) { v = p.body; }},
    {"comments", [](const PullRequest& p, ordered_json& v) { writeComments(p.comments, v); }},
};
constexpr std::span<const cli::JsonField<PullRequest>> kPrViewFields(kPrFields);
// Drops the last of the ten entries, which leaves number through body. Put new fields before
// comments: one added after it would be missing from the list, and comments would be offered there
// although runPrList does not fetch them.
constexpr auto kPrListFields = kPrViewFields.first(std::size(kPrFields) - 1);

// Fetching and parsing failures get their own prefixes, so that they can be told apart from a
// failure to load the pull request itself.
Result<std::vector<IssueComment>> prComments(const Target& t, std::int64_t number, Env& env) {
  auto raw = forgejoGet(*env.http, t.baseUrl,
                        api::issueCommentsLimited(t.repo, number, kCommentLimit), t.token);
  if (!raw) return failWrap("fetching comments", raw.error());
  return decodeParsed(
      decodeFirstJson(*raw),
      [](const nlohmann::json& v) {
        // Passes the comment label on to the shared decoder, so both the list and its elements are
        // decoded under the pull request's name.
        return decodeList<IssueComment>(v, "pullRequestComment", [](const nlohmann::json& c) {
          return decodeComment(c, "pullRequestComment");
        });
      },
      "parsing comments");
}

// Shared by create and view, whose replies both hold one pull request object.
Result<PullRequest> parsePullRequest(const std::string& body) {
  return decodeParsed(decodeFirstJson(body), &decodePullRequest);
}

// Runs git in the command's working directory. On a detached checkout git prints nothing and still
// exits with success, so an empty string is a valid result here, not an error.
Result<std::string> currentBranch(Env& env) {
  ProcessSpec proc;
  proc.argv = {"git", "branch", "--show-current"};
  proc.cwd = env.cwd;
  auto res = env.processes->run(proc);
  if (!res) return failWrap("--head not set and could not determine current branch", res.error());
  // Separate from the check above: there git could not be run, here it ran and reported failure.
  // Both keep the hint that --head would avoid the lookup.
  if (!res->ok())
    return failWrap("--head not set and could not determine current branch", childFailure(*res));
  // Git ends its output with a newline, which would otherwise become part of the branch name sent
  // to the forge.
  return text::trimSpace(res->out);
}

}  // namespace

// Gathers the target, head branch and body before posting, so a failed git call or unreadable body
// file creates nothing.
Status runPrCreate(const PrOptions& pr, const PrCreateOptions& opts, Env& env) {
  auto t = TRY(target(pr, env));

  std::string head = opts.head;
  if (head.empty()) {
    head = TRY(currentBranch(env));  // empty on a detached checkout: the forge judges it
  }

  std::string body = opts.body;
  // Standard input wins over --body-file, and that wins over --body. With both --stdin and
  // --body-file set, the file is not opened.
  if (opts.stdinBody) {
    body = TRY(readAllStdin(env));
  } else if (!opts.bodyFile.empty()) {
    auto data = files::readFile(opts.bodyFile);
    if (!data) return failWrap("reading " + opts.bodyFile, data.error());
    body = std::move(*data);
  }

  // This json type sorts its keys, so the body goes out as base, body, head, title whatever order
  // is written here.
  nlohmann::json payload = {
      {"base", opts.base}, {"body", body}, {"head", head}, {"title", opts.title}};
  auto reply = TRY(forgejoPost(*env.http, t.baseUrl, api::pulls(t.repo), t.token, toJson(payload)));
  // Anything but 201 counts as failure, even another 2xx status, and the forge's own text is
  // passed on.
  if (reply.status != 201)
    return fail("create PR: HTTP " + std::to_string(reply.status) + ": " +
                text::trimSpace(reply.body));
  // The pull request exists by now, so a parse error from here on does not mean that creation
  // failed.
  auto created = TRY(parsePullRequest(reply.body));
  *env.out << "#" << created.number << " " << created.title << "\n" << created.htmlUrl << "\n";
  return {};
}

// Header and rows must use the same widths: 6, 10 and 40 plus a space after each put the URL at
// column 60.
void printPrTable(std::ostream& out, const std::vector<PullRequest>& prs) {
  out << pad("INDEX", 6) << ' ' << pad("STATE", 10) << ' ' << pad("TITLE", 40) << ' ' << "URL\n";
  out << std::string(90, '-') << '\n';
  // The title's cut fits its column: 36 plus three dots is 39, which leaves one blank inside the
  // 40.
  for (const auto& p : prs)
    out << pad(std::to_string(p.number), 6) << ' ' << pad(p.state, 10) << ' '
        << pad(cutWidth(p.title, 39, 36, "..."), 40) << ' ' << cell(p.htmlUrl) << '\n';
}

Status runPrList(const PrOptions& pr, const std::string& state, Env& env,
                 const cli::JsonFlags& jsonFlags) {
  TRY(checkListState(state));
  // JSON options are settled before target(), so a request that is done at this point needs
  // neither repository nor token.
  auto json = TRY(cli::JsonOutput::prepare(jsonFlags, kPrListFields, *env.out));
  if (json.done()) return {};
  auto t = TRY(target(pr, env));
  auto body =
      TRY(forgejoGet(*env.http, t.baseUrl, api::pullsList(t.repo, state, kListLimit), t.token));
  auto prs = TRY(decodeParsed(decodeFirstJson(body), [](const nlohmann::json& v) {
    return decodeList<PullRequest>(v, "pullRequest", &decodePullRequest);
  }));
  // Must precede the empty check, so that an empty list still goes through the JSON printer and a
  // script does not get the plain sentence.
  if (json.enabled()) return json.printList(prs, kPrListFields);
  if (prs.empty()) {
    *env.out << "No pull requests found.\n";
    return {};
  }
  printPrTable(*env.out, prs);
  return {};
}

Status runPrView(const PrOptions& pr, const std::string& numberArg, bool comments, Env& env,
                 const cli::JsonFlags& jsonFlags) {
  // Comes even before the number is parsed: when the JSON step is already done, the number
  // argument is not looked at.
  auto json = TRY(cli::JsonOutput::prepare(jsonFlags, kPrViewFields, *env.out));
  if (json.done()) return {};
  auto number = TRY(prNumber(numberArg));
  auto t = TRY(target(pr, env));
  auto body = TRY(forgejoGet(*env.http, t.baseUrl, api::pull(t.repo, number), t.token));
  auto p = TRY(parsePullRequest(body));
  if (json.enabled()) {
    // The extra request is made just when the comments field was asked for; the --comments flag
    // plays no part in JSON mode.
    if (json.wants("comments")) {
      p.comments = TRY(prComments(t, number, env));
    }
    return json.printOne(p, kPrViewFields);
  }

  std::ostream& out = *env.out;
  // The first "#" is a Markdown heading and the second belongs to the number, as in "# #7 Fix typo
  // (open)".
  out << "# #" << p.number << " " << p.title << " (" << p.state << ")\n\n";
  out << "@" << p.userLogin << " · " << p.headRef << " → " << p.baseRef << " · " << p.htmlUrl
      << "\n\n";
  out << (p.body.empty() ? "_(no body)_" : p.body) << "\n";
  if (!comments) return {};

  // The pull request is already printed at this point, so a failed fetch returns an error after
  // partial output.
  auto list = TRY(prComments(t, number, env));
  for (const auto& c : list)
    out << "\n---\n**@" << c.userLogin << "** · " << c.createdAt.longDate() << "\n\n"
        << c.body << "\n";
  return {};
}

Status runPrMerge(const PrOptions& pr, const std::string& numberArg, const std::string& style,
                  Env& env) {
  auto number = TRY(prNumber(numberArg));
  // Built once, on the first call. Matching is exact, so "Squash" is refused, and that happens
  // before any lookup or request.
  static const std::set<std::string> kStyles = {
      "merge", "rebase", "rebase-merge", "squash", "fast-forward-only", "manually-merged"};
  if (!kStyles.contains(style))
    return fail("invalid --style " + text::quote(style) +
                ": expected merge, rebase, rebase-merge, squash, fast-forward-only or "
                "manually-merged");
  auto t = TRY(target(pr, env));
  // The capital D is how the forge's merge call spells this key.
  nlohmann::json payload = {{"Do", style}};
  auto reply = TRY(
      forgejoPost(*env.http, t.baseUrl, api::pullMerge(t.repo, number), t.token, toJson(payload)));
  // Both codes mean merged; 204 comes without a body, so nothing is decoded from the reply.
  if (reply.status != 200 && reply.status != 204)
    return fail("merge PR #" + std::to_string(number) + ": HTTP " + std::to_string(reply.status) +
                ": " + text::trimSpace(reply.body));
  *env.out << "PR #" << number << " merged.\n";
  return {};
}

Status runPrClose(const PrOptions& pr, const std::string& numberArg, Env& env) {
  auto number = TRY(prNumber(numberArg));
  auto t = TRY(target(pr, env));
  // The edit names the state alone, so title, body and base branch are not part of the change.
  nlohmann::json payload = {{"state", "closed"}};
  auto reply =
      TRY(forgejoPatch(*env.http, t.baseUrl, api::pull(t.repo, number), t.token, toJson(payload)));
  // The forge answers an edit with 201 Created; older ones said 200.
  if (reply.status != 200 && reply.status != 201)
    return fail("close PR #" + std::to_string(number) + ": HTTP " + std::to_string(reply.status) +
                ": " + text::trimSpace(reply.body));
  *env.out << "PR #" << number << " closed.\n";
  return {};
}

std::unique_ptr<cli::Command> makePrCommand(Env& env) {
  auto cmd = std::make_unique<cli::Command>(
      "pr", "Manage Forgejo pull requests (per-slot identity aware)");
  // One object serves the whole tree: the parent's persistent flags write into it and the
  // subcommand closures share its ownership. They hold env by reference, so env must outlive the
  // returned command.
  auto pr = std::make_shared<PrOptions>();
  cmd->persistentFlags().addString(&pr->host, "host", deployment::kForgejoHost, "Forgejo hostname");
  cmd->persistentFlags().addString(&pr->repo, "repo", "",
                                   "repo in owner/name form (default: inferred from git remote)");

  auto create = std::make_unique<cli::Command>("create", "Create a pull request");
  create->longHelp = kCreateLong;
  // Positional arguments are accepted, but the run closure does not use them.
  create->args = cli::anyArgs();
  auto createOpts = std::make_shared<PrCreateOptions>();
  auto& cf = create->flags();
  cf.addString(&createOpts->title, "title", "", "PR title (required)");
  cf.addString(&createOpts->body, "body", "", "PR body text");
  cf.addString(&createOpts->bodyFile, "body-file", "", "read PR body from file");
  cf.addBool(&createOpts->stdinBody, "stdin", false, "read PR body from stdin");
  cf.addString(&createOpts->base, "base", "main", "base branch");
  cf.addString(&createOpts->head, "head", "", "head branch (default: current branch)");
  // This is where a missing title is caught; runPrCreate sends whatever title it is given, so a
  // caller that skips the parser must supply one.
  cf.markRequired("title");
  create->run = [pr, createOpts, &env](cli::Command&, const cli::Args&) {
    return runPrCreate(*pr, *createOpts, env);
  };

  auto list = std::make_unique<cli::Command>("list", "List pull requests");
  list->aliases = {"ls"};
  list->args = cli::anyArgs();
  auto state = std::make_shared<std::string>();
  list->flags().addString(state.get(), "state", "open", "filter by state: open, closed, all");
  // The flags get a raw pointer, and the closure below holds the shared pointer that keeps the
  // storage alive until the command runs.
  auto listJson = std::make_shared<cli::JsonFlags>();
  cli::addJsonFlags(*list, listJson.get());
  list->run = [pr, state, listJson, &env](cli::Command&, const cli::Args&) {
    return runPrList(*pr, *state, env, *listJson);
  };

  auto view = std::make_unique<cli::Command>("view <number>", "View a pull request");
  view->args = cli::exactArgs(1);
  auto withComments = std::make_shared<bool>(false);
  view->flags().addBool(withComments.get(), "comments", false, "also print comments");
  auto viewJson = std::make_shared<cli::JsonFlags>();
  cli::addJsonFlags(*view, viewJson.get());
  view->run = [pr, withComments, viewJson, &env](cli::Command&, const cli::Args& args) {
    return runPrView(*pr, args.at(0), *withComments, env, *viewJson);
  };

  auto merge = std::make_unique<cli::Command>("merge <number>", "Merge a pull request");
  merge->args = cli::exactArgs(1);
  auto style = std::make_shared<std::string>();
  // The squash default lives here; runPrMerge has none and refuses an empty style.
  merge->flags().addString(style.get(), "style", "squash", "merge style: merge, squash, rebase");
  merge->run = [pr, style, &env](cli::Command&, const cli::Args& args) {
    return runPrMerge(*pr, args.at(0), *style, env);
  };

  auto close =
      std::make_unique<cli::Command>("close <number>", "Close a pull request without merging");
  close->args = cli::exactArgs(1);
  close->run = [pr, &env](cli::Command&, const cli::Args& args) {
    return runPrClose(*pr, args.at(0), env);
  };

  // Ownership moves to the parent here, so flags and closures must be set before this point: the
  // local pointers are null afterwards.
  cmd->add(std::move(create));
  cmd->add(std::move(list));
  cmd->add(std::move(view));
  cmd->add(std::move(merge));
  cmd->add(std::move(close));
  return cmd;
}

}  // namespace tolvex::forge
