#pragma once
// Wakeup events and relay registration: the keys and kinds every producer and
// consumer of a wakeup event shares, the dispatcher's decoded form of an
// event, the registration record sent to the relay's /register, and the
// six relay flags shared by `agent wakeup`, `agent register` and
// `agent deregister`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvex {
struct Env;
class HttpClient;
namespace cli {
class Command;
}
}  // namespace tolvex

namespace tolvex::agent {

// Keys of a wakeup event object.
namespace key {
inline constexpr std::string_view kEvent = "event";
inline constexpr std::string_view kRepo = "repo";
inline constexpr std::string_view kIssue = "issue";
inline constexpr std::string_view kTitle = "title";
inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kComment = "comment";
inline constexpr std::string_view kBranch = "branch";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kWorkflow = "workflow";
inline constexpr std::string_view kRunUrl = "run_url";
inline constexpr std::string_view kMatrixRoomId = "matrix_room_id";
inline constexpr std::string_view kMatrixSource = "matrix_source";
inline constexpr std::string_view kIntent = "intent";
inline constexpr std::string_view kDispatcherUrl = "dispatcher_url";
inline constexpr std::string_view kForgejoToken = "forgejo_token";
inline constexpr std::string_view kMatrixBotToken = "matrix_bot_token";
inline constexpr std::string_view kMessage = "message";
inline constexpr std::string_view kSlotName = "slot_name";
// The forge's own ID of the comment a request came from, and the ID of one
// hand-off of a request to a slot: what receivers drop repeats by.
inline constexpr std::string_view kCommentId = "comment_id";
inline constexpr std::string_view kDispatchId = "dispatch_id";
}  // namespace key

// Values of the `event` key.
namespace kind {
inline constexpr std::string_view kIssueComment = "issue_comment";
inline constexpr std::string_view kActionRun = "action_run";
inline constexpr std::string_view kPullRequestClosed = "pull_request_closed";
inline constexpr std::string_view kMatrixMessage = "matrix_message";
inline constexpr std::string_view kDispatch = "dispatch";
inline constexpr std::string_view kStop = "stop";
inline constexpr std::string_view kBroadcast = "broadcast";
}  // namespace kind

// The dispatcher's decoded form of a wakeup event (also what its state file
// keeps for a queued request). Keys outside these fields are dropped.
struct wakeupEvent {
  std::string event;
  std::string repo;
  std::int64_t issue = 0;
  std::string title;
  std::string user;
  std::string comment;
  std::string branch;
  std::string status;
  std::string matrixRoomId;
  bool matrixSource = false;
  std::int64_t commentId = 0;  // 0: not from a forge comment, or from a relay that sends none

  bool operator==(const wakeupEvent&) const = default;
};

// JSON object in field order; `event` and `repo` always present, the others
// left out when zero, empty or false.
nlohmann::ordered_json wakeupEventToJson(const wakeupEvent& e);
// Compact text of wakeupEventToJson (with <, >, & escaped).
std::string encodeWakeupEvent(const wakeupEvent& e);
// Decodes an object: unknown keys are ignored, a null value leaves the field
// unset, a value of the wrong type (or an issue that is not an integer in
// 64-bit range) is an error, as is anything that is not an object.
Result<wakeupEvent> wakeupEventFromJson(const nlohmann::json& v);
// Parses text and decodes its first JSON value; trailing non-space text is
// an error.
Result<wakeupEvent> decodeWakeupEvent(std::string_view text);

// What a listener answers (200) to an event it had already written, and
// the test of an answer for it: a sender learns that the event arrived
// before, not now.
inline constexpr const char* kRepeatReply = "{\"repeat\":true}\n";
bool saysRepeat(std::string_view replyBody);

// Body of every request to the relay's /register.
struct agentRegistration {
  std::string repo;
  std::int64_t issue = 0;  // 0 = none
  std::string branch;      // "" = none
  std::string url;         // the wakeup URL the relay posts to
  // The slot the registration is for, sent with a slot token: the relay
  // accepts the token of exactly this slot and delivers with it.
  std::string slot;

  bool operator==(const agentRegistration&) const = default;
};

// Compact JSON {repo, issue?, branch?, url, slot?}: `issue` left out when 0,
// `branch` and `slot` when empty. Neither issue nor branch is the wildcard
// registration.
std::string encodeAgentRegistration(const agentRegistration& r);

// Where registrations go.
struct RelayEndpoint {
  std::string registerUrl;  // the relay base URL followed directly by "/register"
  std::string credential;   // sent as a bearer credential; "" = none
};

// Sends one registration to the relay with `method` "POST" (add) or
// "DELETE" (remove). Any status below 300 is success; otherwise "relay
// returned HTTP %d: %s" with the body as sent (httpStatus() carries the
// code). A transport failure is returned unchanged. Stateless and safe to
// call from any thread. timeout bounds the whole request (0 = none), for a
// deregistration at exit.
Status relayCall(HttpClient& http, const std::string& method, const RelayEndpoint& relay,
                 const agentRegistration& reg,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// One network interface as the operating system reports it.
struct NetAddress {
  // 4 bytes (IPv4) or 16 bytes (IPv6) of an address that carries an IP;
  // empty for other address kinds (link-layer and the like), which are skipped.
  std::vector<std::uint8_t> ip;
};
struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // Listing this interface's addresses failed: the interface is skipped.
  bool addressesFailed = false;
  std::vector<NetAddress> addresses;  // in the order reported
};
using InterfaceLister = std::function<Result<std::vector<NetInterface>>()>;

// The host's interfaces in the order the system reports them (getifaddrs,
// grouped by interface name in order of first appearance).
Result<std::vector<NetInterface>> systemInterfaces();

// The first non-loopback IPv4 address (an IPv4-mapped IPv6 address counts as
// its IPv4 form) on an interface that is up and not loopback, in
// dotted-decimal form; "no non-loopback IPv4 address found" when there is
// none. A failure to list interfaces is returned unchanged.
Result<std::string> lanIP(const InterfaceLister& lister);
Result<std::string> lanIP();  // over systemInterfaces()

// The six relay flags, with their exact names, defaults and help texts.
struct RelayFlags {
  std::string relay;
  std::string repo;
  std::int64_t issue = 0;
  std::string branch;
  bool all = false;  // used by `agent wakeup` only
  std::string url;

  // relay + "/register", unnormalised.
  std::string registerUrl() const { return relay + "/register"; }
};
// Declares --relay, --repo, --issue, --branch, --all and --url on cmd's local
// flags, bound to the fields of flags (which must outlive cmd's execution).
void addRelayFlags(cli::Command& cmd, RelayFlags& flags);

// The behaviour of `agent register` / `agent deregister`: validates the
// selection and URL, calls the relay and prints the one-line confirmation to
// env.out.
Status runRegister(const RelayFlags& flags, Env& env);
Status runDeregister(const RelayFlags& flags, Env& env);

}  // namespace tolvex::agent
