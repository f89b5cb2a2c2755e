// codesearch repos and search: Sourcebot (Zoekt) code search.

#include "search/codesearch.hpp"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <vector>

#include "base/deployment.hpp"
#include "base/display_width.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "base/url_escape.hpp"
#include "net/http_client.hpp"
#include "net/paging.hpp"
#include "net/secrets.hpp"
#include "search/commands.hpp"

namespace tolvex::search {

namespace {

using nlohmann::json;

// Applied to each request by itself, so listing repositories over several pages may take longer
// than this in total.
constexpr std::chrono::milliseconds kRequestTimeout{15000};
// Guards against a server whose "next" links never end.
constexpr int kMaxRepoPages = 1000;

// A raw string, so quotes and the backslash in _test\.go print as typed. The text must not contain
// a closing parenthesis directly followed by a double quote, which would end the literal.
constexpr const char* kSearchLongHelp =
    R"(Search code across repositories indexed by Sourcebot (Zoekt).

Token is read from SOURCEBOT_TOKEN or ~/.config/tolvex/sourcebot-token.

QUERY SYNTAX (Zoekt)

  Literal text search (case-insensitive by default):
    matrixSendMessage
    "wakeup listener"                      (quoted for exact phrase)

  Case-sensitive search:
    case:yes MyExactSymbol

  Regular expressions (RE2 syntax):
    foo.*bar
    case:yes ^func [A-Z]

  Restrict by file path:
    f:_test\.go$ relayCall                 (regex on file path)
    f:tools/multitool

  Restrict by language:
    lang:go http.Client
    lang:python import torch
    lang:typescript React.useState

  Symbol/identifier search (indexed definitions):
    sym:matrixSendMessage                  (exact symbol name)
    sym:Matrix                             (prefix match)

  Restrict by repository:
    repo:tolvex-mirror matrixSend

  Boolean operators:
    foo AND bar
    foo OR bar
    foo -bar                               (exclude bar)
    TODO -(lang:markdown)

