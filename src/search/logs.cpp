// logs: LogQL range query against the in-cluster Loki.

#include "search/logs.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

#include "base/deployment.hpp"
#include "base/duration.hpp"
#include "base/env.hpp"
#include "base/hex_digits.hpp"
#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "base/numbers.hpp"
#include "base/quote.hpp"
#include "base/rfc3339.hpp"
#include "base/strings.hpp"
#include "base/url_escape.hpp"
#include "net/http_client.hpp"
#include "search/commands.hpp"

namespace tolvex::search {

namespace {

using nlohmann::json;

// The line format promised here is built in decodeStreams, and the JSON output strips it again, so
// change the three together.
constexpr const char* kLongHelp =
    "Query the in-cluster Loki instance for pod logs.\n"
    "\n"
    "Builds a LogQL stream selector from the provided label flags and prints\n"
    "matching log lines in chronological order as \"[pod][container] line\".\n"
    "\n"
    "Examples:\n"
    "  tolvex logs --namespace agents\n"
    "  tolvex logs --namespace agents --pod kube-slot-1-0 --since 30m\n"
    "  tolvex logs --namespace agents --container agent --grep \"error\"\n"
    "  tolvex logs --namespace dev --pod forgejo-0 --limit 200";

// One log line from the reply. It keeps the printed form and the bare labels side by side, so text
// output and --grep use line while JSON output uses the separate fields.
struct entry {
  std::int64_t tsNano = 0;
  std::string line;  // as printed: "[pod][container] " and the message
  std::string pod;
  std::string container;
  // Length of the prefix within line, so that JSON output can cut it off: "[kube-slot-1-0][agent]
  // " is 23 characters. It is 0 when the stream has neither a pod nor a container label.
  std::size_t prefixSize = 0;
};

using nlohmann::ordered_json;

// The fields --json accepts, each with the function that fills its value. Help for a bare --json
// lists them in this order, while the output follows the order the user asked for.
const cli::JsonField<entry> kEntryFields[] = {
    {"time",
     [](const entry& e, ordered_json& v) {
       // The explicit time_point construction compiles only where the system clock counts in
       // nanoseconds or finer, so no digits of Loki's timestamp are lost.
       v = text::formatRFC3339Nano(
           std::chrono::system_clock::time_point(std::chrono::nanoseconds(e.tsNano)), true);
     }},
    {"pod", [](const entry& e, ordered_json& v) { v = e.pod; }},
    {"container", [](const entry& e, ordered_json& v) { v = e.container; }},
    {"line", [](const entry& e, ordered_json& v) { v = e.line.substr(e.prefixSize); }},
};

// Flattens the streams of a reply into one list sorted by time. A null data or result without a
// recorded error gives an empty list, but a single value of the wrong type fails the whole call
// and discards the entries gathered so far.
Result<std::vector<entry>> decodeStreams(const json& reply) {
  if (!reply.is_object()) return fail("reply is not a JSON object");
  std::vector<entry> entries;
  JsonFields f(reply, "lokiResponse");
  const json* data = f.object("data");
  TRY(f.status());
  if (!data) return entries;
  JsonFields d(*data, "lokiData");
  const json* result = d.array("result");
  TRY(d.status());
  if (!result) return entries;

  for (const auto& stream : *result) {
    JsonFields sf(stream, "lokiStream");
    std::string pod, container;
    if (const json* labels = sf.object("stream")) {
      JsonFields lf(*labels, "lokiStream.stream");
      pod = lf.str("pod");
      container = lf.str("container");
      TRY(lf.status());
    }
    const json* values = sf.array("values");
    TRY(sf.status());
    // Built once per stream, since its values share the labels. One missing label leaves empty
    // brackets, as in "[kube-slot-2-0][] b2"; with both missing there is no prefix.
    std::string prefix;
    if (!pod.empty() || !container.empty()) prefix = "[" + pod + "][" + container + "] ";

    if (!values) continue;
    for (const auto& v : *values) {
      if (!v.is_array())
        return fail(unmarshalTypeError(v, "field lokiStream.values", "[][2]string"));
      std::string fields[2];
      // A value is a pair of timestamp and line, both strings. Elements past the second are
      // ignored, and a null or absent one stays an empty string.
      for (std::size_t i = 0; i < 2 && i < v.size(); ++i) {
        if (v[i].is_null()) continue;
        if (!v[i].is_string())
          return fail(unmarshalTypeError(v[i], "field lokiStream.values", "string"));
        fields[i] = v[i].get<std::string>();
      }
      // A timestamp that does not parse becomes 0 below, so its line is kept and sorts ahead of
      // the lines with real times.
      auto ts = text::parseInt(fields[0]);
      std::string line = std::move(fields[1]);
      while (!line.empty() && line.back() == '\n') line.pop_back();
      entries.push_back({ts ? *ts : 0, prefix + line, pod, container, prefix.size()});
    }
  }
  // Equal times keep collection order (stream by stream, value by value).
  std::stable_sort(entries.begin(), entries.end(),
                   [](const entry& a, const entry& b) { return a.tsNano < b.tsNano; });
  return entries;
}

// Sends one GET and decodes the body. Only status 200 counts as success, so even a 204 is an
// error; the error carries the status code and the trimmed body, where Loki explains a rejected
// query.
Result<std::vector<entry>> lokiQueryRange(Env& env, const std::string& url) {
  HttpRequest req;
  req.url = url;
  req.timeout = kLokiQueryTimeout;
  auto resp = env.http->send(req);
  if (!resp) return failWrap("loki request", resp.error());
  if (resp->status != 200)
    return fail(
        Error("loki HTTP " + std::to_string(resp->status) + ": " + text::trimSpace(resp->body))
            .setHttpStatus(resp->status));
  return decodeReply(resp->body, &decodeStreams);
}

}  // namespace

// One of these characters anywhere is enough, so a.b is queried as a regular expression. A
// backslash is not in the set: a\b alone is an exact name.
bool isPodPattern(const std::string& pod) {
  return pod.find_first_of(".*+?[](){}|^$") != std::string::npos;
}

// Matchers come out in the fixed order namespace, pod, container, whatever the order of the flags.
// --grep does not count as a label, so alone it fails. For example, pod kube-slot-.* with grep
// error gives {pod=~"kube-slot-.*"} |~ "error".
Result<std::string> buildLogQuery(const LogsOptions& opts) {
  std::vector<std::string> matchers;
  if (!opts.namespace_.empty()) matchers.push_back("namespace=" + text::quote(opts.namespace_));
  if (!opts.pod.empty())
    matchers.push_back((isPodPattern(opts.pod) ? "pod=~" : "pod=") + text::quote(opts.pod));
  if (!opts.container.empty()) matchers.push_back("container=" + text::quote(opts.container));
  if (matchers.empty())
    return fail("at least one of --namespace, --pod, or --container is required");
  std::string query = "{" + text::join(matchers, ", ") + "}";
  if (!opts.grep.empty()) query += " |~ " + text::quote(opts.grep);
  return query;
}

Result<std::string> lokiQueryRangeUrl(const std::string& lokiUrl, const std::string& query,
                                      std::int64_t startNs, std::int64_t endNs, int limit) {
  constexpr const char* kApiPath = "/loki/api/v1/query_range";
  auto parseError = [&](const std::string& why) {
    return fail(Error("parse " + text::quote(lokiUrl + kApiPath) + ": " + why));
  };
  for (unsigned char c : lokiUrl)
    if (c < 0x20 || c == 0x7f) return parseError("invalid control character in URL");
  // The API path goes after the base URL's own path, not after its query
  // (a base such as http://proxy/loki?tenant=a keeps its parameter).
  std::string rest = lokiUrl.substr(0, lokiUrl.find('#'));  // a fragment is never sent
  // With no question mark this is npos, and the substr for the path below then takes the whole of
  // rest.
  auto question = rest.find('?');
  std::string rawQuery = question == std::string::npos ? "" : rest.substr(question + 1);
  std::string path = text::trimBaseUrl(rest.substr(0, question)) + kApiPath;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    if (i + 2 >= path.size() || text::hexValue(path[i + 1]) < 0 || text::hexValue(path[i + 2]) < 0)
      return parseError("invalid URL escape " + text::quote(path.substr(i, 3)));
  }

