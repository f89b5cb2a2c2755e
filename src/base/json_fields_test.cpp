/*
 * Checks the field reader on good, absent and wrongly typed members, then the list and reply
 * helpers built on it. Error texts are compared in full, since they carry the record name, the
 * path of keys and the expected type. One reader is often used for several checks in a row, so the
 * order of calls matters: once it holds an error, its later reads give zero values.
 */
#include "base/json_fields.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tolvex {
namespace {

using nlohmann::json;

// Reads every kind of member from one record; the first error is reported.
Status readAll(const json& v, JsonFields& f) {
  // The order of the reads decides which error is kept: with {"s":true,"b":0} the failure on s is
  // reported because s is read before b.
  f.str("s");
  f.i64("i");
  f.number("n");
  f.boolean("b");
  f.array("a");
  f.object("o");
  f.strAt({"u", "login"});
  return f.status();
}

TEST(JsonFields, ReadsMembersOfTheirKindAndZeroForMissingOrNull) {
  json v = json::parse(R"({"s":"x","i":9223372036854775807,"n":-2.9,"b":true,"a":[1],
                           "o":{},"u":{"login":"ann"},"gone":null})");
  JsonFields f(v, "rec");
  EXPECT_EQ(f.str("s"), "x");
  // The largest int64 is parsed as an unsigned number, so this exercises the upper edge of the
  // range check.
  EXPECT_EQ(f.i64("i"), INT64_MAX);
  EXPECT_EQ(f.number("n"), -2);  // the fraction is cut off
  EXPECT_TRUE(f.boolean("b"));
  ASSERT_NE(f.array("a"), nullptr);
  ASSERT_NE(f.object("o"), nullptr);
  EXPECT_EQ(f.strAt({"u", "login"}), "ann");
  EXPECT_EQ(f.str("gone"), "");
  EXPECT_EQ(f.i64("missing"), 0);
  EXPECT_EQ(f.array("gone"), nullptr);
  // The null stops the walk at the first key, so the absent login below it is not an error.
  EXPECT_EQ(f.strAt({"gone", "login"}), "");
  EXPECT_FALSE(f.has("gone"));
  EXPECT_TRUE(f.has("s"));
  // Nothing above may have left an error behind, neither the absent members nor the null one.
  EXPECT_TRUE(f.status());

  json none;  // a null record reads as all zero values
  JsonFields n(none, "rec");
  EXPECT_TRUE(readAll(none, n));
}

TEST(JsonFields, AMemberOfAnotherKindNamesRecordAndField) {
  struct Case {
    const char* name;
    const char* body;
    const char* want;
  };
  // Each body holds just the members under test, and the others read as zero without error. 1.5
  // fails for i, which takes integers only, though n would cut it to 1; 9223372036854775808 is
  // INT64_MAX + 1.
  const Case cases[] = {
      {"string", R"({"s":1})", "json: cannot unmarshal number into field rec.s of type string"},
      {"integer given a fraction", R"({"i":1.5})",
       "json: cannot unmarshal number into field rec.i of type int64"},
      {"integer past int64", R"({"i":9223372036854775808})",
       "json: cannot unmarshal number into field rec.i of type int64"},
      {"number given text", R"({"n":"7"})",
       "json: cannot unmarshal string into field rec.n of type int64"},
      {"number past int64", R"({"n":1e300})",
       "json: cannot unmarshal number into field rec.n of type int64"},
      {"bool", R"({"b":"yes"})", "json: cannot unmarshal string into field rec.b of type bool"},
      {"array", R"({"a":{}})", "json: cannot unmarshal object into field rec.a of type array"},
      {"object", R"({"o":[]})", "json: cannot unmarshal array into field rec.o of type object"},
      {"a step of a path", R"({"u":"ann"})",
       "json: cannot unmarshal string into field rec.u of type object"},
      {"the end of a path", R"({"u":{"login":false}})",
       "json: cannot unmarshal bool into field rec.u.login of type string"},
      {"the first of two errors", R"({"s":true,"b":0})",
       "json: cannot unmarshal bool into field rec.s of type string"},
      {"the record itself", R"([1])", "json: cannot unmarshal array into value of type rec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json v = json::parse(c.body);
    JsonFields f(v, "rec");
    auto st = readAll(v, f);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);

    // A lenient reader reads the same member as its zero value, no error.
    auto lenient = JsonFields::lenient(v);
    EXPECT_TRUE(readAll(v, lenient));
  }
}

TEST(JsonFields, ListsDecodeEachItemAndStopAtTheFirstFailure) {
  // The inner reader has its own record name, so a bad item is reported as user.name and not as a
  // member of rec.
  auto decodeName = [](const json& item) -> Result<std::string> {
    JsonFields f(item, "user");
    std::string name = f.str("name");
    TRY(f.status());
    return name;
  };
  json v = json::parse(R"({"users":[{"name":"a"},null,{"name":"b"}],"bad":[{"name":2}],"x":7})");
  JsonFields f(v, "rec");
  // The null item decodes to an empty name because a null record reads as all zero values; it is
  // neither skipped nor refused.
  EXPECT_EQ(f.list<std::string>("users", "user", decodeName),
            (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(f.list<std::string>("missing", "user", decodeName).empty());
  EXPECT_TRUE(f.status());
  // The status was still good before this read, so the error checked next can only come from the
  // bad list.
  EXPECT_TRUE(f.list<std::string>("bad", "user", decodeName).empty());
  ASSERT_FALSE(f.status());
  EXPECT_EQ(f.status().error().message(),
            "json: cannot unmarshal number into field user.name of type string");

  // A fresh reader is needed, as f now holds an error and would return an empty list for x without
  // looking at its kind.
  JsonFields g(v, "rec");
  g.list<std::string>("x", "user", decodeName);
  EXPECT_EQ(g.status().error().message(),
            "json: cannot unmarshal number into field rec.x of type []user");

  // A bare value has no field to name, so the error says "into value" where the member above says
  // "into field rec.x".
  auto top = decodeList<std::string>(json::parse("true"), "user", decodeName);
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message(), "json: cannot unmarshal bool into value of type []user");
}

TEST(DecodeReply, ParseAndDecodeFailuresReadAsParsingResponse) {
  auto decodeId = [](const json& v) -> Result<std::int64_t> {
    JsonFields f(v, "reply");
    auto id = f.i64("id");
    TRY(f.status());
    return id;
  };
  EXPECT_EQ(decodeReply(R"({"id":7})", decodeId).value(), 7);
  EXPECT_EQ(decodeReply("<html>", decodeId).error().message(),
            "parsing response: invalid character '<' looking for beginning of value");
  EXPECT_EQ(decodeReply(R"({"id":"7"})", decodeId).error().message(),
            "parsing response: json: cannot unmarshal string into field reply.id of type int64");
  // The parse fails on the trailing x, so decodeId is not called and the given context replaces
  // the default one.
  EXPECT_EQ(decodeParsed(parseJson("{}x"), decodeId, "parsing comments").error().message(),
            "parsing comments: invalid character 'x' after top-level value");
}

}  // namespace
}  // namespace tolvex
