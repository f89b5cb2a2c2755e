/*
 * Checks the URL helpers against literal strings. One input holding the characters that tell the
 * two modes apart is escaped both ways, decoding is tried on good and broken escapes, and round
 * trips, form bodies and base URL trimming follow.
 */
#include "base/url_escape.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tolvex::text {
namespace {

struct StrCase {
  std::string in;
  std::string want;
};

TEST(UrlEscaping, QueryAndPath) {
  const std::string in = "a b&c=d/é?~-_.!*'()$+,:;@#%";
  EXPECT_EQ(queryEscape(in), "a+b%26c%3Dd%2F%C3%A9%3F~-_.%21%2A%27%28%29%24%2B%2C%3A%3B%40%23%25");
  EXPECT_EQ(pathEscape(in), "a%20b&c=d%2F%C3%A9%3F~-_.%21%2A%27%28%29$+%2C:%3B@%23%25");
  const StrCase unescapes[] = {
      {"a+b%20c", "a b c"}, {"%C3%A9%c3%a9", "éé"}, {"100%", "100%"},
      {"%zz%4", "%zz%4"},   {"%2B+", "+ "},
  };
  for (const auto& c : unescapes) EXPECT_EQ(queryUnescape(c.in), c.want) << c.in;
  // The explicit length 4 keeps the NUL byte inside the string; 0xFF shows that bytes which are
  // not UTF-8 survive too.
  for (const auto& s : {in, std::string("\xff\x00 +", 4)})
    EXPECT_EQ(queryUnescape(queryEscape(s)), s);
}

TEST(UrlEscaping, FormEncodeSortsKeysAndKeepsRepeatOrder) {
  std::multimap<std::string, std::string> v;
  v.emplace("since", "2");
  v.emplace("q", "a b&c");
  v.emplace("since", "1");
  v.emplace("Z", "");
  // Z sorts before q because std::string compares by byte value; since=2 leads since=1 because it
  // was inserted first.
  EXPECT_EQ(formEncode(v), "Z=&q=a+b%26c&since=2&since=1");
  EXPECT_EQ(formEncode({}), "");
}

TEST(BaseUrl, TrailingSlashesAreTrimmed) {
  const StrCase cases[] = {
      {"http://h:8108", "http://h:8108"},
      {"http://h:8108/", "http://h:8108"},
      {"https://h//", "https://h"},
      {"https://h/sub/", "https://h/sub"},  // only the end: a path prefix stays
      {"https://h//sub", "https://h//sub"},
      {"/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimBaseUrl(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tolvex::text
