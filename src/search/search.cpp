// search: Typesense full-text search over the forge, Jellyfin and
// AudiobookShelf collections.

#include "search/search.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

#include "base/deployment.hpp"
#include "base/env.hpp"
#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "base/url_escape.hpp"
#include "net/http_client.hpp"
#include "net/secrets.hpp"
#include "search/commands.hpp"

namespace tolvex::search {

namespace {

using nlohmann::json;

// Set on each request, not on the whole run: collections are asked one after another, so the waits
// of slow ones add up.
constexpr std::chrono::milliseconds kRequestTimeout{15000};

constexpr const char* kLongHelp =
    "Search Forgejo issues/PRs, Jellyfin media, and AudiobookShelf items\n"
    "indexed in the cluster Typesense instance.\n"
    "\n"
    "Token is read from TYPESENSE_API_KEY or ~/.config/tolvex/typesense-token.\n"
    "URL is read from TYPESENSE_URL or --host flag.\n"
    "\n"
    "By default all three collections are searched. Use --forgejo, --jellyfin,\n"
    "or --abs to restrict to specific sources.\n"
    "\n"
    "EXAMPLES\n"
    "  tolvex search \"kubernetes networking\"\n"
    "  tolvex search --forgejo \"CI flake\"\n"
    "  tolvex search --jellyfin \"dune\"\n"
    "  tolvex search --abs \"brandon sanderson\"";

// Documents come from indexers outside this system: a member that is
// missing or of another type prints as empty.
std::string docString(const json& doc, const char* key) {
  return JsonFields::lenient(doc).str(key);
}

// Adds no line at all when the URL is empty, so a hit without one takes a single line.
void printUrl(std::string& out, const json& doc) {
  std::string url = docString(doc, "url");
  if (!url.empty()) out += "  " + url + "\n";
}

// The brackets and slash are printed even around empty members: a document with no usable strings
// gives "  [/]  ()".
void printForgejo(std::string& out, const json& doc) {
  out += "  [" + docString(doc, "repo") + "/" + docString(doc, "kind") + "] " +
         docString(doc, "title") + " (" + docString(doc, "state") + ")\n";
  printUrl(out, doc);
}

// Reads the year as a double because indexers may send 1965 or 1965.0. A missing or non-numeric
// year stays 0, and zero or negative years print no parentheses.
void printJellyfin(std::string& out, const json& doc) {
  double year = 0;
  if (doc.is_object()) {
    auto it = doc.find("year");
    if (it != doc.end() && it->is_number()) year = it->get<double>();
  }
  out += "  [" + docString(doc, "kind") + "] " + docString(doc, "title");
  if (year > 0) {
    // Cut the fraction; clamp what no int64 holds.
    double cut = std::trunc(std::min(year, 9.2e18));
    // 9.2e18 is below 2^63, so the cast is defined even for huge input. A year of 1999.9 prints as
    // 1999.
    out += " (" + std::to_string(static_cast<std::int64_t>(cut)) + ")";
  }
  out += "\n";
  printUrl(out, doc);
}

// A missing, empty or non-string author reads as "", and the dash is then left out with it.
void printAbs(std::string& out, const json& doc) {
  std::string author = docString(doc, "author");
  out += "  [" + docString(doc, "kind") + "] " + docString(doc, "title");
  if (!author.empty()) out += " — " + author;
  out += "\n";
  printUrl(out, doc);
}

struct searchTarget {
  const char* source;  // the record's "source" under --json
  const char* label;
  const char* coll;
  const char* queryBy;
  // Appends to the string and writes nothing itself; called only for table output, not under
  // --json.
  void (*printDoc)(std::string&, const json&);
};

// The order matters twice: it is the order of requests and output, and runSearch pairs entry i
// with selected[i]. A new or moved row needs the same change there.
constexpr searchTarget kTargets[] = {
    {"forgejo", "Forgejo issues/PRs", "forgejo_issues", "title,body", printForgejo},
    {"jellyfin", "Jellyfin media", "jellyfin_media", "title,overview", printJellyfin},
    {"abs", "AudiobookShelf", "audiobookshelf_items", "title,author,description", printAbs},
};

// A hit under --json: the members the tables show, null when the indexer
// left them out.
struct Hit {
  // Points at the string literal in kTargets, so it needs no owner.
  const char* source;
  json doc;
};

// Copies the value with its JSON type intact, unlike docString, which turns anything but a string
// into "". A document that is not an object gives null for every key.
void docMember(const Hit& h, const char* key, nlohmann::ordered_json& v) {
  auto it = h.doc.is_object() ? h.doc.find(key) : h.doc.end();
  if (it == h.doc.end()) {
    v = nullptr;
  } else {
    v = *it;
  }
}

// The names accepted by --json, in the order a bare --json lists them. The order in the output is
// the one the user asked for.
const cli::JsonField<Hit> kHitFields[] = {
    {"source", [](const Hit& h, nlohmann::ordered_json& v) { v = h.source; }},
    {"kind", [](const Hit& h, nlohmann::ordered_json& v) { docMember(h, "kind", v); }},
    {"title", [](const Hit& h, nlohmann::ordered_json& v) { docMember(h, "title", v); }},
    {"url", [](const Hit& h, nlohmann::ordered_json& v) { docMember(h, "url", v); }},
    {"repo", [](const Hit& h, nlohmann::ordered_json& v) { docMember(h, "repo", v); }},
    {"state", [](const Hit& h, nlohmann::ordered_json& v) { docMember(h, "state", v); }},
    {"year", [](const Hit& h, nlohmann::ordered_json& v) { docMember(h, "year", v); }},
    {"author", [](const Hit& h, nlohmann::ordered_json& v) { docMember(h, "author", v); }},
};

// The total and the list are independent: found counts all matches, while the list holds at most
// one page, so found can be 12 with 10 documents.
struct typesenseSearchResult {
  std::int64_t found = 0;
  std::vector<json> documents;  // one per hit, in reply order
};

// A hit without a document becomes an empty object, so it still takes its place in the list and
// prints with empty members.
Result<json> decodeHit(const json& hit) {
  JsonFields f(hit, "typesenseHit");
  const json* doc = f.object("document");
  TRY(f.status());
  return doc ? *doc : json::object();
}

// Rejects a reply that is not an object before reading members. The status check then covers both
// reads, so a result is returned only when neither reported an error.
Result<typesenseSearchResult> decodeResult(const json& reply) {
  if (!reply.is_object()) return fail("reply is not a JSON object");
  JsonFields f(reply, "typesenseSearchResult");
  typesenseSearchResult res;
  res.found = f.number("found");
  res.documents = f.list<json>("hits", "typesenseHit", &decodeHit);
  TRY(f.status());
  return res;
}

// Asks one collection for one page of hits. A transport failure, a status other than 200 and a
// body that does not decode all come back as an error, which runSearch turns into a warning for
// that collection.
Result<typesenseSearchResult> typesenseSearch(Env& env, const std::string& base,
                                              const std::string& key, const std::string& coll,
                                              const std::string& query, const std::string& queryBy,
                                              int perPage) {
  HttpRequest req;
  // Only the parameters are encoded; base and coll go in as they are. A query "a & b" becomes
  // q=a+%26+b, and the comma in query_by becomes %2C.
  req.url = base + "/collections/" + coll + "/documents/search?" +
            text::formEncode(
                {{"per_page", std::to_string(perPage)}, {"q", query}, {"query_by", queryBy}});
  req.headers = {{"X-TYPESENSE-API-KEY", key}};
  req.timeout = kRequestTimeout;
  auto resp = TRY(env.http->send(req));
  // Other 2xx codes count as failures too. The body is trimmed because it ends up inside a
  // one-line warning.
  if (resp.status != 200)
    return fail(Error("Typesense returned HTTP " + std::to_string(resp.status) + ": " +
                      text::trimSpace(resp.body))
                    .setHttpStatus(resp.status));
  return decodeReply(resp.body, &decodeResult);
}

}  // namespace

Result<std::string> resolveTypesenseToken(const Env& env) {
  if (std::string v = env.getOr("TYPESENSE_API_KEY"); !v.empty()) return v;
  // Without a home directory the path would start at the file system root, so the file step is
  // skipped.
  if (!env.home.empty()) {
    // Two outcomes are kept apart: a file that can't be used returns its own error through TRY,
    // while an absent file gives an empty token and falls through to the message below.
    auto token = TRY(readSecretFile(env.home + "/.config/tolvex/typesense-token"));
    if (token) return text::trimSpace(*token);
  }
  return fail(
      "no Typesense token found; set TYPESENSE_API_KEY or write token to "
      "~/.config/tolvex/typesense-token");
}

std::string typesenseBaseUrl(const Env& env, const std::string& host) {
  if (std::string url = env.getOr("TYPESENSE_URL"); !url.empty()) return text::trimBaseUrl(url);
  return text::trimBaseUrl("http://" + host);
}

// Asks the selected collections in turn and prints each as its reply arrives, or gathers all hits
// for one JSON list at the end. It fails on bad JSON flags, a missing token, or when every
// collection asked has failed; if at least one answers, the others only warn.
Status runSearch(const SearchOptions& opts, const std::string& query, Env& env) {
  // Comes before the token lookup, so listing the fields or rejecting an unknown one needs neither
  // a token nor a request. The local name hides the json type alias in this function.
  auto json = TRY(cli::JsonOutput::prepare<Hit>(opts.json, kHitFields, *env.out));
  if (json.done()) return {};
  auto key = TRY(resolveTypesenseToken(env));
  std::string base = typesenseBaseUrl(env, opts.host);

  bool all = !opts.forgejo && !opts.jellyfin && !opts.abs;
  // Indexed in step with kTargets.
  const bool selected[] = {opts.forgejo, opts.jellyfin, opts.abs};
  bool printedAny = false;
  int asked = 0, failed = 0;
  std::vector<Hit> hits;
  for (std::size_t i = 0; i < std::size(kTargets); ++i) {
    if (!all && !selected[i]) continue;
    const searchTarget& t = kTargets[i];
    ++asked;
    auto res = typesenseSearch(env, base, key, t.coll, query, t.queryBy, opts.perPage);
    if (!res) {
      *env.err << "warn: " << t.label << ": " << res.error().message() << "\n";
      ++failed;
      continue;
    }
    // The hits are held back until all collections are done, since stdout must be one JSON
    // document. found plays no part here.
    if (json.enabled()) {
      for (auto& doc : res->documents) hits.push_back({t.source, std::move(doc)});
      continue;
    }
    // found decides, not the number of documents: found 3 with no hits still prints a heading and
    // counts as printed.
    if (res->found == 0) continue;
    std::string out =
        "## " + std::string(t.label) + " (" + std::to_string(res->found) + " result(s))\n\n";
    for (const auto& doc : res->documents) {
      t.printDoc(out, doc);
      out += "\n";
    }
    *env.out << out;
    printedAny = true;
  }
  // "No results." would claim an answer that no backend gave.
  if (asked > 0 && failed == asked) return fail("search failed: no backend answered");
  // Comes before the "No results." line, so an empty search under --json prints an empty list
  // instead of prose.
  if (json.enabled()) return json.printList<Hit>(hits, kHitFields);
  if (!printedAny) *env.out << "No results.\n";
  return {};
}

std::unique_ptr<cli::Command> makeSearchCommand(Env& env) {
  // The flags write into this object during parsing and run reads it afterwards. The copy held by
  // the lambda keeps it alive after this function returns; env is held by reference and must
  // outlive the command.
  auto opts = std::make_shared<SearchOptions>();
  auto cmd =
      std::make_unique<cli::Command>("search <query>", "Search cluster content via Typesense");
  cmd->longHelp = kLongHelp;
  // Guarantees that args[0] exists in run. A query of several words must be quoted as one
  // argument.
  cmd->args = cli::exactArgs(1);
  auto& f = cmd->flags();
  f.addString(&opts->host, "host", deployment::kTypesenseHost,
              "Typesense host:port (overridden by TYPESENSE_URL)");
  f.addInt(&opts->perPage, "per-page", 10, "results per collection");
  // The three source flags add up: --jellyfin with --abs asks both, and none of them asks all
  // three.
  f.addBool(&opts->forgejo, "forgejo", false, "search Forgejo issues/PRs only");
  f.addBool(&opts->jellyfin, "jellyfin", false, "search Jellyfin media only");
  f.addBool(&opts->abs, "abs", false, "search AudiobookShelf only");
  cli::addJsonFlags(*cmd, &opts->json);
  cmd->run = [opts, &env](cli::Command&, const cli::Args& args) {
    return runSearch(*opts, args[0], env);
  };
  return cmd;
}

}  // namespace tolvex::search
