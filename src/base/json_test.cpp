/*
 * Pins down the JSON writer and parser by exact text. The writing tests compare toJson and
 * toJsonIndent output byte for byte, covering key order, escapes, number layout and base64. The
 * parsing tests mostly go the other way round: the input is parsed, written back with toJson and
 * compared, so they also rely on the writer being right. Failures are compared by their whole
 * message, first for parsers that want exactly one value, then for those that stop after the
 * first.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace tolvex {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(ToJson, MapsSortKeysByteWiseAndEscapeKeys) {
  json v = {
      {"b", 1}, {"a", json::array()}, {"B", json::object()}, {"\xc3\xa9", nullptr}, {"<", "&"}};
  // The order follows the first byte of each key before escaping: < is 0x3c, B is 0x42, a is 0x61,
  // b is 0x62 and é starts with 0xc3. Sorting the escaped text would put < after B, since a
  // backslash is 0x5c.
  EXPECT_EQ(toJson(v), R"({"\u003c":"\u0026","B":{},"a":[],"b":1,"é":null})");
}

TEST(ToJson, RecordsKeepFieldOrder) {
  // Only the ordered type keeps insertion order; a plain json object would sort assigned_at to the
  // front.
  ordered_json v;
  v["slot"] = "tolvex-slot-2";
  v["busy"] = true;
  v["issue"] = 42;
  v["assigned_at"] = "0001-01-01T00:00:00Z";
  EXPECT_EQ(
      toJson(v),
      R"({"slot":"tolvex-slot-2","busy":true,"issue":42,"assigned_at":"0001-01-01T00:00:00Z"})");
}

TEST(ToJson, Scalars) {
  struct Case {
    json v;
    std::string want;
  };
  // The two extreme integers need more digits than a double holds, so they show that integers are
  // not written by way of one. 1e21 is the first power of ten in exponent form, and 0.000001 is
  // the smallest still written plainly. The binary rows cover base64 input lengths of three, two,
  // one and zero bytes, hence no padding, one =, two = and an empty string.
  const Case cases[] = {
      {json(nullptr), "null"},
      {json(false), "false"},
      {json(1.0), "1"},  // a double with an integral value has no ".0"
      {json(-5), "-5"},
      {json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {json(1e21), "1e+21"},
      {json(0.000001), "0.000001"},
      {json(std::nan("")), "null"},
      {json("tab\there \xff"), R"("tab\there \ufffd")"},
      {json::binary({1, 2, 3}), R"("AQID")"},
      {json::binary({1, 2}), R"("AQI=")"},
      {json::binary({1}), R"("AQ==")"},
      {json::binary({}), R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(toJson(c.v), c.want);
}

TEST(ToJsonIndent, LikeMarshalIndent) {
  ordered_json v;
  v["name"] = "x";
  v["empty_list"] = ordered_json::array();
  v["empty_map"] = ordered_json::object();
  // In this initializer the braces around the k pair make an object, as a list of key and value
  // pairs does, while the last item calls array() to be an array without doubt.
  v["list"] = {1, {{"k", "<v>"}}, ordered_json::array({2})};
  EXPECT_EQ(toJsonIndent(v),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": \"\\u003cv\\u003e\"\n"
            "    },\n"
            "    [\n"
            "      2\n"
            "    ]\n"
            "  ]\n"
            "}");
  // A tab as indent is repeated once per level, so the 1 inside the nested array gets two.
  EXPECT_EQ(toJsonIndent(json{{"a", {1}}}, "\t"), "{\n\t\"a\": [\n\t\t1\n\t]\n}");
  EXPECT_EQ(toJsonIndent(json("s")), R"("s")");
  EXPECT_EQ(toJsonIndent(json::array()), "[]");
}

TEST(ParseJson, ReadsValues) {
  struct Case {
    std::string in, want;  // want: the value written back compactly
  };
  const Case cases[] = {
      {" {\"a\" : [1, -2, 3.5, 1e2, 1.0, true, null, \"x\\u00e9\\ud83d\\ude00\\/\"]}\r\n",
       R"({"a":[1,-2,3.5,100,1,true,null,"xé😀/"]})"},
      // Integers beyond double precision stay exact; beyond uint64 they become doubles.
      {"[9007199254740993, 18446744073709551615, -9223372036854775808]",
       "[9007199254740993,18446744073709551615,-9223372036854775808]"},
      {"[18446744073709551616, -9223372036854775809, 1e-400]",
       "[18446744073709552000,-9223372036854776000,0]"},
      // The last of repeated keys wins, whatever the types.
      {R"({"a":{"x":1},"b":0,"a":2})", R"({"a":2,"b":0})"},
      {R"({"a":1,"a":{"b":[2]}})", R"({"a":{"b":[2]}})"},
      // Invalid UTF-8 and unpaired surrogates become U+FFFD.
      {"\"a\xff\xe2\x82z\"", "\"a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz\""},
      {R"("\ud800x")", "\"\xef\xbf\xbdx\""},
      {R"("\ud800\u0041")",
       "\"\xef\xbf\xbd"
       "A\""},
      {R"("\udc00\ud800")", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {R"("\u0000\b")", R"("\u0000\b")"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"0", "0"},
      {"-0.5e-3", "-0.0005"},
  };
  for (const auto& c : cases) {
    auto v = parseJson(c.in);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().message();
    EXPECT_EQ(toJson(*v), c.want) << c.in;
  }
  // The kinds are checked directly because the written text cannot tell them apart: 5 and 5.0 both
  // come out as 5.
  auto nums = parseJson("[5, -5, 5.0]");
  ASSERT_TRUE(nums.has_value());
  EXPECT_TRUE((*nums)[0].is_number_integer());
  EXPECT_TRUE((*nums)[1].is_number_integer());
  EXPECT_TRUE((*nums)[2].is_number_float());
  EXPECT_EQ((*nums)[0].get<int>(), 5);

  // Both levels have keys out of sorted order, so a parser that kept order only at the top would
  // fail here.
  auto ordered = parseOrderedJson(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(toJson(*ordered), R"({"z":1,"a":{"y":2,"b":3}})");
}

TEST(ParseJson, SyntaxErrorsReadLikeGo) {
  struct Case {
    std::string in, want;
  };
  // Several rows turn on where the parser stands when it meets the bad byte. In 01 the 0 is
  // already a complete number, so the 1 counts as text after the value. The byte order mark is
  // reported by its first byte alone, 0xef, shown as ï. Input that ends early gives the
  // end-of-input message whatever was being read, but 10001 opening brackets fail on depth before
  // the end is reached.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\x01", R"(invalid character '\x01' looking for beginning of value)"},
      {"\xef\xbb\xbf{}", "invalid character 'ï' looking for beginning of value"},
      {"\x80", R"(invalid character '\u0080' looking for beginning of value)"},
      {R"({"a":1} x)", "invalid character 'x' after top-level value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"1e+}", "invalid character '}' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nUll", "invalid character 'U' in literal null (expecting 'u')"},
      {"fa", "unexpected end of JSON input"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"\"abc", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1e+", "unexpected end of JSON input"},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"[-1e400, 2e400]", "json: cannot unmarshal number -1e400 into Go value of type float64"},
      // Syntax errors anywhere come before a number that does not fit.
      {"[1e400, x]", "invalid character 'x' looking for beginning of value"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto v = parseJson(c.in);
    ASSERT_FALSE(v.has_value()) << c.in << " gave " << toJson(*v);
    EXPECT_EQ(v.error().message(), c.want) << c.in;
  }
  // 10000 levels are allowed.
  auto deep = parseJson(std::string(10000, '[') + std::string(10000, ']'));
  // This is the accepted side of the depth limit; the last row of the table, with one bracket
  // more, is the refused side.
  EXPECT_TRUE(deep.has_value()) << deep.error().message();
}

TEST(ParseFirstJson, IgnoresWhatFollowsTheFirstValue) {
  struct Case {
    std::string in, want;
    bool ok;
  };
  // Blank input gives EOF, while input that ends inside a value gives unexpected EOF. In 12x the
  // number ends at the x, which is then ignored, but a bad byte within the value is still a syntax
  // error.
  const Case cases[] = {
      {R"({"slot":"a"} trailing garbage)", R"({"slot":"a"})", true},
      {"12x", "12", true},
      {"[1]]", "[1]", true},
      {"", "EOF", false},
      {" \n", "EOF", false},
      {R"({"slot")", "unexpected EOF", false},
      {"tr", "unexpected EOF", false},
      {"x", "invalid character 'x' looking for beginning of value", false},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string", false},
  };
  for (const auto& c : cases) {
    auto v = parseFirstJson(c.in);
    ASSERT_EQ(v.has_value(), c.ok) << c.in;
    // The conditional reads either the value or the error, matching the outcome asserted just
    // before.
    EXPECT_EQ(c.ok ? toJson(*v) : v.error().message(), c.want) << c.in;
  }
  // The stray brace after the value would be an error for parseOrderedJson; here it is ignored and
  // the keys keep their order.
  auto ordered = parseFirstOrderedJson(R"({"b":1,"a":2}{)");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(toJson(*ordered), R"({"b":1,"a":2})");
}

}  // namespace
}  // namespace tolvex
