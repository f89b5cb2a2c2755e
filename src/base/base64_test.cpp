/*
 * Compares the encoder's output with known texts, among them an empty input, tails of one and two
 * bytes, and bytes above 0x7F.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tolvex::text {
namespace {

TEST(Base64, Rfc4648Vectors) {
  // The explicit length 3 keeps the zero byte, where a plain literal would end.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\x00\xfe", 3), "/wD+"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(base64(in), want) << in;
}

}  // namespace
}  // namespace tolvex::text
