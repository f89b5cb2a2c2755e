/*
 * Converts between nanosecond counts and texts such as "1h30m". Parsing strips a sign and then
 * adds up pairs of number and unit, refusing totals outside the signed 64-bit range. Formatting
 * works the other way round, from the smallest part to the largest, putting each piece in front of
 * the text so far. Both compute on an unsigned magnitude and apply the sign last, so the most
 * negative value works too.
 */
#include "base/duration.hpp"

#include <algorithm>
#include <cstdint>

#include "base/time_quote.hpp"

namespace tolvex::text {

namespace {

Error durationError(std::string_view orig) {
  return Error("time: invalid duration " + timeQuote(orig));
}

// Writes v / 10^prec's fraction (without trailing zeros, with its point) in
// front of out; returns the integer part.
std::uint64_t fmtFrac(std::string& out, std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    unsigned digit = static_cast<unsigned>(v % 10);
    // Digits come off the right end, so zeros are dropped until the first other digit. With v =
    // 1100 and prec = 3 two zeros are dropped, ".1" is written and 1 is returned.
    print = print || digit != 0;
    if (print) digits.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) {
    digits.push_back('.');
    std::reverse(digits.begin(), digits.end());
    out.insert(0, digits);
  }
  return v;
}

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view orig) {
  // One more than the largest positive count, because the magnitude of the most negative one is
  // 2^63. The positive case is narrowed at the end.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::string_view s = orig;
  std::uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone zero, with or without a sign, is the one number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return fail(durationError(orig));
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    std::uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || isDigit(s[0]))) return fail(durationError(orig));

    // Integer part; overflow here is a syntax error, as in the time package.
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before the multiplication, so that v * 10 plus a digit cannot wrap in 64 bits.
      if (v > kLimit / 10) return fail(durationError(orig));
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return fail(durationError(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits beyond int64 precision are consumed but ignored.
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // The loop goes on so that j still counts the ignored digits and they are removed from s
        // with the others.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        // Grows only along with f, so f / scale stays the fraction: ".25" gives 25 and 100.
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // "5." and ".5" are numbers, a point alone is not.
    if (!pre && !post) return fail(durationError(orig));

    // The unit reaches to the next digit or point, so a space becomes part of it and "3 s" fails
    // with the unknown unit " s".
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return fail("time: missing unit in duration " + timeQuote(orig));
    std::string_view unitName = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit;
    if (unitName == "ns")
      unit = 1;
    else if (unitName == "us" || unitName == "\u00b5s" || unitName == "\u03bcs")
      unit = 1000;
    else if (unitName == "ms")
      unit = 1000000;
    else if (unitName == "s")
      unit = 1000000000;
    else if (unitName == "m")
      unit = 60ULL * 1000000000;
    else if (unitName == "h")
      unit = 3600ULL * 1000000000;
    else
      return fail("time: unknown unit " + timeQuote(unitName) + " in duration " + timeQuote(orig));
    // Dividing the limit instead of multiplying v avoids a product that wraps.
    if (v > kLimit / unit) return fail(durationError(orig));
    v *= unit;
    // For "1.5h" v is already one hour; f = 5 and scale = 10 add half of 3600 s. The cast drops
    // what is left below a nanosecond.
    if (f > 0) {
      // Same float arithmetic as the time package so fractions round alike.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return fail(durationError(orig));
    }
    d += v;
    if (d > kLimit) return fail(durationError(orig));
  }
  // The unsigned subtraction also works for d = 2^63, which has no positive signed counterpart to
  // negate.
  if (neg) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - d));
  if (d > kLimit - 1) return fail(durationError(orig));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

std::string formatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(n);
  const bool neg = n < 0;
  if (neg) u = 0 - u;
  std::string out;
  // Below one second a single unit is used, the largest that leaves a nonzero integer part:
  // 2200000 becomes "2.2ms".
  if (u < 1000000000) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = fmtFrac(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    // For 245001000000 this leaves ".001s" in out and 245 in u, which then gives "5" and "4m" for
    // "4m5.001s".
    u = fmtFrac(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    // Minutes are left out only if no hours follow either, so a full hour reads "1h0m0s".
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace tolvex::text
