// dispatcher status: a running dispatcher's slots and queue, for people.

#include <nlohmann/json.hpp>
#include <ostream>

#include "base/env.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "dispatcher/service.hpp"

namespace tolvex::dispatcher {
namespace {

using Json = nlohmann::json;

Result<Json> getJson(HttpClient& http, const std::string& url) {
  auto resp = http.send({.url = url, .timeout = std::chrono::seconds(10)});
  if (!resp) return fail(wrap("cannot reach the dispatcher", resp.error()));
  if (resp->status != 200)
    return fail("the dispatcher answered " + url + " with HTTP " + std::to_string(resp->status));
  auto doc = parseJson(resp->body);
  if (!doc) return fail(wrap("the dispatcher sent no JSON at " + url, doc.error()));
  return *doc;
}

std::string cell(const Json& v) {
  if (v.is_string()) return text::escapeControls(v.get<std::string>());
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number()) return std::to_string(v.get<std::int64_t>());
  return "";
}

// Left-aligned columns two spaces apart, widths counted in characters.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& r : rows)
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (widths.size() <= i) widths.push_back(0);
      widths[i] = std::max(widths[i], text::runeCount(r[i]));
    }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i)
      line += i + 1 < r.size() ? text::padRight(r[i], widths[i]) + "  " : r[i];
    while (line.ends_with(' ')) line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace

Status runStatus(const StatusOptions& opts, Env& env) {
  HttpClient& http = env.http ? *env.http : realHttpClient();
  std::string base = opts.dispatcher;
  while (base.ends_with("/")) base.pop_back();
  auto slots = getJson(http, base + "/slots");
  if (!slots) return fail(slots.error());
  auto queue = getJson(http, base + "/queue");
  if (!queue) return fail(queue.error());

  std::vector<std::vector<std::string>> rows = {
      {"SLOT", "STATUS", "REPO", "ISSUE", "ASSIGNED AT", "OPENED PR"}};
  if (slots->is_object() && (*slots)["slots"].is_object()) {
    for (const auto& [name, s] : (*slots)["slots"].items()) {
      bool busy = s.value("status", "") == "busy";
      rows.push_back({text::escapeControls(name), cell(s.value("status", Json())),
                      cell(s.value("assigned_repo", Json())), cell(s.value("assigned_issue", Json())),
                      busy ? cell(s.value("assigned_at", Json())) : "",
                      cell(s.value("opened_pr", Json()))});
    }
  }
  std::string out = table(rows);
  std::size_t waiting = queue->is_array() ? queue->size() : 0;
  out += "\nQUEUE (" + std::to_string(waiting) + " waiting)\n";
  if (waiting > 0) {
    std::vector<std::vector<std::string>> q = {{"#", "REPO", "ISSUE", "USER", "INTENT"}};
    std::size_t n = 0;
    for (const auto& w : *queue) {
      const Json& e = w.is_object() && w.contains("evt") ? w["evt"] : Json::object();
      std::string intent = w.is_object() ? cell(w.value("intent", Json())) : "";
      q.push_back({std::to_string(++n), cell(e.value("repo", Json())), cell(e.value("issue", Json())),
                   cell(e.value("user", Json())), intent});
    }
    out += table(q);
  }
  *env.out << out;
  return {};
}

}  // namespace tolvex::dispatcher
