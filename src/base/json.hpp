#pragma once
// JSON writing with the escaping rules tolvex's readers expect (<, >, & as
// \u00XX; keys of maps sorted; records in field order). Reading uses
// nlohmann::json directly in .cpp files.

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/error.hpp"

namespace tolvex {

// Compact encoding, no trailing newline, as Go's json.Marshal writes it:
// integers as integers, other numbers in shortest form (text::jsonNumber;
// NaN and infinities as null), strings through text::jsonString, binary
// values as base64 strings.
std::string toJson(const nlohmann::json& v);
std::string toJson(const nlohmann::ordered_json& v);
// Indented with `indent` per level (two spaces by default), no trailing newline.
std::string toJsonIndent(const nlohmann::json& v, const std::string& indent = "  ");
std::string toJsonIndent(const nlohmann::ordered_json& v, const std::string& indent = "  ");

// Parses text holding exactly one value (white space around it allowed).
// Errors read as Go's decoder words them: "invalid character 'x' looking for
// beginning of value", "invalid character 'x' after top-level value",
// "unexpected end of JSON input". Invalid UTF-8 and unpaired surrogate
// escapes in strings become U+FFFD; the last of repeated keys wins.
// Integers are kept exact (int64 when negative, else uint64); other numbers
// are doubles.
Result<nlohmann::json> parseJson(const std::string& text);
Result<nlohmann::ordered_json> parseOrderedJson(const std::string& text);
// Reads the first value of text and ignores whatever follows it, like a
// stream decoder: empty or blank text gives "EOF", a value cut short
// "unexpected EOF"; syntax errors inside the value as above.
Result<nlohmann::json> parseFirstJson(const std::string& text);
Result<nlohmann::ordered_json> parseFirstOrderedJson(const std::string& text);

// The kind of a JSON value as decoding errors name it: "string", "number",
// "bool", "array", "object" or "null".
const char* jsonKind(const nlohmann::json& v);
// "json: cannot unmarshal <kind> into <target> of type <type>", the error a
// reply or file member of the wrong kind gives (target e.g. "field run.id").
Error unmarshalTypeError(const nlohmann::json& v, const std::string& target,
                         const std::string& type);

}  // namespace tolvex