  Combined examples:
    case:yes sym:matrixSyncClient
    lang:go f:dispatcher -f:_test\.go routeRequest
    repo:tolvex lang:python sym:Client

EXAMPLES
  tolvex codesearch search "wakeup listener"
  tolvex codesearch search "repo:brennix/tolvex matrixSend"
  tolvex codesearch search "lang:go sym:resolveMatrixToken"
  tolvex codesearch search "TODO" --matches 20 --files 30
  tolvex codesearch search "http.Client" --context 5
  tolvex codesearch search "lang:go f:dispatcher" --stats)";

HeaderList authHeaders(const std::string& token) { return {{"X-Sourcebot-Api-Key", token}}; }

// Takes the request by value, so setting the timeout leaves the caller's copy alone. A status of
// 300 or more becomes an error here, which lets callers hand the body straight to a decoder.
Result<HttpResponse> sourcebotCall(Env& env, HttpRequest req) {
  req.timeout = kRequestTimeout;
  auto resp = TRY(env.http->send(req));
  if (resp.status >= 300)
    return fail(Error("Sourcebot returned HTTP " + std::to_string(resp.status) + ": " +
                      text::trimSpace(resp.body))
                    .setHttpStatus(resp.status));
  return resp;
}

struct sourcebotRepo {
  std::string repoName;
  std::string webUrl;
};

// The getters return plain values and a failure shows up only in status(), so it must be asked for
// before repo is handed out. A repoName of 3, for instance, is an error, while a record without
// webUrl is accepted.
Result<sourcebotRepo> decodeRepo(const json& value) {
  JsonFields f(value, "sourcebotRepo");
  sourcebotRepo repo{f.str("repoName"), f.str("webUrl")};
  TRY(f.status());
  return repo;
}

Result<std::vector<sourcebotRepo>> decodeRepos(const json& reply) {
  // A null reply is let through to decodeList; an object such as {"repos":[]} is refused.
  if (!reply.is_null() && !reply.is_array()) return fail("reply is not a JSON array");
  return decodeList<sourcebotRepo>(reply, "sourcebotRepo", &decodeRepo);
}

// The result must not end in "/": callers append paths that start with one, and nextPage compares
// targets with base + "/".
std::string sourcebotBaseUrl(const std::string& host) {
  return text::trimBaseUrl("https://" + host);
}

// The target of a `Link: <...>; rel="next"` header, resolved against base.
// Only links on the same server are followed: the API key goes with them.
std::string nextPage(const HttpResponse& resp, const std::string& base) {
  std::string target = linkTarget(resp.header("Link"), "next");
  // "/api/repos?page=2" is joined to base. A target starting with "//" is excluded because it
  // names a host of its own, not a path on this server.
  if (text::hasPrefix(target, "/") && !text::hasPrefix(target, "//")) return base + target;
  // The added "/" makes the host match as a whole; without it, a base ending in host "sb" would
  // also accept a target on host "sb2".
  if (text::hasPrefix(target, base + "/")) return target;
  return "";
}

struct sourcebotChunk {
  std::string content;
  // Stays 0 when decodeChunk finds no position in the reply.
  std::int64_t lineNumber = 0;
};

struct sourcebotFile {
  std::string fileName;
  std::string repository;
  std::string language;
  std::string webUrl;
  std::vector<sourcebotChunk> chunks;
};

struct sourcebotSearchResponse {
  std::vector<sourcebotFile> files;
  bool isSearchExhaustive = false;
  // This and fileCount are the server's totals and may exceed what files holds, for example 9
  // files counted and 2 returned. Both stay 0 when the reply has no stats object.
  std::int64_t totalMatchCount = 0;
  std::int64_t fileCount = 0;
  std::int64_t duration = 0;  // nanoseconds
};

using nlohmann::ordered_json;

// The keys are the names accepted by --json. The same table must go to prepare, which checks the
// names asked for, and to printList, which writes the values.
const cli::JsonField<sourcebotRepo> kRepoFields[] = {
    {"name", [](const sourcebotRepo& r, ordered_json& v) { v = r.repoName; }},
    {"url", [](const sourcebotRepo& r, ordered_json& v) { v = r.webUrl; }},
};

const cli::JsonField<sourcebotFile> kFileFields[] = {
    {"file", [](const sourcebotFile& f, ordered_json& v) { v = f.fileName; }},
    {"repository", [](const sourcebotFile& f, ordered_json& v) { v = f.repository; }},
    {"language", [](const sourcebotFile& f, ordered_json& v) { v = f.language; }},
    {"url", [](const sourcebotFile& f, ordered_json& v) { v = f.webUrl; }},
    {"chunks",
     [](const sourcebotFile& f, ordered_json& v) {
       // Assigned before the loop so that a file without chunks prints [].
       v = ordered_json::array();
       for (const auto& c : f.chunks)
         v.push_back(ordered_json{{"lineNumber", c.lineNumber}, {"content", c.content}});
     }},
};

Result<sourcebotChunk> decodeChunk(const json& value) {
  JsonFields f(value, "sourcebotChunk");
  sourcebotChunk chunk;
  chunk.content = f.str("content");
  // The first match labels the chunk; without one, its first line does.
  const json* start = nullptr;
  const json* ranges = f.array("matchRanges");
  if (ranges && !ranges->empty()) {
    JsonFields range((*ranges)[0], "sourcebotRange");
    start = range.object("start");
    // range ends with this block, so its failure has to be picked up here.
    TRY(range.status());
  } else {
    start = f.object("contentStart");
  }
  TRY(f.status());
  if (start) {
    JsonFields pos(*start, "sourcebotPosition");
    chunk.lineNumber = pos.number("lineNumber");
    TRY(pos.status());
  }
  return chunk;
}

Result<sourcebotFile> decodeFile(const json& value) {
  JsonFields f(value, "sourcebotFile");
  sourcebotFile file;
  // The name is nested, as in "fileName":{"text":"README"}, hence the path of two keys.
  file.fileName = f.strAt({"fileName", "text"});
  file.repository = f.str("repository");
  file.language = f.str("language");
  file.webUrl = f.str("webUrl");
  // A chunk that fails to decode fails its file and with it the whole reply; nothing is skipped.
  file.chunks = f.list<sourcebotChunk>("chunks", "sourcebotChunk", &decodeChunk);
  TRY(f.status());
  return file;
}

Result<sourcebotSearchResponse> decodeSearch(const json& reply) {
  // Stricter than decodeRepos: null is refused here too.
  if (!reply.is_object()) return fail("reply is not a JSON object");
  JsonFields f(reply, "sourcebotSearchResponse");
  sourcebotSearchResponse res;
  res.files = f.list<sourcebotFile>("files", "sourcebotFile", &decodeFile);
  res.isSearchExhaustive = f.boolean("isSearchExhaustive");
  const json* stats = f.object("stats");
  TRY(f.status());
  // stats may be absent; the files are still usable, and the counts keep their zeros.
  if (stats) {
    JsonFields sf(*stats, "sourcebotStats");
    res.totalMatchCount = sf.number("totalMatchCount");
    res.fileCount = sf.number("fileCount");
    res.duration = sf.number("duration");
    TRY(sf.status());
  }
  return res;
}

// Drops every newline at the end but keeps inner ones and leading spaces, so indentation survives.
// formatSearch then adds exactly one newline per chunk.
std::string trimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string formatSearch(const sourcebotSearchResponse& res, bool stats) {
  // Returns before the heading and the statistics, so --stats has no effect on an empty result.
  if (res.files.empty()) return "No results.\n";
  // The heading shows the server's totals, not the number of files listed below it.
  std::string out = "# " + std::to_string(res.totalMatchCount) + " match(es) across " +
                    std::to_string(res.fileCount) + " file(s)";
  if (!res.isSearchExhaustive) out += " (results truncated — use --files or narrow your query)";
  out += "\n\n";
  for (const auto& f : res.files) {
    out += "## " + f.fileName + "  [" + f.repository + "]";
    if (!f.language.empty()) out += "  (" + f.language + ")";
    out += "\n";
    if (!f.webUrl.empty()) out += "   " + f.webUrl + "\n";
    // Only the first line of a chunk gets the L label; further lines follow as they are, without
    // indentation.
    for (const auto& c : f.chunks)
      out += "   L" + std::to_string(c.lineNumber) + ": " + trimTrailingNewlines(c.content) + "\n";
    out += "\n";
  }
  // The duration is cut to whole milliseconds by integer division: 12999999 ns prints as 12ms.
  if (stats)
    out += "# stats: " + std::to_string(res.files.size()) + " files shown / " +
           std::to_string(res.fileCount) + " total, " + std::to_string(res.totalMatchCount) +
           " matches, " + std::to_string(res.duration / 1000000) +
           "ms, exhaustive=" + (res.isSearchExhaustive ? "true" : "false") + "\n";
  return out;
}

}  // namespace

