#include "agent/raw_json.hpp"

#include <gtest/gtest.h>

namespace tolvex::agent {
namespace {

TEST(CompactJsonTest, KeepsSpellingRemovesSpaceEscapesHtml) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {" { \"b\" : 1.0 , \"a\" : [ 1e5 , -0 , true , null ] } \n",
       R"({"b":1.0,"a":[1e5,-0,true,null]})"},
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},  // duplicates stay as written
      {R"("<a href='x'>&</a>")", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\"\xe2\x80\xa8|\xe2\x80\xa9\"", R"("\u2028|\u2029")"},
      {"\"caf\xc3\xa9 \\u00e9 \\n\"", "\"caf\xc3\xa9 \\u00e9 \\n\""},
      {"\"bad \xff byte\"", R"("bad \ufffd byte")"},
      {"\"\xed\xa0\x80\"", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate is not UTF-8
      {"", std::nullopt},
      {"not json", std::nullopt},
      {"{\"a\":1} x", std::nullopt},
      {"{\"a\":1,}", std::nullopt},
      {"[01]", std::nullopt},
      {"\"tab\there\"", std::nullopt},  // raw control character
      {"\"\\x41\"", std::nullopt},
      {"\"unterminated", std::nullopt},
      {"1.", std::nullopt},
      {std::string(2000, '[') + std::string(2000, ']'), std::nullopt},  // too deep
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 60));
    EXPECT_EQ(compactJson(c.in), c.out);
  }
}

TEST(RawMemberTest, FindsTheLastMemberByDecodedName) {
  struct Case {
    std::string object;
    std::string key;
    std::optional<std::string> raw;
  };
  const Case cases[] = {
      {R"({"content": [ 1, {"x":2} ] , "y":3})", "content", R"([ 1, {"x":2} ])"},
      {R"({"a":1,"a":"two"})", "a", R"("two")"},
      {R"({"\u0074ype":"tool"})", "type", R"("tool")"},
      {R"({"a":{"content":1}})", "content", std::nullopt},  // only top-level members
      {R"({"a":1})", "b", std::nullopt},
      {R"([{"a":1}])", "a", std::nullopt},
      {R"({"a":1)", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    auto got = rawMember(c.object, c.key);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.raw);
  }
}

}  // namespace
}  // namespace tolvex::agent
