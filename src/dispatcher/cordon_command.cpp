// dispatcher cordon, uncordon and drain: the operator's hold on one slot,
// through the dispatcher's /slots/cordon and /slots/uncordon.

#include <nlohmann/json.hpp>
#include <ostream>

#include "base/duration.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "base/strings.hpp"
#include "base/url_escape.hpp"
#include "dispatcher/service.hpp"
#include "net/http_client.hpp"
#include "net/service_token.hpp"

namespace tolvex::dispatcher {
namespace {

std::string baseUrl(const CordonOptions& opts) { return text::trimBaseUrl(opts.dispatcher); }

// The dispatcher's answer, or why there is none; 401 asks for the token.
Result<nlohmann::json> call(HttpClient& http, HttpRequest req, const std::string& token) {
  // Bounds each request by itself, so a dispatcher that hangs ends a drain with an error instead
  // of stalling its poll loop.
  req.timeout = std::chrono::seconds(10);
  addBearer(req.headers, token);
  auto resp = http.send(req);
  if (!resp) return fail(wrap("cannot reach the dispatcher", resp.error()));
  if (resp->status == 401)
    return fail("the dispatcher asks for a service token: set TOLVEX_SERVICE_TOKEN");
  if (resp->status == 404) return fail("the dispatcher has no such slot");
  if (resp->status != 200)
    return fail("the dispatcher answered HTTP " + std::to_string(resp->status) + ": " +
                text::trimSpace(resp->body));
  return parseJson(resp->body);
}

// Only success matters here: the answer's content is dropped, and TRY passes on whatever error
// call() made of the transport or the status.
Status setCordon(HttpClient& http, const CordonOptions& opts, bool cordon,
                 const std::string& token) {
  nlohmann::ordered_json body = {{"slot", opts.slot}};
  TRY(call(http,
           {.method = "POST",
            .url = baseUrl(opts) + (cordon ? "/slots/cordon" : "/slots/uncordon"),
            .headers = {{"Content-Type", "application/json"}},
            .body = toJson(body)},
           token));
  return {};
}

}  // namespace

Status runCordon(const CordonOptions& opts, bool cordon, Env& env) {
  HttpClient& http = env.http ? *env.http : realHttpClient();
  TRY(setCordon(http, opts, cordon, TRY(readServiceToken("", env)).value));
  *env.out << "slot " << opts.slot << (cordon ? " cordoned" : " uncordoned") << "\n";
  return {};
}

// Cordons the slot, then polls /slots until it is no longer busy. The hold comes first because
// work could otherwise arrive between the look and the hold. No path here lifts it again: after a
// time-out or a failed poll the slot stays cordoned.
Status runDrain(const CordonOptions& opts, Env& env) {
  HttpClient& http = env.http ? *env.http : realHttpClient();
  Clock& clock = env.clock ? *env.clock : systemClock();
  const std::string token = TRY(readServiceToken("", env)).value;
  TRY(setCordon(http, opts, true, token));
  *env.out << "slot " << opts.slot << " cordoned\n";
  // Monotonic, so a change of the wall clock neither shortens nor stretches the wait.
  const auto start = clock.monotonic();
  while (true) {
    auto doc = TRY(call(http, {.url = baseUrl(opts) + "/slots"}, token));
    const nlohmann::json* slots = JsonFields::lenient(doc).object("slots");
    // The cordon already succeeded, so this catches a slot that left the table while being waited
    // for.
    if (!slots || !slots->contains(opts.slot)) return fail("the dispatcher has no such slot");
    auto s = JsonFields::lenient((*slots)[opts.slot]);
    // Any status other than busy ends the wait, not just "free".
    if (s.str("status") != "busy") {
      *env.out << "slot " << opts.slot << " is drained\n";
      return {};
    }
    // A wait of zero or less means no limit. The check follows the status test, so the slot is
    // looked at least once. With a wait of 60 s and a poll of 25 s the looks fall at about 0, 25,
    // 50 and 75 s, and the last one gives up.
    if (opts.wait.count() > 0 && clock.monotonic() - start >= opts.wait)
      return fail("slot " + opts.slot + " is still busy (" + s.str("assigned_repo") + "#" +
                  std::to_string(s.i64("assigned_issue")) + ") after " +
                  text::formatDuration(opts.wait) + "; it stays cordoned");
    clock.sleepFor(opts.poll);
  }
}

}  // namespace tolvex::dispatcher
