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
  if (text.size() < 16) return text;
  return text.substr(0, 10) + " " + text.substr(11, 5);
}

Fields::Fields(const nlohmann::json& value, std::string_view record)
    : value_(value), record_(record) {
  if (!value_.is_object() && !value_.is_null())
    error_ = unmarshalTypeError(value_, "value", record_);
}

bool Fields::has(std::string_view key) const {
  return value_.is_object() && value_.contains(key) && !value_.at(std::string(key)).is_null();
}

const nlohmann::json* Fields::member(std::string_view key) {
  if (error_ || !value_.is_object()) return nullptr;
  auto it = value_.find(key);
  if (it == value_.end() || it->is_null()) return nullptr;
  return &*it;
}

void Fields::mismatch(std::string_view key, const nlohmann::json& v, std::string_view want) {
  if (!error_)
    error_ = unmarshalTypeError(v, "field " + record_ + "." + std::string(key), std::string(want));
}

std::string Fields::str(std::string_view key) {
  const auto* v = member(key);
  if (!v) return "";
  if (!v->is_string()) {
    mismatch(key, *v, "string");
    return "";
  }
  return v->get<std::string>();
}

std::int64_t Fields::i64(std::string_view key) {
  const auto* v = member(key);
  if (!v) return 0;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) {
      mismatch(key, *v, "int64");
      return 0;
    }
    return static_cast<std::int64_t>(u);
  }
  if (!v->is_number_integer()) {
    mismatch(key, *v, "int64");
    return 0;
  }
  return v->get<std::int64_t>();
}

Stamp Fields::stamp(std::string_view key) {
  Stamp s;
  const auto* v = member(key);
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
    if (!error_) error_ = wrap("parsing time " + text::quote(s.text), t.error());
    s.text.clear();
    return s;
  }
  s.time = *t;
  return s;
}

std::string Fields::nestedStr(std::string_view key, std::string_view inner) {
  const auto* v = member(key);
  if (!v) return "";
  if (!v->is_object()) {
    mismatch(key, *v, "object");
    return "";
  }
  Fields sub(*v, record_ + "." + std::string(key));
  std::string out = sub.str(inner);
  if (auto st = sub.status(); !st && !error_) error_ = st.error();
  return out;
}

}  // namespace tolvex::forge
