#pragma once
// What the relay makes of a forge webhook: the signature check, the wakeup
// event it becomes, and which registrations it goes to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/http_client.hpp"

namespace tolvex::relay {

// Checks the HMAC-SHA256 of body under secret against the first signature
// header present: X-Forgejo-Signature, X-Gitea-Signature (hex), then
// X-Hub-Signature-256 ("sha256=" + hex). Constant-time. An empty secret
// verifies nothing: it is an error.
Status verifySignature(std::string_view secret, std::string_view body, const HeaderList& headers);

// Lower-case hex HMAC-SHA256, as the forge sends it.
std::string hmacSha256Hex(std::string_view secret, std::string_view body);

// A wakeup event made from a webhook, with what matching needs.
struct WakeupEvent {
  std::string json;  // compact, keys in the wakeup key table's order
  std::string kind;  // its "event"
  std::string repo;
  std::int64_t issue = 0;
  std::string branch;
  std::int64_t commentId = 0;  // the forge's ID of a created comment; 0 = none
  // What makes two webhooks the same event whatever their delivery IDs: the
  // kind, the repository and the object with its outcome. Empty when the
  // payload names no ID to key on.
  std::string contentKey;
};

// The event a webhook becomes: nullopt for events and actions the relay
// ignores; an error for a body that is not the JSON object the event needs.
// event is X-Forgejo-Event (or X-Gitea-Event), type X-Forgejo-Event-Type.
Result<std::optional<WakeupEvent>> mapWebhook(std::string_view event, std::string_view type,
                                              std::string_view body);

// What a registration was made with, and so what its deliveries carry: ""
// (nothing: made while the relay had no service token), kServiceCredential
// (the service token) or slotCredential(name) (that slot's token). Never a
// token itself: each is computed when a delivery leaves.
inline constexpr std::string_view kServiceCredential = "service";
inline std::string slotCredential(std::string_view slot) { return "slot " + std::string(slot); }
// The slot a credential names, "" for the others.
inline std::string_view credentialSlot(std::string_view credential) {
  return credential.starts_with("slot ") ? credential.substr(5) : std::string_view();
}

struct Registration {
  std::string repo;
  std::int64_t issue = 0;
  std::string branch;
  std::string url;
  // The address that made it; not part of what it is. "" when unknown.
  std::string source;
  std::string credential;  // as above; not part of what it is either
  bool operator==(const Registration& o) const {
    return repo == o.repo && issue == o.issue && branch == o.branch && url == o.url;
  }
};

// Repos equal ignoring case, and the registration is a wildcard (no issue,
// no branch), or names the event's issue, or names its branch.
bool matches(const Registration& r, const WakeupEvent& e);

}  // namespace tolvex::relay
