/*
 * Table-driven tests for the raw JSON text functions, which work on the spelling of a text rather
 * than on a decoded tree. Most tests walk a list of inputs and compare an optional result, where
 * std::nullopt stands for refused text. Several feed one input to more than one function, because
 * compactJson, stripJsonSpace and objectMembers have to agree on what counts as JSON even though
 * their outputs differ. Member values come back undecoded, so the tests pass them on to
 * decodeJsonString when the text itself matters.
 */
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
    // The cut keeps the 4000-character nesting case from filling the failure output.
    SCOPED_TRACE(c.in.substr(0, 60));
    EXPECT_EQ(compactJson(c.in), c.out);
  }
}

TEST(StripJsonSpaceTest, RemovesOnlyWhiteSpaceBetweenTokens) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Unlike compactJson, this function leaves string contents byte for byte, invalid UTF-8
  // included. Two values separated by a newline are refused, so the text must hold exactly one.
  const Case cases[] = {
      {"{\n  \"event\" : \"dispatch\",\n\t\"n\" : [ 1.50 , -0 ]\r\n}\n",
       R"({"event":"dispatch","n":[1.50,-0]})"},
      {R"({"s":"  spaced  \n escaped "})", R"({"s":"  spaced  \n escaped "})"},
      // What compactJson rewrites is kept as it is.
      {R"({"html":"<b>&</b>","e":"\u003c"})", R"({"html":"<b>&</b>","e":"\u003c"})"},
      {"[\"\xe2\x80\xa8\",\"bad \xff byte\",\"\\ud800\"]",
       "[\"\xe2\x80\xa8\",\"bad \xff byte\",\"\\ud800\"]"},
      {"{\"a\":1}\n{\"b\":2}", std::nullopt},
      {"{\"a\":\n1,}", std::nullopt},
      {"plain text", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(stripJsonSpace(c.in), c.out);
    // Only acceptance is compared here, since the two outputs differ by design for strings holding
    // HTML characters or bad bytes.
    EXPECT_EQ(compactJson(c.in).has_value(), c.out.has_value());
  }
}

