/*
 * Turns wakeup events and registrations into JSON and back, sends registrations to the relay, and
 * finds the host's LAN address. Events are encoded by building an ordered object and writing it as
 * text; decoding parses the text first and then reads the fields. A registration goes from its
 * record through encodeAgentRegistration into the body of relayCall's request. The address search
 * takes its interface list from a function passed in, with systemInterfaces as the default source.
 * Nothing here keeps state between calls.
 */
#include "agent/relay.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>

#include "base/deployment.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "cli/command.hpp"
#include "net/http_client.hpp"
#include "net/service_token.hpp"

namespace tolvex::agent {

// ordered_json keeps insertion order, so the order of these statements is the order of keys in the
// text. A new field of wakeupEvent has to be added both here and in wakeupEventFromJson, or it is
// lost on the way through.
nlohmann::ordered_json wakeupEventToJson(const wakeupEvent& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j[std::string(key::kEvent)] = e.event;
  j[std::string(key::kRepo)] = e.repo;
  if (e.issue != 0) j[std::string(key::kIssue)] = e.issue;
  auto optional = [&](std::string_view k, const std::string& v) {
    if (!v.empty()) j[std::string(k)] = v;
  };
  optional(key::kTitle, e.title);
  optional(key::kUser, e.user);
  optional(key::kComment, e.comment);
  optional(key::kBranch, e.branch);
  optional(key::kStatus, e.status);
  optional(key::kMatrixRoomId, e.matrixRoomId);
  if (e.matrixSource) j[std::string(key::kMatrixSource)] = true;
  if (e.commentId != 0) j[std::string(key::kCommentId)] = e.commentId;
  return j;
}

std::string encodeWakeupEvent(const wakeupEvent& e) { return toJson(wakeupEventToJson(e)); }

Result<wakeupEvent> wakeupEventFromJson(const nlohmann::json& v) {
  // A top-level null decodes to the zero event, as a JSON decoder into a
  // record does; anything else that is not an object is not an event.
  JsonFields f(v, "wakeupEvent");
  wakeupEvent e;
  struct StringField {
    std::string_view key;
    std::string wakeupEvent::*member;
  };
  // Pairs each key with a pointer to the member it fills, so one loop reads all the string fields.
  // The integer and boolean fields are read separately below.
  static constexpr StringField kStrings[] = {
      {key::kEvent, &wakeupEvent::event},     {key::kRepo, &wakeupEvent::repo},
      {key::kTitle, &wakeupEvent::title},     {key::kUser, &wakeupEvent::user},
      {key::kComment, &wakeupEvent::comment}, {key::kBranch, &wakeupEvent::branch},
      {key::kStatus, &wakeupEvent::status},   {key::kMatrixRoomId, &wakeupEvent::matrixRoomId},
  };
  for (const auto& s : kStrings) e.*s.member = f.str(s.key);
  e.issue = f.i64(key::kIssue);
  e.matrixSource = f.boolean(key::kMatrixSource);
  e.commentId = f.i64(key::kCommentId);
  // The reads above hand back plain values without reporting failure. This check turns a bad field
  // into an error, so it must stay after the last read and before e is returned.
  TRY(f.status());
  return e;
}

Result<wakeupEvent> decodeWakeupEvent(std::string_view text) {
  auto parsed = TRY(parseJson(std::string(text)));
  return wakeupEventFromJson(parsed);
}

bool saysRepeat(std::string_view replyBody) {
  // The last argument turns exceptions off: a body that is not JSON parses to a discarded value,
  // for which is_object() is false, and the answer is simply no repeat.
  auto v = nlohmann::json::parse(replyBody, nullptr, false);
  return v.is_object() && v.value("repeat", false) == true;
}

// An issue of 7 with no branch or slot gives the keys repo, issue and url, in that order.
std::string encodeAgentRegistration(const agentRegistration& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["repo"] = r.repo;
  if (r.issue != 0) j["issue"] = r.issue;
  if (!r.branch.empty()) j["branch"] = r.branch;
  j["url"] = r.url;
  if (!r.slot.empty()) j["slot"] = r.slot;
  return toJson(j);
}

Status relayCall(HttpClient& http, const std::string& method, const RelayEndpoint& relay,
                 const agentRegistration& reg, std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.method = method;
  req.url = relay.registerUrl;
  req.headers = {{"Content-Type", "application/json"}};
  addBearer(req.headers, relay.credential);
  req.body = encodeAgentRegistration(reg);
  req.timeout = timeout;
  auto resp = TRY(http.send(req));
  // A redirect status that reaches this point, such as 302, counts as a failure.
  if (resp.status < 300) return {};
  Error e("relay returned HTTP " + std::to_string(resp.status) + ": " + resp.body);
  // The code is also stored as a number so that callers need not pick it out of the message.
  e.setHttpStatus(resp.status);
  return fail(std::move(e));
}

// getifaddrs lists one entry per address, so an interface with an IPv4 and an IPv6 address appears
// at least twice. Entries with the same name are merged into one NetInterface, found by a linear
// search over the ones collected so far.
Result<std::vector<NetInterface>> systemInterfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) {
    return fail(std::string("route ip+net: ") + std::strerror(errno));
  }
  // Frees the whole list on every way out, so nothing in the result may point into it; names and
  // address bytes are copied.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(head, freeifaddrs);
  std::vector<NetInterface> out;
  for (ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // Looked up afresh for each entry, because push_back may move the elements of out and leave an
    // older pointer dangling.
    NetInterface* iface = nullptr;
    for (auto& i : out) {
      if (i.name == a->ifa_name) iface = &i;
    }
    if (iface == nullptr) {
      out.push_back(NetInterface{});
      iface = &out.back();
      iface->name = a->ifa_name;
    }
    iface->up = iface->up || (a->ifa_flags & IFF_UP) != 0;
    iface->loopback = iface->loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
    NetAddress addr;
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
      addr.ip.assign(b, b + 4);
    } else if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
      addr.ip.assign(b, b + 16);
    } else {
      continue;  // link-layer entries only mark the interface's existence
    }
    iface->addresses.push_back(std::move(addr));
  }
  return out;
}

