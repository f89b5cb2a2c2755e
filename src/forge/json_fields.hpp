#pragma once
// Reading forge replies into records the way the commands rely on: keys a
// record does not declare are ignored, missing or null keys leave the zero
// value, and a value of the wrong kind is a decoding error.
// Include only from .cpp files (pulls in nlohmann/json.hpp).

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "forge/stamp.hpp"

namespace tolvex::forge {

class Fields {
 public:
  // record names the record in error texts.
  Fields(const nlohmann::json& value, std::string_view record);

  std::string str(std::string_view key);
  std::int64_t i64(std::string_view key);
  Stamp stamp(std::string_view key);
  // A nested object's string member ("user"."login"); missing parts are empty.
  std::string nestedStr(std::string_view key, std::string_view inner);
  bool has(std::string_view key) const;

  // The first decoding error, if any.
  Status status() const { return error_ ? Status(std::unexpected(*error_)) : Status(); }

 private:
  const nlohmann::json* member(std::string_view key);
  void mismatch(std::string_view key, const nlohmann::json& v, std::string_view want);
  const nlohmann::json& value_;
  std::string record_;
  std::optional<Error> error_;
};

// Decodes a JSON array into records with decodeOne; null is an empty list.
template <class T>
Result<std::vector<T>> decodeList(
    const nlohmann::json& value, std::string_view record,
    const std::function<Result<T>(const nlohmann::json&)>& decodeOne) {
  std::vector<T> out;
  if (value.is_null()) return out;
  if (!value.is_array())
    return fail("json: cannot unmarshal " + std::string(value.type_name()) +
                " into value of type []" + std::string(record));
  for (const auto& item : value) {
    auto one = TRY(decodeOne(item));
    out.push_back(std::move(one));
  }
  return out;
}

}  // namespace tolvex::forge