  // Ordered by key, which gives the URL its sorted parameters, and a multimap so that a key
  // repeated in the base URL keeps each of its values. Pairs are unescaped here and encoded again
  // at the end, so tenant=a%20b leaves as tenant=a+b.
  std::multimap<std::string, std::string> params;
  for (const auto& pair : text::split(rawQuery, "&")) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = text::queryUnescape(pair.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : text::queryUnescape(pair.substr(eq + 1));
    params.emplace(std::move(key), std::move(value));
  }
  // Drops the base URL's own copies first, because emplace on a multimap would add a second limit
  // next to limit=5 instead of replacing it.
  for (const char* name : {"query", "limit", "start", "end", "direction"}) params.erase(name);
  params.emplace("query", query);
  params.emplace("limit", std::to_string(limit));
  params.emplace("start", std::to_string(startNs));
  params.emplace("end", std::to_string(endNs));
  params.emplace("direction", "forward");
  return path + "?" + text::formEncode(params);
}

// Checks the options, asks Loki, then filters and prints. The JSON fields, the labels and the
// duration are checked before the request, so a mistake in them costs no network call.
Status runLogs(const LogsOptions& opts, Env& env) {
  // Comes first because a bare --json just lists the field names and is then done, without needing
  // a label flag.
  auto json = TRY(cli::JsonOutput::prepare<entry>(opts.json, kEntryFields, *env.out));
  if (json.done()) return {};
  auto query = TRY(buildLogQuery(opts));

  auto since = text::parseDuration(opts.since);
  if (!since)
    return failWrap("invalid duration " + text::quote(opts.since) + " (use e.g. 15m, 1h, 2h30m)",
                    since.error());
  std::int64_t endNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(env.clock->now().time_since_epoch())
          .count();
  // The builtin stores the wrapped difference here even when it reports overflow, so the branch
  // below has to overwrite it.
  std::int64_t startNs;
  // A huge --since saturates instead of wrapping around.
  if (__builtin_sub_overflow(endNs, since->count(), &startNs))
    startNs = since->count() > 0 ? INT64_MIN : INT64_MAX;

  auto url = TRY(lokiQueryRangeUrl(opts.lokiUrl, query, startNs, endNs, opts.limit));
  auto entries = TRY(lokiQueryRange(env, url));

  // Returns before the --grep pattern is compiled, so a bad pattern goes unreported when Loki
  // sends no lines. The message is left out under --json to keep the output pure JSON.
  if (entries.empty()) {
    if (!json.enabled()) *env.out << "No logs found.\n";
    return {};
  }
  // Null means no filter. The pattern is compiled once for the whole list, and RE2's own error
  // logging is turned off because the returned error already carries the text.
  std::unique_ptr<RE2> re;
  if (!opts.grep.empty()) {
    RE2::Options reOpts;
    reOpts.set_log_errors(false);
    re = std::make_unique<RE2>(opts.grep, reOpts);
    if (!re->ok()) return fail(Error("invalid --grep regex: " + re->error()));
  }
  // Plain text is gathered and written in one go. If the filter drops each line, this stays empty
  // and nothing is printed, not even the "No logs found." message.
  std::string out;
  for (const auto& e : entries) {
    // Tested on the printed line, prefix included.
    if (re && !RE2::PartialMatch(e.line, *re)) continue;
    if (json.enabled()) {
      TRY(json.printLine<entry>(e, kEntryFields));
      continue;
    }
    out += e.line + "\n";
  }
  *env.out << out;
  return {};
}

