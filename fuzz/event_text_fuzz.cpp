// Wakeup event bodies (any bytes a sender posts) through the texts the
// listener derives from them: the event text and stream-json message handed
// to the session, the /pending array and the chat-message event.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/dispatch_router.hpp"
#include "agent/listener.hpp"
#include "check.hpp"

namespace {

using namespace tolvex::agent;

std::vector<std::string> splitAtNul(std::string_view in) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto nul = in.find('\0', start);
    parts.emplace_back(in.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) return parts;
    start = nul + 1;
  }
}

void checkEventText(std::string_view body) {
  std::string text = formatEventText(body);
  FUZZ_CHECK(text.rfind("[", 0) == 0);

  std::string msg = formatStreamJSONMessage(body);
  // One line the session reads as one stream-json user message.
  FUZZ_CHECK(!msg.empty() && msg.back() == '\n');
  FUZZ_CHECK(msg.find('\n') == msg.size() - 1);
  fuzz::checkWrittenJson(std::string_view(msg).substr(0, msg.size() - 1));
  auto v = fuzz::parse(msg);
  FUZZ_CHECK(v["type"] == "user" && v["message"]["role"] == "user");
  FUZZ_CHECK(v["message"]["content"].is_string());
  if (fuzz::validUtf8(text)) FUZZ_CHECK(v["message"]["content"] == text);
}

void checkPending(const std::vector<std::string>& bodies) {
  std::string out = encodePending(bodies);
  FUZZ_CHECK(!out.empty() && out.back() == '\n');
  fuzz::checkWrittenJson(std::string_view(out).substr(0, out.size() - 1));
  auto v = fuzz::parse(out);
  if (v.is_discarded()) {  // a body the strict parser refuses, passed on as sent
    v = fuzz::parse(fuzz::forStrictParser(out));
    FUZZ_CHECK(v.is_array() && v.size() == bodies.size());
    return;
  }
  FUZZ_CHECK(v.is_array() && v.size() == bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    auto body = fuzz::parse(bodies[i]);
    // A JSON body is embedded as itself, any other as the string of its bytes
    // (also JSON nested too deep to be taken as such).
    if (!body.is_discarded()) {
      FUZZ_CHECK(v[i] == body || v[i] == bodies[i]);
    } else if (fuzz::validUtf8(bodies[i])) {
      FUZZ_CHECK(v[i] == bodies[i]);
    }
  }
}

void checkChatEvent(const std::vector<std::string>& parts) {
  const std::string& room = parts[0];
  const std::string& sender = parts.size() > 1 ? parts[1] : room;
  const std::string& body = parts.back();
  std::string ev = chatMessageEvent(room, sender, body);
  fuzz::checkWrittenJson(ev);
  auto v = fuzz::parseOrdered(ev);
  std::vector<std::string> keys;
  for (auto& [k, _] : v.items()) keys.push_back(k);
  FUZZ_CHECK((keys == std::vector<std::string>{"comment", "event", "matrix_room_id",
                                               "matrix_source", "user"}));
  FUZZ_CHECK(v["event"] == "matrix_message" && v["matrix_source"] == true);
  if (fuzz::validUtf8(body)) FUZZ_CHECK(v["comment"] == body);
  if (fuzz::validUtf8(room)) FUZZ_CHECK(v["matrix_room_id"] == room);
  if (fuzz::validUtf8(sender)) FUZZ_CHECK(v["user"] == sender);
  // The event the listener builds reads back through the same formatting.
  checkEventText(ev);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkEventText(in);
  auto parts = splitAtNul(in);
  checkPending(parts);
  checkChatEvent(parts);
  return 0;
}
