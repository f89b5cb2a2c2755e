#pragma once
// Reading a decoded JSON object into a record, the one way every reply, file
// and event is read: members the record does not declare are ignored, a
// missing or null member reads as the zero value, and a member of another
// kind is a decoding error naming the record and member ("json: cannot
// unmarshal string into field run.id of type int64"). The first error
// sticks: read every member, then check status(). A lenient reader, for
// replies that are only looked into, reads a member of another kind as the
// zero value instead.
// Include only from .cpp files (pulls in nlohmann/json.hpp).

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace tolvex {

class JsonFields {
 public:
  // record names the record in error texts; a value that is neither an
  // object nor null is an error at once.
  JsonFields(const nlohmann::json& value, std::string_view record);
  static JsonFields lenient(const nlohmann::json& value);

  std::string str(std::string_view key);
  // An integer that fits in 64 bits.
  std::int64_t i64(std::string_view key);
  // Any JSON number, its fraction cut off.
  std::int64_t number(std::string_view key);
  bool boolean(std::string_view key);
  // The member when it is an array (or object); nullptr when missing, null
  // or of another kind. want names the expected type in the error.
  const nlohmann::json* array(std::string_view key, std::string_view want = "array");
  const nlohmann::json* object(std::string_view key, std::string_view want = "object");
  // An array member decoded item by item with decodeOne, a callable
  // returning Result<T>; the first failure is the error.
  template <class T, class F>
  std::vector<T> list(std::string_view key, std::string_view record, F decodeOne);
  // Members of nested objects, by their path of keys ({"user", "login"});
  // a missing or null step reads as the zero value.
  using Path = std::initializer_list<std::string_view>;
  std::string strAt(Path path);
  std::int64_t i64At(Path path);
  bool booleanAt(Path path);
  bool has(std::string_view key) const;

  // The first decoding error, if any.
  Status status() const { return error_ ? Status(std::unexpected(*error_)) : Status(); }

 protected:
  // The member, or nullptr when missing, null or after an error.
  const nlohmann::json* member(std::string_view key);
  // The member at path, or nullptr as member() gives it.
  const nlohmann::json* memberAt(Path path);
  void mismatch(std::string_view key, const nlohmann::json& v, std::string_view want);
  void setError(Error e);

 private:
  const nlohmann::json& value_;
  std::string record_;
  bool lenient_ = false;
  std::optional<Error> error_;
};

template <class T, class F>
std::vector<T> JsonFields::list(std::string_view key, std::string_view record, F decodeOne) {
  std::vector<T> out;
  const auto* v = member(key);
  if (!v) return out;
  if (!v->is_array()) {
    mismatch(key, *v, "[]" + std::string(record));
    return out;
  }
  for (const auto& item : *v) {
    auto one = decodeOne(item);
    if (!one) {
      setError(one.error());
      return {};
    }
    out.push_back(std::move(*one));
  }
  return out;
}

// Decodes a JSON array into records with decodeOne; null is an empty list.
template <class T>
Result<std::vector<T>> decodeList(
    const nlohmann::json& value, std::string_view record,
    const std::function<Result<T>(const nlohmann::json&)>& decodeOne) {
  std::vector<T> out;
  if (value.is_null()) return out;
  if (!value.is_array())
    return fail(unmarshalTypeError(value, "value", "[]" + std::string(record)));
  for (const auto& item : value) out.push_back(TRY(decodeOne(item)));
  return out;
}

// Decodes a parsed reply with decode, a callable from the JSON value to a
// Result; any failure, of the parse or of decode, reads "<context>: <reason>"
// ("parsing response: ...", as every client words an unreadable reply).
template <class F>
auto decodeParsed(const Result<nlohmann::json>& parsed, F decode,
                  std::string_view context = "parsing response")
    -> decltype(decode(std::declval<const nlohmann::json&>())) {
  using R = decltype(decode(std::declval<const nlohmann::json&>()));
  R decoded = parsed ? decode(*parsed) : R(std::unexpected(parsed.error()));
  if (!decoded) return failWrap(context, decoded.error());
  return decoded;
}

// The same for a reply body that must hold exactly one JSON value.
template <class F>
auto decodeReply(const std::string& body, F decode) {
  return decodeParsed(parseJson(body), decode);
}

}  // namespace tolvex