Result<std::string> resolveSourcebotToken(const Env& env) {
  // A variable set to "" counts as unset and falls through to the file. The value is returned as
  // it stands, whereas the file's content is trimmed.
  if (std::string v = env.getOr("SOURCEBOT_TOKEN"); !v.empty()) return v;
  if (!env.home.empty()) {
    // Two outcomes are kept apart: a read failure, such as a blank file, is returned by TRY, while
    // an empty result goes on to the "no Sourcebot token found" error below.
    auto token = TRY(readSecretFile(env.home + "/.config/tolvex/sourcebot-token"));
    if (token) return text::trimSpace(*token);
  }
  return fail(
      "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
      "~/.config/tolvex/sourcebot-token");
}

std::string sourcebotSearchBody(const std::string& query, const CodesearchSearchOptions& s) {
  // The ordered type keeps members in the order they are assigned, which is the wire order callers
  // rely on.
  nlohmann::ordered_json body;
  body["query"] = query;
  if (s.matches != 0) body["matches"] = s.matches;
  if (s.context != 0) body["contextLines"] = s.context;
  if (s.files != 0) body["maxFileCount"] = s.files;
  return toJson(body);
}

Status runCodesearchRepos(const CodesearchOptions& opts, Env& env,
                          const cli::JsonFlags& jsonFlags) {
  // Comes before the token and the network, so a bare --json can list the fields, and an unknown
  // field can fail, without either. done() means the output is already complete.
  auto json = TRY(cli::JsonOutput::prepare<sourcebotRepo>(jsonFlags, kRepoFields, *env.out));
  if (json.done()) return {};
  auto token = TRY(resolveSourcebotToken(env));
  std::string base = sourcebotBaseUrl(opts.host);

  // Newer servers page the list and announce further pages in a Link
  // header; older ones send everything at once and no such header.
  std::vector<sourcebotRepo> repos;
  std::string url = base + "/api/repos";
  std::set<std::string> seen;
  // A "next" link back to a page already read ends the list.
  for (int page = 0; !url.empty() && page < kMaxRepoPages && seen.insert(url).second; ++page) {
    HttpRequest req;
    req.url = url;
    req.headers = authHeaders(token);
    auto resp = TRY(sourcebotCall(env, req));
    auto listed = TRY(decodeReply(resp.body, &decodeRepos));
    // Rows are collected and printed only after the last page, so a failure on a later page leaves
    // no partial list on stdout.
    repos.insert(repos.end(), listed.begin(), listed.end());
    url = nextPage(resp, base);
  }

  // Stands before the empty check so that JSON output of an empty list is [] and not a sentence.
  if (json.enabled()) return json.printList<sourcebotRepo>(repos, kRepoFields);
  if (repos.empty()) {
    *env.out << "No repositories indexed.\n";
    return {};
  }
  std::string out;
  // Names are sanitized before padding, so the width is measured on the text that is printed.
  // Names wider than 50 columns are not cut; they push the URL to the right.
  for (const auto& r : repos)
    out += text::padWidth(text::sanitizeCell(r.repoName), 50) + "  " +
           text::sanitizeCell(r.webUrl) + "\n";
  *env.out << out;
  return {};
}