// The flags write through raw pointers into opts, so opts must live as long as the command. The
// run closure holds the shared pointer that ensures this; replacing run would leave the flags
// dangling. env is captured by reference and must outlive the command.
std::unique_ptr<cli::Command> makeLogsCommand(Env& env) {
  auto opts = std::make_shared<LogsOptions>();
  auto cmd = std::make_unique<cli::Command>("logs", "Query Loki for pod logs");
  cmd->longHelp = kLongHelp;
  // Positional arguments are accepted and then ignored, as runLogs never receives them.
  cmd->args = cli::anyArgs();
  auto& f = cmd->flags();
  f.addString(&opts->namespace_, "namespace", "", "Kubernetes namespace", 'n');
  f.addString(&opts->pod, "pod", "", "Pod name or regex (e.g. kube-slot-.*)", 'p');
  f.addString(&opts->container, "container", "", "Container name", 'c');
  // The defaults of since and limit repeat those in LogsOptions, which serve callers that skip the
  // parser. Keep both places equal.
  f.addString(&opts->since, "since", "15m", "How far back to fetch logs (e.g. 15m, 1h, 2h30m)");
  f.addInt(&opts->limit, "limit", 100, "Maximum number of log lines to return");
  f.addString(&opts->grep, "grep", "", "Regex filter applied to log lines");
  f.addString(&opts->lokiUrl, "loki-url", deployment::kLokiUrl, "Loki base URL");
  cli::addJsonFlags(*cmd, &opts->json);
  cmd->run = [opts, &env](cli::Command&, const cli::Args&) { return runLogs(*opts, env); };
  return cmd;
}

}  // namespace tolvex::search
