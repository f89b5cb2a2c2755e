#pragma once
// Reading members of the search services' JSON replies. A missing or null
// member reads as its zero value; a member of another type is an error
// ("parsing response: ..."), as the reply then is not what was asked for.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/error.hpp"

namespace tolvex::search::reply {

Error typeError(const std::string& member, const char* want);
Result<std::string> getString(const nlohmann::json& obj, const std::string& key);
// Any JSON number; a fraction is cut off.
Result<std::int64_t> getInt(const nlohmann::json& obj, const std::string& key);
Result<bool> getBool(const nlohmann::json& obj, const std::string& key);
// The array member, or nullptr when missing or null.
Result<const nlohmann::json*> getArray(const nlohmann::json& obj, const std::string& key);
// The object member, or nullptr when missing or null.
Result<const nlohmann::json*> getObject(const nlohmann::json& obj, const std::string& key);

// Parses a success body; the error is "parsing response: <reason>".
Result<nlohmann::json> parseBody(const std::string& body);

}  // namespace tolvex::search::reply
