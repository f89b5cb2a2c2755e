// agent done and agent opened-pr.

#include "agent/done_command.hpp"

#include <nlohmann/json.hpp>
#include <ostream>

#include "agent/commands.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/numbers.hpp"
#include "base/quote.hpp"
#include "net/http_client.hpp"
#include "net/service_token.hpp"
#include "slot/identity.hpp"

namespace tolvex::agent {

namespace {

const char* kDoneLong =
    "Marks this slot as free in the dispatcher, making it available for the next\n"
    "assignment. Auto-detects the slot name from the current worktree path.\n"
    "\n"
    "Call this when the agent has finished its assigned work:\n"
    "\n"
    "  tolvex agent done\n"
    "  tolvex agent done --dispatcher-url http://127.0.0.1:18081\n"
    "\n"
    "When the dispatcher asks for a service token, it is read from $TOLVEX_SERVICE_TOKEN.";

const char* kOpenedPrLong =
    "Records the PR number that this slot opened, so that follow-up /claude\n"
    "comments on that PR are routed back to this slot rather than an arbitrary\n"
    "free slot. Call this immediately after tea pr create or tolvex pr create.\n"
    "\n"
    "  tolvex agent opened-pr 180\n"
    "  tolvex agent opened-pr 180 --dispatcher-url http://127.0.0.1:18081\n"
    "\n"
    "When the dispatcher asks for a service token, it is read from $TOLVEX_SERVICE_TOKEN.";

// An explicit --slot wins, and the worktree is then not looked at.
Result<std::string> slotName(const DoneOptions& options, const Env& env) {
  if (!options.slot.empty()) return options.slot;
  auto info = slot::currentSlotInfo(env);
  if (!info) return failWrap("--slot not set and could not auto-detect from path", info.error());
  return info->name;
}

// Fails only when no answer came; callers check the status themselves. No time-out is set here, so
// the request's default applies.
Result<HttpResponse> postJson(HttpClient& http, const std::string& url, std::string body,
                              const std::string& serviceToken) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  addBearer(req.headers, serviceToken);
  req.body = std::move(body);
  return http.send(req);
}

// The status is also stored in the error, so a caller can test it without parsing the text.
Error statusError(const HttpResponse& resp) {
  return Error("HTTP " + std::to_string(resp.status) + ": " + resp.body).setHttpStatus(resp.status);
}

// The flags keep pointers into options, which must therefore live as long as the command.
void addFlags(cli::Command& cmd, DoneOptions& options) {
  cmd.flags().addString(&options.slot, "slot", "",
                        "slot name (default: auto-detected from worktree path)");
  cmd.flags().addString(&options.dispatcherUrl, "dispatcher-url", kDefaultDispatcherUrl,
                        "dispatcher base URL");
}

bool isDigitOf(char c, int base) {
  int v;
  if (c >= '0' && c <= '9')
    v = c - '0';
  else if (c >= 'a' && c <= 'z')
    v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'Z')
    v = c - 'A' + 10;
  else
    return false;
  // Letters count from 10 in either case, so 'f' is 15: a digit in base 16 but not in base 8 or
  // 10.
  return v < base;
}

}  // namespace

// Collects the longest run at the start that looks like an integer and lets the parser decide on
// it. Leading blanks are skipped, and whatever follows the run is ignored: "12 34" gives the token
// "12".
std::optional<std::int64_t> scanIntLiteral(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) i++;
  std::string token;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) token += s[i++];
  int base = 10;
  if (i < s.size() && s[i] == '0') {
    token += s[i++];
    // A leading zero alone means octal, so "0189" stops at the 8 and gives the token "01".
    base = 8;
    if (i < s.size() && std::string_view("bBoOxX").find(s[i]) != std::string_view::npos) {
      char p = s[i];
      base = (p == 'b' || p == 'B') ? 2 : (p == 'o' || p == 'O') ? 8 : 16;
      // The prefix stays in the token because the parser is not told the base and has to find it
      // again from the text.
      token += s[i++];
    }
  }
  while (i < s.size() && (isDigitOf(s[i], base) || s[i] == '_')) token += s[i++];
  // An empty token, a lone sign or a prefix without digits gets this far too; a token the parser
  // refuses becomes nullopt.
  auto v = text::parseIntAnyBase(token);
  if (!v) return std::nullopt;
  return *v;
}

Status notifyDispatcherDone(HttpClient& http, const std::string& baseUrl, const std::string& slot,
                            const std::string& serviceToken) {
  nlohmann::ordered_json body;
  body["slot"] = slot;
  auto resp = TRY(postJson(http, baseUrl + "/slot/free", toJson(body), serviceToken));
  if (resp.status >= 300) return fail(statusError(resp));
  return {};
}

// Slot and credential are settled before the request, so if either fails the dispatcher is not
// contacted. The success line is printed only after the dispatcher has accepted.
Status runDone(const DoneOptions& options, Env& env) {
  auto slot = TRY(slotName(options, env));
  const std::string token = TRY(readSlotCredential(env));
  if (auto st = notifyDispatcherDone(*env.http, options.dispatcherUrl, slot, token); !st)
    return failWrap("notifying dispatcher", st.error());
  *env.out << "slot " << slot << " marked free\n";
  return {};
}

Status runOpenedPr(const DoneOptions& options, const std::string& prArg, Env& env) {
  auto slot = TRY(slotName(options, env));
  auto pr = scanIntLiteral(prArg);
  // The scan accepts a sign and zero, so "-5" and "0" are turned away here, before anything is
  // sent.
  if (!pr || *pr <= 0) return fail("pr must be a positive integer, got " + text::quote(prArg));

  nlohmann::ordered_json body;
  body["pr"] = *pr;
  body["slot"] = slot;
  const std::string token = TRY(readSlotCredential(env));
  auto resp = postJson(*env.http, options.dispatcherUrl + "/slot/opened-pr", toJson(body), token);
  if (!resp) return failWrap("notifying dispatcher", resp.error());
  // An answer with an error status is returned as it is; only a failed request gets the "notifying
  // dispatcher" prefix. runDone() puts it on both.
  if (resp->status >= 300) return fail(statusError(*resp));
  *env.out << "slot " << slot << " recorded opened PR #" << *pr << "\n";
  return {};
}

std::unique_ptr<cli::Command> makeDoneCommand(Env& env) {
  auto cmd = std::make_unique<cli::Command>(
      "done", "Signal the dispatcher that this slot has finished its assigned work");
  cmd->longHelp = kDoneLong;
  cmd->args = cli::anyArgs();
  // Shared with the run callback, which keeps the options alive after this function returns:
  // parsing writes to them through the flags, and the callback reads them later. env is captured
  // by reference and must outlive the command.
  auto options = std::make_shared<DoneOptions>();
  addFlags(*cmd, *options);
  cmd->run = [&env, options](cli::Command&, const cli::Args&) { return runDone(*options, env); };
  return cmd;
}

std::unique_ptr<cli::Command> makeOpenedPrCommand(Env& env) {
  auto cmd = std::make_unique<cli::Command>("opened-pr <pr>",
                                            "Tell the dispatcher which PR this slot just opened");
  cmd->longHelp = kOpenedPrLong;
  // Exactly one argument is required, which is what makes args[0] below valid.
  cmd->args = cli::exactArgs(1);
  auto options = std::make_shared<DoneOptions>();
  addFlags(*cmd, *options);
  cmd->run = [&env, options](cli::Command&, const cli::Args& args) {
    return runOpenedPr(*options, args[0], env);
  };
  return cmd;
}

}  // namespace tolvex::agent
