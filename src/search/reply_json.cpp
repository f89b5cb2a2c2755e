/*
 * Turns parsed JSON replies into typed values or errors. The getters share one lookup that folds
 * an absent key, a null and a parent that is not an object into a null pointer, and each then
 * checks the type itself. Errors name the member and carry the same prefix as a body that fails to
 * parse.
 */
#include "search/reply_json.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace tolvex::search::reply {

using nlohmann::json;

namespace {

// The result points into obj, as do the pointers from getArray and getObject, so obj must outlive
// them and stay unchanged.
const json* member(const json& obj, const std::string& key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

Error typeError(const std::string& member, const char* want) {
  return Error("parsing response: member \"" + member + "\" is not " + want);
}

Result<std::string> getString(const json& obj, const std::string& key) {
  const json* v = member(obj, key);
  if (!v) return std::string();
  if (!v->is_string()) return fail(typeError(key, "a string"));
  return v->get<std::string>();
}

Result<std::int64_t> getInt(const json& obj, const std::string& key) {
  const json* v = member(obj, key);
  if (!v) return std::int64_t{0};
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(typeError(key, "a 64-bit integer"));
    return static_cast<std::int64_t>(u);
  }
  // Truncates toward zero, so 2021.9 gives 2021 and -3.7 gives -3.
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    // The limits lie just inside the int64 range (about 9.22e18), which keeps the cast below
    // defined. The negated form also rejects NaN, for which both comparisons are false.
    if (!(d >= -9.2e18 && d <= 9.2e18)) return fail(typeError(key, "a 64-bit integer"));
    return static_cast<std::int64_t>(d);
  }
  return fail(typeError(key, "a number"));
}

Result<bool> getBool(const json& obj, const std::string& key) {
  const json* v = member(obj, key);
  if (!v) return false;
  if (!v->is_boolean()) return fail(typeError(key, "a boolean"));
  return v->get<bool>();
}

Result<const json*> getArray(const json& obj, const std::string& key) {
  const json* v = member(obj, key);
  if (v && !v->is_array()) return fail(typeError(key, "an array"));
  return v;
}

Result<const json*> getObject(const json& obj, const std::string& key) {
  const json* v = member(obj, key);
  if (v && !v->is_object()) return fail(typeError(key, "an object"));
  return v;
}

Result<json> parseBody(const std::string& body) {
  auto parsed = parseJson(body);
  if (!parsed) return failWrap("parsing response", parsed.error());
  return std::move(*parsed);
}

}  // namespace tolvex::search::reply
