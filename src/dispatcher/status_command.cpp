// dispatcher status: a running dispatcher's slots and queue, for people.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <ostream>

#include "base/display_width.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "dispatcher/service.hpp"
#include "net/http_client.hpp"
#include "net/service_token.hpp"

namespace tolvex::dispatcher {
namespace {

using Json = nlohmann::json;

// Gives each kind of failure its own message: no connection, a 401 that names the variable to set,
// a status other than 200, and a body that does not parse. The status is checked before the body,
// so an error page is reported by its HTTP code and not as bad JSON.
Result<Json> getJson(HttpClient& http, const std::string& url, const std::string& token) {
  HttpRequest req{.url = url, .timeout = std::chrono::seconds(10)};
  addBearer(req.headers, token);
  auto resp = http.send(req);
  if (!resp) return fail(wrap("cannot reach the dispatcher", resp.error()));
  if (resp->status == 401)
    return fail("the dispatcher asks for a service token: set TOLVEX_SERVICE_TOKEN");
  if (resp->status != 200)
    return fail("the dispatcher answered " + url + " with HTTP " + std::to_string(resp->status));
  auto doc = parseJson(resp->body);
  if (!doc) return fail(wrap("the dispatcher sent no JSON at " + url, doc.error()));
  return *doc;
}

// What the dispatcher reports, read leniently: a member it leaves out (a
// free slot has no issue) stays empty.
struct SlotRow {
  // The slot's key in the reply's `slots` object, not a member of its value.
  std::string name;
  std::string status;
  std::string repo;
  std::int64_t issue = 0;
  // Filled for a busy slot alone, since a free one may still carry the zero time, which would read
  // as a real date.
  std::string assignedAt;
  std::int64_t openedPr = 0;
  bool cordoned = false;
  bool joined = false;
  std::string lastRefresh;  // joined slots only
};

struct QueueRow {
  std::string repo;
  std::int64_t issue = 0;
  std::string user;
  std::string intent;
};

struct Status {
  std::vector<SlotRow> slots;
  std::vector<QueueRow> queue;
};

// Read leniently: a member of another kind shows as empty.
Status readStatus(const Json& slots, const Json& queue) {
  static const Json kNone;
  Status st;
  // A reply without a `slots` object gives no rows rather than an error. nlohmann's default object
  // keeps its keys sorted, so the rows come out by slot name.
  if (const Json* table = JsonFields::lenient(slots).object("slots")) {
    for (const auto& [name, s] : table->items()) {
      auto f = JsonFields::lenient(s);
      std::string status = f.str("status");
      // Taken before `lost` overwrites the status: a busy slot that is lost shows as lost but
      // keeps its assignment time.
      bool busy = status == "busy";
      // Out of service until its health check passes again.
      if (f.boolean("lost")) status = "lost";
      st.slots.push_back({name, status, f.str("assigned_repo"), f.i64("assigned_issue"),
                          busy ? f.str("assigned_at") : "", f.i64("opened_pr"),
                          f.boolean("cordoned"), f.boolean("joined"), f.str("last_refresh")});
    }
  }
  // The queue reply is a bare array, unlike the slots reply; anything else counts as an empty
  // queue.
  if (queue.is_array()) {
    for (const auto& w : queue) {
      auto wf = JsonFields::lenient(w);
      const Json* evt = wf.object("evt");
      auto e = JsonFields::lenient(evt ? *evt : kNone);
      // The intent sits beside `evt` in the entry, not inside it.
      st.queue.push_back({e.str("repo"), e.i64("issue"), e.str("user"), wf.str("intent")});
    }
  }
  return st;
}

using nlohmann::ordered_json;

// Empty text and zero numbers are what the dispatcher leaves out: null.
void optional(const std::string& s, ordered_json& v) {
  // Callers pass `o["repo"]` and the like, which has already created the key, so the member is
  // printed as null and not dropped.
  if (s.empty()) {
    v = nullptr;
  } else {
    v = s;
  }
}
void optional(std::int64_t n, ordered_json& v) {
  if (n == 0) {
    v = nullptr;
  } else {
    v = n;
  }
}

// The names --json accepts and the writer of each. runStatus hands this one table to both the
// preparation and the printing, so a field added here reaches both.
const cli::JsonField<Status> kStatusFields[] = {
    {"slots",
     [](const Status& st, ordered_json& v) {
       // Set before the loop so that no slots prints as [] and not as null.
       v = ordered_json::array();
       for (const auto& s : st.slots) {
         ordered_json o = ordered_json::object();
         o["name"] = s.name;
         o["status"] = s.status;
         optional(s.repo, o["repo"]);
         optional(s.issue, o["issue"]);
         optional(s.assignedAt, o["assignedAt"]);
         optional(s.openedPr, o["openedPr"]);
         o["cordoned"] = s.cordoned;
         o["joined"] = s.joined;
         optional(s.lastRefresh, o["lastRefresh"]);
         v.push_back(std::move(o));
       }
     }},
    {"queue",
     [](const Status& st, ordered_json& v) {
       v = ordered_json::array();
       std::int64_t position = 0;
       for (const auto& q : st.queue) {
         ordered_json o = ordered_json::object();
         // Counted from 1 in reply order, like the # column of the table.
         o["position"] = ++position;
         optional(q.repo, o["repo"]);
         optional(q.issue, o["issue"]);
         optional(q.user, o["user"]);
         // Stays a string even when empty, unlike the members above.
         o["intent"] = q.intent;
         v.push_back(std::move(o));
       }
     }},
};

std::string cell(std::string_view s) { return text::sanitizeCell(s); }
// Zero means no issue or pull request, so it leaves the cell blank: 7 gives "7", 0 gives "".
std::string cell(std::int64_t n) { return n == 0 ? "" : std::to_string(n); }

// Left-aligned columns two spaces apart, widths counted in terminal columns.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& r : rows)
    for (std::size_t i = 0; i < r.size(); ++i) {
      // Rows may differ in length; the widths grow by one as a longer row reaches a new column.
      if (widths.size() <= i) widths.push_back(0);
      widths[i] = std::max(widths[i], text::displayWidth(r[i]));
    }
  std::string out;
  for (const auto& r : rows) {
    // The last cell gets no padding, and trailing spaces are cut, so a row whose last cells are
    // blank ends at its last text.
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i)
      line += i + 1 < r.size() ? text::padWidth(r[i], widths[i]) + "  " : r[i];
    while (line.ends_with(' ')) line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace

tolvex::Status runStatus(const StatusOptions& opts, Env& env) {
  // Comes before any request, so a bare --json or an unknown field ends here without a dispatcher
  // being needed.
  auto json = TRY(cli::JsonOutput::prepare<Status>(opts.json, kStatusFields, *env.out));
  if (json.done()) return {};
  HttpClient& http = env.http ? *env.http : realHttpClient();
  std::string base = opts.dispatcher;
  while (base.ends_with("/")) base.pop_back();
  const std::string token = TRY(readServiceToken("", env)).value;
  // Two requests, one after the other: the queue may be slightly newer than the slots. If the
  // first fails, the second is not sent.
  auto slots = TRY(getJson(http, base + "/slots", token));
  auto queue = TRY(getJson(http, base + "/queue", token));
  Status st = readStatus(slots, queue);
  if (json.enabled()) return json.printOne<Status>(st, kStatusFields);

  // The join column only where a slot joined: a fleet of --slot slots reads
  // as it always did.
  const bool anyJoined =
      std::any_of(st.slots.begin(), st.slots.end(), [](const SlotRow& s) { return s.joined; });
  std::vector<std::vector<std::string>> rows = {
      {"SLOT", "STATUS", "REPO", "ISSUE", "ASSIGNED AT", "OPENED PR"}};
  // The header and the rows below must gain this column under the same condition to stay aligned.
  if (anyJoined) rows[0].push_back("JOIN REFRESHED");
  for (const auto& s : st.slots) {
    rows.push_back({cell(s.name), cell(s.status + (s.cordoned ? ", cordoned" : "")), cell(s.repo),
                    cell(s.issue), cell(s.assignedAt), cell(s.openedPr)});
    if (anyJoined) rows.back().push_back(s.joined ? cell(s.lastRefresh) : "");
  }
  std::string out = table(rows);
  // The count is printed even for an empty queue, while the table under it is left out.
  out += "\nQUEUE (" + std::to_string(st.queue.size()) + " waiting)\n";
  if (!st.queue.empty()) {
    std::vector<std::vector<std::string>> q = {{"#", "REPO", "ISSUE", "USER", "INTENT"}};
    std::size_t n = 0;
    for (const auto& e : st.queue)
      q.push_back({std::to_string(++n), cell(e.repo), cell(e.issue), cell(e.user), cell(e.intent)});
    out += table(q);
  }
  *env.out << out;
  return {};
}

}  // namespace tolvex::dispatcher