Status runCodesearchSearch(const CodesearchOptions& opts, const CodesearchSearchOptions& search,
                           const std::string& query, Env& env) {
  // The API requires a positive count; 0 used to drop the member instead.
  if (search.matches < 1)
    return fail("invalid --matches " + std::to_string(search.matches) + ": must be at least 1");
  auto json = TRY(cli::JsonOutput::prepare<sourcebotFile>(search.json, kFileFields, *env.out));
  if (json.done()) return {};
  auto token = TRY(resolveSourcebotToken(env));
  HttpRequest req;
  req.method = "POST";
  req.url = sourcebotBaseUrl(opts.host) + "/api/search";
  req.headers = authHeaders(token);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = sourcebotSearchBody(query, search);
  auto resp = TRY(sourcebotCall(env, req));
  auto res = TRY(decodeReply(resp.body, &decodeSearch));
  // JSON output carries the files only: the totals, the truncation remark and --stats do not show
  // up in it.
  if (json.enabled()) return json.printList<sourcebotFile>(res.files, kFileFields);
  *env.out << formatSearch(res, search.stats);
  return {};
}

std::unique_ptr<cli::Command> makeCodesearchCommand(Env& env) {
  // Shared because the flags write through a raw pointer and the run functions read the values
  // after this function has returned; the captured copies keep the object alive. env is captured
  // by reference and must outlive the command.
  auto opts = std::make_shared<CodesearchOptions>();
  auto cmd = std::make_unique<cli::Command>("codesearch", "Search code via Sourcebot");
  // Persistent, so both subcommands accept --host.
  cmd->persistentFlags().addString(&opts->host, "host", deployment::kSourcebotHost,
                                   "Sourcebot hostname");

  auto repos = std::make_unique<cli::Command>("repos", "List repositories indexed by Sourcebot");
  repos->args = cli::noArgs();
  auto reposJson = std::make_shared<cli::JsonFlags>();
  cli::addJsonFlags(*repos, reposJson.get());
  repos->run = [opts, reposJson, &env](cli::Command&, const cli::Args&) {
    return runCodesearchRepos(*opts, env, *reposJson);
  };

  auto searchOpts = std::make_shared<CodesearchSearchOptions>();
  auto search =
      std::make_unique<cli::Command>("search <query>", "Search code across indexed repositories");
  search->longHelp = kSearchLongHelp;
  search->args = cli::exactArgs(1);
  auto& f = search->flags();
  // These defaults repeat the initializers in CodesearchSearchOptions, which direct callers of
  // runCodesearchSearch get. Change both together.
  f.addInt(&searchOpts->matches, "matches", 5, "max matching chunks per file");
  f.addInt(&searchOpts->context, "context", 0, "lines of context around each match");
  f.addInt(&searchOpts->files, "files", 10, "max number of files to return");
  f.addBool(&searchOpts->stats, "stats", false,
            "print search statistics (match count, duration, exhaustiveness)");
  cli::addJsonFlags(*search, &searchOpts->json);
  // args[0] relies on exactArgs(1) having rejected any other count.
  search->run = [opts, searchOpts, &env](cli::Command&, const cli::Args& args) {
    return runCodesearchSearch(*opts, *searchOpts, args[0], env);
  };

  cmd->add(std::move(repos));
  cmd->add(std::move(search));
  return cmd;
}

}  // namespace tolvex::search
