#pragma once
// JSON writing with the escaping rules tolvex's readers expect (<, >, & as
// \u00XX; keys of maps sorted; records in field order). Reading uses
// nlohmann::json directly in .cpp files.

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/error.hpp"

namespace tolvex {

// Compact encoding, no trailing newline.
std::string toJson(const nlohmann::json& v);
std::string toJson(const nlohmann::ordered_json& v);
// Indented with `indent` per level (two spaces by default), no trailing newline.
std::string toJsonIndent(const nlohmann::json& v, const std::string& indent = "  ");
std::string toJsonIndent(const nlohmann::ordered_json& v, const std::string& indent = "  ");

// Parses text; the error reads like "invalid character 'x' looking for
// beginning of value" where possible.
Result<nlohmann::json> parseJson(const std::string& text);
Result<nlohmann::ordered_json> parseOrderedJson(const std::string& text);

}  // namespace tolvex
