/*
 * Reads the forge's time stamps and writes them out again, keeping the sent text beside the parsed
 * time. Dates for display are cut from that text, so they stay in the sender's offset. A stamp
 * without text is written as null.
 */
#include "forge/json_fields.hpp"

#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/rfc3339.hpp"

namespace tolvex::forge {

void writeStamp(const Stamp& stamp, nlohmann::ordered_json& value) {
  if (stamp.text.empty()) {
    value = nullptr;
  } else {
    value = stamp.text;
  }
}

bool Stamp::zero() const { return text.empty() || time == text::zeroTime(); }

std::string Stamp::shortDate() const { return text.size() >= 10 ? text.substr(0, 10) : text; }

std::string Stamp::longDate() const {
  // Date and time to the minute need 16 characters; shorter text is returned whole. From
  // 2024-03-08T09:05:59+09:00 the first ten characters and the five after the T give "2024-03-08
  // 09:05".
  if (text.size() < 16) return text;
  return text.substr(0, 10) + " " + text.substr(11, 5);
}

Stamp Fields::stamp(std::string_view key) {
  Stamp s;
  const auto* v = member(key);
  // A member that is not there is no error: the stamp gets the zero time and empty text.
  if (!v) {
    s.time = text::zeroTime();
    return s;
  }
  if (!v->is_string()) {
    mismatch(key, *v, "time.Time");
    return s;
  }
  s.text = v->get<std::string>();
  auto t = text::parseRFC3339(s.text);
  if (!t) {
    // The error is kept in the reader until the caller asks for status(). Clearing the text makes
    // the returned stamp count as zero().
    setError(wrap("parsing time " + text::quote(s.text), t.error()));
    s.text.clear();
    return s;
  }
  s.time = *t;
  return s;
}

}  // namespace tolvex::forge