namespace {

// The IPv4 form of ip (4 bytes, or 16 bytes in IPv4-mapped form); empty for
// any other address.
std::vector<std::uint8_t> toIPv4(const std::vector<std::uint8_t>& ip) {
  if (ip.size() == 4) return ip;
  if (ip.size() != 16) return {};
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return {};
  }
  if (ip[10] != 0xff || ip[11] != 0xff) return {};
  return {ip.begin() + 12, ip.end()};
}

bool isLoopback(const std::vector<std::uint8_t>& ip) {
  auto v4 = toIPv4(ip);
  if (!v4.empty()) return v4[0] == 127;
  if (ip.size() != 16) return false;
  for (int i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

}  // namespace

// The first match wins, in the order the lister gives, with no preference between private and
// public addresses. On a host with several networks the result therefore depends on interface
// order.
Result<std::string> lanIP(const InterfaceLister& lister) {
  auto ifaces = TRY(lister());
  for (const auto& iface : ifaces) {
    if (!iface.up || iface.loopback || iface.addressesFailed) continue;
    for (const auto& addr : iface.addresses) {
      if (addr.ip.empty() || isLoopback(addr.ip)) continue;
      auto v4 = toIPv4(addr.ip);
      // A plain IPv6 address has no IPv4 form and is passed over, so a host with IPv6 only ends in
      // the error below.
      if (v4.empty()) continue;
      return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) +
             "." + std::to_string(v4[3]);
    }
  }
  return fail("no non-loopback IPv4 address found");
}

Result<std::string> lanIP() { return lanIP(systemInterfaces); }

void addRelayFlags(cli::Command& cmd, RelayFlags& flags) {
  auto& f = cmd.flags();
  f.addString(&flags.relay, "relay", deployment::kRelayUrl, "Relay base URL");
  f.addString(&flags.repo, "repo", deployment::kDefaultRepo, "repo in owner/name form");
  f.addInt64(&flags.issue, "issue", 0,
             "issue or PR number to watch (mutually exclusive with --branch/--all)");
  f.addString(&flags.branch, "branch", "",
              "branch to watch for CI events (mutually exclusive with --issue/--all)");
  f.addBool(&flags.all, "all", false,
            "wildcard: receive all repo events regardless of branch or issue");
  f.addString(&flags.url, "url", "",
              "wakeup URL the relay should POST to (default: auto-detected LAN IP)");
}

}  // namespace tolvex::agent