TEST(LeadingJsonValueEndTest, EndsAfterTheFirstValue) {
  struct Case {
    std::string in;
    std::optional<std::size_t> end;
  };
  // The end is an offset from the start of the input, leading space included: in " [1, 2] tail"
  // one space plus six characters give 7. Text after the value is no error here, so "2024-01-01"
  // ends at 4, where the number 2024 stops. A broken first value still gives nothing.
  const Case cases[] = {
      {"{\"a\":1}\n{\"event\":\"dispatch\"}", 7},
      {" [1, 2] tail", 7},
      {"{\"a\":1}", 7},
      {"2024-01-01", 4},
      {"{\"a\":1,}", std::nullopt},
      {"plain", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(leadingJsonValueEnd(c.in), c.end);
  }
}

// Whatever compactJson takes as JSON, the member reader reads: the values
// another decoder may refuse (lone surrogates, numbers beyond a double) do
// not cost an event its kind.
TEST(ObjectMembersTest, ReadsEveryObjectCompactJsonAccepts) {
  struct Case {
    const char* name;
    std::string value;
    bool json;
  };
  // The object built around each value counts as one level of nesting. 999 arrays plus that object
  // make 1000 levels and pass; 1000 arrays make 1001 and are refused.
  const Case cases[] = {
      {"lone high surrogate", R"("a\ud800b")", true},
      {"lone low surrogate", R"("\udc00")", true},
      {"high surrogate then a letter", R"("\ud800\u0041")", true},
      {"number beyond a double", "1e999", true},
      {"negative number beyond a double", "-1e999", true},
      {"number below a double", "1e-999", true},
      {"negative zero", "-0", true},
      {"integer beyond 64 bits", "123456789012345678901234567890", true},
      {"integer beyond a double", "1" + std::string(400, '0'), true},
      {"nesting at the limit", std::string(999, '[') + std::string(999, ']'), true},
      {"nesting past the limit", std::string(1000, '[') + std::string(1000, ']'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = R"({"event":"dispatch","x":)" + c.value + "}";
    EXPECT_EQ(compactJson(body).has_value(), c.json);
    auto members = objectMembers(body);
    // Both functions must give the same verdict. The assertion also guards the dereferences below,
    // which need a value whenever c.json is true.
    ASSERT_EQ(members.has_value(), c.json);
    if (!c.json) continue;
    EXPECT_EQ(decodeJsonString(members->at("event")), "dispatch");
    // The value is compared as spelled: 1e999 must come back as those characters, never having
    // passed through a double.
    EXPECT_EQ(members->at("x"), c.value);
  }
}

// JSON has a string escape it for every control character; a raw one makes
// the text invalid to every reader here, in a value or a member name, while
// its escape stays valid and is kept as written.
TEST(RawJsonTest, RawControlCharactersInStringsAreInvalid) {
  for (int c = 0; c < 0x20; ++c) {
    SCOPED_TRACE(c);
    // Building the string from a count and a character keeps the NUL of the first round, which a C
    // string literal would end at.
    std::string raw(1, static_cast<char>(c));
    for (const std::string& text :
         {R"({"event":"a)" + raw + R"(b"})", R"({"a)" + raw + R"(":1})"}) {
      EXPECT_FALSE(compactJson(text));
      EXPECT_FALSE(stripJsonSpace(text));
      EXPECT_FALSE(objectMembers(text));
      // In the second text the bad byte sits in a name that was not asked for, and the text must
      // still be refused: the filter limits what is returned, not what is checked.
      EXPECT_FALSE(objectMembers(text, {"event"}));
    }
    EXPECT_FALSE(decodeJsonString("\"" + raw + "\""));
  }
  const std::string escaped = R"({"event":"a\u0000b\u001f"})";
  EXPECT_EQ(compactJson(escaped), escaped);
  EXPECT_EQ(stripJsonSpace(escaped), escaped);
  // The explicit length 4 covers a, NUL, b and 0x1f; without it the expected string would stop
  // after the a.
  EXPECT_EQ(decodeJsonString(objectMembers(escaped)->at("event")), std::string("a\0b\x1f", 4));
}

TEST(ObjectMembersTest, NamesAreDecodedAndTheLastRepeatWins) {
  auto members =
      objectMembers(R"( { "\u0065vent" : "a" , "n" : [1, {"event":"b"}], "event":"c" } )");
  ASSERT_TRUE(members);
  EXPECT_EQ(*members, (JsonMembers{{"event", R"("c")"}, {"n", R"([1, {"event":"b"}])"}}));
  // Only the members asked for, decided on the decoded name; still the
  // whole text is checked.
  EXPECT_EQ(objectMembers(R"({"\u0065vent":"a","n":1,"event":"c","x":2})", {"event", "y"}),
            (JsonMembers{{"event", R"("c")"}}));
  // An empty object gives an empty set of members, which callers can tell apart from std::nullopt
  // for text that is no object.
  EXPECT_EQ(objectMembers("{}"), JsonMembers());
  for (const char* notObject : {"[1]", "\"s\"", "{\"a\":1} x", "{\"a\":1", "{\"a\" 1}", "{1:2}"}) {
    SCOPED_TRACE(notObject);
    EXPECT_EQ(objectMembers(notObject), std::nullopt);
    EXPECT_EQ(objectMembers(notObject, {"a"}), std::nullopt);
  }
}

TEST(DecodeJsonStringTest, DecodesOneStringToken) {
  struct Case {
    std::string raw;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {R"("caf\u00e9 \"q\" \\ \/ \n")", "caf\xc3\xa9 \"q\" \\ / \n"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("a\ud800b")",
       "a\xef\xbf\xbd"
       "b"},
      {R"("\udc00\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"bad \xff\"", "bad \xef\xbf\xbd"},
      {R"("<&>")", "<&>"},
      {R"("a" "b")", std::nullopt},
      {R"( "a")", std::nullopt},
      {"1", std::nullopt},
      {R"("open)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(decodeJsonString(c.raw), c.text);
  }
}

TEST(RawMemberTest, FindsTheLastMemberByDecodedName) {
  struct Case {
    std::string object;
    std::string key;
    std::optional<std::string> raw;
  };
  // The slice keeps its inner spacing but not the space around it. In the last case the member a
  // is complete, yet the missing closing brace makes the whole lookup fail.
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
    // The found text is copied into a std::string so that both sides of the comparison are the
    // same optional type.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.raw);
  }
}

}  // namespace
}  // namespace tolvex::agent
