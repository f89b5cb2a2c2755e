// dispatcher broadcast: the local client of the dispatcher's /broadcast.

#include <nlohmann/json.hpp>
#include <ostream>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "dispatcher/service.hpp"
#include "net/http_client.hpp"
#include "net/service_token.hpp"

namespace tolvex::dispatcher {

// Posts to the loopback address only and prints the trimmed answer. The token is read before
// anything is sent, so a failure there leaves the dispatcher untouched.
Status runBroadcast(const BroadcastOptions& opts, Env& env) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["event"] = opts.event;
  body["message"] = opts.message;
  HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(opts.dispatcherPort) + "/broadcast";
  req.headers = {{"Content-Type", "application/json"}};
  addBearer(req.headers, TRY(readServiceToken("", env)).value);
  req.body = toJson(body);
  HttpClient& http = env.http ? *env.http : realHttpClient();
  auto resp = http.send(req);
  // No answer at all is reported apart from an HTTP refusal, which carries a status.
  if (!resp) return failWrap("posting to dispatcher", resp.error());
  std::string text = text::trimSpace(resp->body);
  // Redirects count as failures too; the status stays on the error for the caller to inspect.
  if (resp->status >= 300) {
    return fail(Error("dispatcher returned HTTP " + std::to_string(resp->status) + ": " + text)
                    .setHttpStatus(resp->status));
  }
  *env.out << text << "\n";
  return {};
}

}  // namespace tolvex::dispatcher
