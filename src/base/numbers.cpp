/*
 * Turns text into signed 64-bit integers, with errors worded like strconv's. Every public entry
 * ends in one signed parser, which strips the sign, lets an unsigned core gather the digits and
 * then checks the signed range. The scanning entry first cuts the number out of the text around
 * it.
 */
#include "base/numbers.hpp"

#include <string>

#include "base/quote.hpp"
#include "base/utf8.hpp"

namespace tolvex::text {

namespace {

Error numError(std::string_view fn, std::string_view num, std::string_view what) {
  return Error("strconv." + std::string(fn) + ": parsing " + quote(num) + ": " + std::string(what));
}

// An underscore must follow a digit or base prefix and be followed by a digit. saw holds the kind
// of the previous character: '^' start, '0' digit, '_' underscore, '!' other. "0x_1f" passes;
// "1__0" fails at the second underscore and "1_" at the end.
bool underscoreOK(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';  // a base prefix counts as a digit
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class UintStatus { kOk, kSyntax, kRange };

// The unsigned core of strconv's integer parsing; base 0 reads prefixes and
// underscores.
UintStatus parseUint(std::string_view s, int base, std::uint64_t& n) {
  n = 0;
  if (s.empty()) return UintStatus::kSyntax;
  const bool base0 = base == 0;
  const std::string_view s0 = s;
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // A bare "0x" also lands here and fails, since x is no octal digit; a lone "0" leaves no
        // digits and yields 0.
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  // The smallest n whose product with base no longer fits: for base 10 it is 1844674407370955162.
  const std::uint64_t cutoff = UINT64_MAX / static_cast<std::uint64_t>(base) + 1;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return UintStatus::kSyntax;
    }
    if (d >= static_cast<unsigned>(base)) return UintStatus::kSyntax;
    if (n >= cutoff) {
      n = UINT64_MAX;
      return UintStatus::kRange;
    }
    n *= static_cast<std::uint64_t>(base);
    const std::uint64_t n1 = n + d;
    // The sum can wrap even when the product fits: 18446744073709551610 + 6 becomes 0, which is
    // below n.
    if (n1 < n) {
      n = UINT64_MAX;
      return UintStatus::kRange;
    }
    n = n1;
  }
  // Checked last and on the text with its prefix, so a range error wins over a misplaced
  // underscore.
  if (underscores && !underscoreOK(s0)) return UintStatus::kSyntax;
  return UintStatus::kOk;
}

Result<std::int64_t> parseIntBase(std::string_view s0, int base) {
  if (s0.empty()) return fail(numError("ParseInt", s0, "invalid syntax"));
  std::string_view s = s0;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  std::uint64_t un;
  UintStatus st = parseUint(s, base, un);
  if (st == UintStatus::kSyntax) return fail(numError("ParseInt", s0, "invalid syntax"));
  // 2^63 is allowed as a magnitude only with a minus sign, where it is the lowest int64.
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  if (st == UintStatus::kRange || (!neg && un >= kCutoff) || (neg && un > kCutoff))
    return fail(numError("ParseInt", s0, "value out of range"));
  // Negated while unsigned, because negating the lowest int64 as a signed value would overflow.
  return neg ? static_cast<std::int64_t>(0 - un) : static_cast<std::int64_t>(un);
}

}  // namespace

Result<std::int64_t> parseInt(std::string_view s) { return parseIntBase(s, 10); }

Result<std::int64_t> parseIntAnyBase(std::string_view s) { return parseIntBase(s, 0); }

Result<std::int64_t> scanInt(std::string_view s) {
  std::size_t i = 0;
  // Blanks before the number are skipped, but a newline ends a scan.
  while (i < s.size()) {
    // Skips the '\r' so that the next pass meets the '\n' and reports the newline.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (s[i] == '\n') return fail("unexpected newline");
    Rune d = decodeRune(s, i);
    if (!isSpace(d.r)) break;
    i += d.size;
  }
  if (i == s.size()) return fail("EOF");
  const std::size_t start = i;
  if (s[i] == '+' || s[i] == '-') ++i;
  if (i == s.size()) return fail("EOF");
  if (s[i] < '0' || s[i] > '9') return fail("expected integer");
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // The slice is a sign and at least one digit, so only the range error can still occur.
  return parseIntBase(s.substr(start, i - start), 10);
}

}  // namespace tolvex::text
