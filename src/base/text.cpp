/*
 * Converts durations, times, integers, JSON and URL text to and from strings, following the
 * formats and error wording of Go's standard library. decodeRune() is the base for quoting,
 * trimming, counting and splitting: callers step by the size it returns, which is at least 1, so
 * their loops end on invalid bytes too. Most parsers return a Result whose error quotes the input.
 * zeroTime() is the mark shared by the time functions: the RFC 3339 formatter writes it as the
 * first instant of year 1 and the parser turns that instant back into it, so both must change
 * together.
 */
#include "base/text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace tolvex::text {

namespace {

constexpr char32_t kRuneError = 0xFFFD;
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

struct PrintRange {
  char32_t lo, hi;
};
// Must stay sorted by lo and free of overlaps, because isPrint() does a binary search and then
// looks at a single range.
constexpr PrintRange kPrintRanges[] = {
#include "base/text_print_table.inc"
};

// Letters, marks, numbers, punctuation, symbols and the ASCII space: the runes
// %q leaves unescaped.
bool isPrint(char32_t r) {
  // Up to 0xFF the table is not asked. DEL, the controls from 0x80 to 0x9F, the no-break space
  // 0xA0 and the soft hyphen 0xAD come out as not printable.
  if (r <= 0xFF) {
    if (r >= 0x20 && r <= 0x7E) return true;
    return r >= 0xA1 && r != 0xAD;
  }
  // upper_bound gives the first range that starts after r, so only the range before it can hold r.
  // If there is none before it, r lies below the whole table.
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                             [](char32_t v, const PrintRange& p) { return v < p.lo; });
  if (it == std::begin(kPrintRanges)) return false;
  --it;
  return r <= it->hi;
}

// The default branch takes U+2000 to U+200A. The zero-width space U+200B is left out, so trimming
// keeps it.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Writes exactly two digits after the prefix: 0x0A with "\\x" gives \x0a.
void appendHexByte(std::string& out, unsigned char b, const char* prefix) {
  out += prefix;
  out.push_back(kLowerHex[b >> 4]);
  out.push_back(kLowerHex[b & 0xF]);
}

void appendEscapedRune(std::string& out, char32_t r) {
  // These two are printable, so they must be caught before the isPrint() test copies them bare.
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (isPrint(r)) {
    appendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    appendHexByte(out, static_cast<unsigned char>(r), "\\x");
  } else if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
  }
}

// Duration and time parsing errors quote their inputs the time package's way:
// every byte of a non-ASCII or control rune as \x...
std::string timeQuote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    Rune d = decodeRune(s, i);
    // Escapes the bytes of the input, not the rune's number: "é" becomes \xc3\xa9. DEL (0x7F)
    // meets neither condition and is copied as it is, unlike in quote().
    if (d.r >= 0x80 || d.r < ' ') {
      for (std::size_t j = 0; j < d.size; ++j)
        appendHexByte(out, static_cast<unsigned char>(s[i + j]), "\\x");
    } else {
      if (d.r == '"' || d.r == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(d.r));
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

Error durationError(std::string_view orig) {
  return Error("time: invalid duration " + timeQuote(orig));
}

}  // namespace

// Reads the rune that starts at i, which must be below s.size(). A malformed sequence gives U+FFFD
// with size 1, so the caller moves on by one byte. A real U+FFFD in the text has size 3, and
// callers use the size to tell the two apart.
Rune decodeRune(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  const Rune bad{kRuneError, 1};
  std::size_t need;
  // Bounds for the first continuation byte only. Some lead bytes narrow them, so E0 80 80 fails
  // because 80 is below A0, and no rune is accepted in a longer form than it needs.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte sequences start at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    if (b0 == 0xE0)
      lo = 0xA0;  // overlong
    else if (b0 == 0xED)
      hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0)
      lo = 0x90;  // overlong
    else if (b0 == 0xF4)
      hi = 0x8F;  // beyond U+10FFFF
  } else {
    return bad;
  }
  // Counts the bytes after the lead byte before the loop reads them; a sequence cut off by the end
  // of s is invalid.
  if (s.size() - i - 1 < need) return bad;
  for (std::size_t k = 1; k <= need; ++k) {
    const unsigned char b = byte(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return bad;
    // Each continuation byte adds six bits. For E2 82 AC, r goes from 0x2 to 0x82 to 0x20AC, the
    // euro sign.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need + 1};
}

void appendRune(std::string& out, char32_t r) {
  // Surrogates and values past the Unicode range have no UTF-8 form, so U+FFFD is written for
  // them.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decodeRune(s, i).size) ++n;
  return n;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto at = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
  std::string out;
  // Every started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Packs three bytes into 24 bits and reads them back as four groups of six, highest first:
    // "Man" becomes TWFu.
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  // One or two bytes remain. The missing ones count as zero bits and their characters are replaced
  // by '=': "f" becomes Zg== and "fo" becomes Zm8=.
  if (i < bytes.size()) {
    unsigned v = at(i) << 16;
    if (i + 1 < bytes.size()) v |= at(i + 1) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string escapeControls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable. A backslash is not doubled,
    // so a newline and a literal \n in the input come out the same.
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    Rune d = decodeRune(s, i);
    // Size 1 marks an invalid byte, which is written as its own value so that nothing is lost. A
    // real U+FFFD goes the other way and is treated as a normal rune.
    if (d.size == 1 && d.r == kRuneError) {
      appendHexByte(out, static_cast<unsigned char>(s[i]), "\\x");
    } else {
      appendEscapedRune(out, d.r);
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

// ---- durations ----

Result<std::chrono::nanoseconds> parseDuration(std::string_view orig) {
  // 2^63 is one more than the largest int64 but exactly the size of the smallest, so the sum may
  // reach it. Only a negative duration may end there.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::string_view s = orig;
  std::uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, with or without a sign, is the one number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return fail(durationError(orig));
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // Each pass takes one number with its unit and adds it to d, so "1h30m" takes two passes. Units
  // may come in any order and may repeat.
  while (!s.empty()) {
    std::uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || isDigit(s[0]))) return fail(durationError(orig));

    // Integer part; overflow here is a syntax error, as in the time package.
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying, so that v * 10 cannot wrap around the 64 bits.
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
        // Once the digits no longer fit, the rest are skipped but still consumed; otherwise they
        // would be left over as the start of the next number.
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
        // f collects the digits and scale the matching power of ten: "1.25s" gives f = 25 and
        // scale = 100, later 25 * (1e9 / 100) = 250000000 ns.
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return fail(durationError(orig));

    // The unit runs up to the next digit or point, so a space becomes part of it: "1h 2m" fails
    // with the unknown unit "h ".
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return fail("time: missing unit in duration " + timeQuote(orig));
    std::string_view unitName = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit;
    // Besides "us", microseconds may be written with the micro sign U+00B5 or the Greek letter
    // U+03BC, which look alike but differ in bytes.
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
    // Dividing the limit instead of multiplying v finds the overflow before it can happen.
    if (v > kLimit / unit) return fail(durationError(orig));
    v *= unit;
    if (f > 0) {
      // Same float arithmetic as the time package so fractions round alike.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return fail(durationError(orig));
    }
    d += v;
    if (d > kLimit) return fail(durationError(orig));
  }
  // Negating in unsigned arithmetic is defined for 2^63 too, where it gives the smallest int64.
  // Without a minus sign that value has no int64 form, hence the stricter test that follows.
  if (neg) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - d));
  if (d > kLimit - 1) return fail(durationError(orig));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

namespace {

// Writes v / 10^prec's fraction (without trailing zeros, with its point) in
// front of pos; returns the integer part.
std::uint64_t fmtFrac(std::string& out, std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    unsigned digit = static_cast<unsigned>(v % 10);
    // Digits come lowest first, and zeros are dropped until the first other digit. For 1500000000
    // and prec 9, eight zeros are dropped, 5 is kept and 1 is returned, so ".5" goes in front of
    // the unit.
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

std::string formatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(n);
  const bool neg = n < 0;
  // Negated as unsigned because the smallest int64 has no positive counterpart.
  if (neg) u = 0 - u;
  std::string out;
  // Below a second the unit is chosen so that the integer part is not zero: 1500 ns is written
  // 1.5µs, not 0.0000015s.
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
    u = fmtFrac(out, u, 9);
    // The text grows from right to left, each larger unit inserted in front. Once a larger unit
    // appears the smaller ones stay even at zero: 5400 s gives 1h30m0s. Hours are not split into
    // days.
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

// ---- time ----

namespace {

using SysTime = std::chrono::system_clock::time_point;

struct Civil {
  std::tm tm{};
  long nanos = 0;
  long offset = 0;  // seconds east of UTC
};

Civil toCivil(SysTime t, bool utc) {
  using namespace std::chrono;
  Civil c;
  // Rounds down before 1970 as well, so nanos stays between 0 and 999999999: half a second before
  // the epoch is second -1 plus 500000000 ns.
  auto secs = floor<seconds>(t);
  c.nanos = static_cast<long>(duration_cast<nanoseconds>(t - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  if (utc) {
    gmtime_r(&tt, &c.tm);
  } else {
    localtime_r(&tt, &c.tm);
    c.offset = c.tm.tm_gmtoff;
  }
  return c;
}

// The width counts digits only and the sign comes before the zeros: -5 at width 4 gives -0005.
void appendPadded(std::string& out, long v, int width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out.push_back('-');
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
  out += digits;
}

std::string formatRFC3339Impl(SysTime t, bool utc, bool withFraction) {
  // The mark for no time is not converted: it is written in UTC even when local time is asked for.
  if (t == zeroTime()) return "0001-01-01T00:00:00Z";
  Civil c = toCivil(t, utc);
  std::string out;
  appendPadded(out, c.tm.tm_year + 1900L, 4);
  out.push_back('-');
  appendPadded(out, c.tm.tm_mon + 1, 2);
  out.push_back('-');
  appendPadded(out, c.tm.tm_mday, 2);
  out.push_back('T');
  appendPadded(out, c.tm.tm_hour, 2);
  out.push_back(':');
  appendPadded(out, c.tm.tm_min, 2);
  out.push_back(':');
  appendPadded(out, c.tm.tm_sec, 2);
  if (withFraction && c.nanos != 0) {
    std::string frac;
    // Padding to nine digits comes before the zeros are cut: 5000000 ns gives 005000000 and then
    // .005. The cut stops because nanos is not zero here.
    appendPadded(frac, c.nanos, 9);
    while (frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  // A zero offset is written as Z even in a local zone; seconds of an offset
  // are dropped.
  long zone = c.offset / 60;
  if (zone == 0) {
    out.push_back('Z');
  } else {
    // The sign is written first so that the division works on a positive number: -12600 s is -210
    // minutes and gives -03:30.
    out.push_back(zone < 0 ? '-' : '+');
    if (zone < 0) zone = -zone;
    appendPadded(out, zone / 60, 2);
    out.push_back(':');
    appendPadded(out, zone % 60, 2);
  }
  return out;
}

}  // namespace

// The smallest time point stands for "no time". Callers compare against it, so a parsed time must
// not land on it by chance; parseRFC3339() refuses that case.
SysTime zeroTime() { return SysTime::min(); }

std::string formatRFC3339Nano(SysTime t, bool utc) { return formatRFC3339Impl(t, utc, true); }

std::string formatRFC3339(SysTime t, bool utc) { return formatRFC3339Impl(t, utc, false); }

std::string formatLocal(SysTime t, const char* strftimePattern) {
  Civil c = toCivil(t, false);
  std::string buf(64, '\0');
  for (;;) {
    // The buffer grows from 64 bytes by a factor of four. At 16384 a result of 0 is taken as
    // final, so a pattern that yields nothing ends with "" instead of looping forever. zeroTime()
    // gets no special treatment here.
    std::size_t n = std::strftime(buf.data(), buf.size(), strftimePattern, &c.tm);
    // strftime reports 0 both for "too small" and for an empty result.
    if (n > 0 || buf.size() > 4096) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 4);
  }
}

Result<SysTime> parseRFC3339(std::string_view value) {
  int offset = 0;
  return parseRFC3339(value, &offset);
}

Result<SysTime> parseRFC3339(std::string_view value, int* offsetSeconds) {
  constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
  const std::string whole(value);
  std::string_view rest = value;
  // Quotes rest as it stands when called, so a step that fails must leave the text it could not
  // read in place.
  auto cannot = [&](std::string_view elem) {
    return fail("parsing time " + timeQuote(whole) + " as " + timeQuote(kLayout) +
                ": cannot parse " + timeQuote(rest) + " as " + timeQuote(elem));
  };
  auto outOfRange = [&](std::string_view what) {
    return fail("parsing time " + timeQuote(whole) + ": " + std::string(what) + " out of range");
  };
  auto isDigitAt = [&](std::size_t i) {
    return i < rest.size() && rest[i] >= '0' && rest[i] <= '9';
  };
  // Checks all the digits before it consumes one: on failure rest is unchanged and the message
  // shows the whole bad element.
  auto number = [&](std::size_t width, int& out) {
    for (std::size_t i = 0; i < width; ++i)
      if (!isDigitAt(i)) return false;
    out = 0;
    for (std::size_t i = 0; i < width; ++i) out = out * 10 + (rest[i] - '0');
    rest.remove_prefix(width);
    return true;
  };
  auto literal = [&](char c) {
    if (rest.empty() || rest[0] != c) return false;
    rest.remove_prefix(1);
    return true;
  };

  int year, month, day, hour, minute, second;
  if (!number(4, year)) return cannot("2006");
  if (!literal('-')) return cannot("-");
  if (!number(2, month)) return cannot("01");
  // The range is checked as soon as the number is read. Only the day has to wait for the full
  // date, since its limit depends on the month and the year.
  if (month < 1 || month > 12) return outOfRange("month");
  if (!literal('-')) return cannot("-");
  if (!number(2, day)) return cannot("02");
  if (!literal('T')) return cannot("T");
  if (!number(2, hour)) return cannot("15");
  if (hour > 23) return outOfRange("hour");
  if (!literal(':')) return cannot(":");
  if (!number(2, minute)) return cannot("04");
  if (minute > 59) return outOfRange("minute");
  if (!literal(':')) return cannot(":");
  if (!number(2, second)) return cannot("05");
  if (second > 59) return outOfRange("second");
  long nanos = 0;
  // A point or comma starts a fraction only with a digit behind it. Otherwise it stays in rest and
  // the zone step reports it.
  if (rest.size() >= 2 && (rest[0] == '.' || rest[0] == ',') && rest[1] >= '0' && rest[1] <= '9') {
    rest.remove_prefix(1);
    std::size_t n = 0;
    while (isDigitAt(n)) {
      // Digits past the ninth are read but do not count.
      if (n < 9) nanos = nanos * 10 + (rest[n] - '0');
      ++n;
    }
    // Scales a short fraction up to nanoseconds: ".25" reads as 25 and seven more zeros make
    // 250000000.
    for (std::size_t k = n; k < 9; ++k) nanos *= 10;
    rest.remove_prefix(n);
  }
  int offset = 0;
  if (!rest.empty() && rest[0] == 'Z') {
    rest.remove_prefix(1);
  } else {
    if (rest.size() < 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':')
      return cannot("Z07:00");
    int oh, om;
    // Keeps the offset from its sign on: it is put back so that an error quotes all of it, and it
    // supplies the sign after the digits are consumed.
    std::string_view save = rest;
    rest.remove_prefix(1);
    if (!number(2, oh)) {
      rest = save;
      return cannot("Z07:00");
    }
    rest.remove_prefix(1);
    if (!number(2, om)) {
      rest = save;
      return cannot("Z07:00");
    }
    // Offsets of 24 hours or 60 minutes are written by some and accepted.
    if (oh > 24) return outOfRange("time zone offset hour");
    if (om > 60) return outOfRange("time zone offset minute");
    offset = (oh * 60 + om) * 60 * (save[0] == '-' ? -1 : 1);
  }
  // The whole input has to be used up; trailing blanks are an error too.
  if (!rest.empty())
    return fail("parsing time " + timeQuote(whole) + ": extra text: " + timeQuote(rest));

  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year},
                           std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // Catches days that the month does not have, such as 30 February, or 29 February outside a leap
  // year.
  if (!ymd.ok()) return outOfRange("day");
  // The offset is subtracted to get UTC: midnight at +02:00 is 22:00 of the day before.
  const std::int64_t secs =
      static_cast<std::int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86400 + hour * 3600 +
      minute * 60 + second - offset;
  *offsetSeconds = offset;
  // This is 0001-01-01T00:00:00Z in Unix seconds. It must be caught before the conversion below,
  // where that many nanoseconds would overflow an int64 and fail as out of range.
  if (secs == -62135596800 && nanos == 0) return zeroTime();
  std::int64_t ns;
  // An int64 of nanoseconds reaches from the year 1677 to 2262, so a well-formed date outside that
  // is refused. So is the exact minimum, which would be mistaken for zeroTime().
  if (__builtin_mul_overflow(secs, std::int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<std::int64_t>(nanos), &ns) ||
      ns == SysTime::min().time_since_epoch().count())
    return outOfRange("year");
  return SysTime(duration_cast<SysTime::duration>(nanoseconds(ns)));
}

// ---- integers ----

namespace {

Error numError(std::string_view fn, std::string_view num, std::string_view what) {
  return Error("strconv." + std::string(fn) + ": parsing " + quote(num) + ": " + std::string(what));
}

bool underscoreOK(std::string_view s) {
  // Holds the kind of the last character: '^' for none yet, '0' for a digit, '_' for an
  // underscore, '!' for anything else. An underscore needs a digit on both sides, so "1_000"
  // passes while "_1", "1__0" and "1_" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    // Starting with saw = '0' lets an underscore follow the prefix directly, as in 0x_1f.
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
    // A leading 0 without a letter means octal, so "010" is 8. A plain "0" leaves no digits and
    // reads as 0. "0x" alone is too short for a prefix, so it is read as octal and fails at the
    // 'x'.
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
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  // The smallest n for which n * base no longer fits in 64 bits: 1844674407370955162 for base 10.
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
    // Letters count up from 10 whatever the base, so this test is what refuses 'a' in decimal or
    // '8' in octal.
    if (d >= static_cast<unsigned>(base)) return UintStatus::kSyntax;
    if (n >= cutoff) {
      n = UINT64_MAX;
      return UintStatus::kRange;
    }
    n *= static_cast<std::uint64_t>(base);
    const std::uint64_t n1 = n + d;
    // The product fits but the digit may not: 18446744073709551616 passes the cutoff and then
    // wraps to 0 when the 6 is added.
    if (n1 < n) {
      n = UINT64_MAX;
      return UintStatus::kRange;
    }
    n = n1;
  }
  // Checked on the text with its prefix, because the prefix counts as a digit before an
  // underscore. The loop above only skips underscores.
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
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  // The negative side reaches one further: -9223372036854775808 is accepted, the same digits
  // without the sign are not.
  if (st == UintStatus::kRange || (!neg && un >= kCutoff) || (neg && un > kCutoff))
    return fail(numError("ParseInt", s0, "value out of range"));
  return neg ? static_cast<std::int64_t>(0 - un) : static_cast<std::int64_t>(un);
}

}  // namespace

Result<std::int64_t> parseInt(std::string_view s) { return parseIntBase(s, 10); }

Result<std::int64_t> parseIntAnyBase(std::string_view s) { return parseIntBase(s, 0); }

Result<std::int64_t> scanInt(std::string_view s) {
  std::size_t i = 0;
  // Blanks before the number are skipped, but a newline ends a scan.
  while (i < s.size()) {
    // Skips the '\r' of a "\r\n" pair so that the pair is reported as a newline on the next pass.
    // A '\r' on its own is an ordinary blank.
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
  // Only the sign and the digits are handed on and what follows is ignored: "12abc" gives 12,
  // where parseInt() refuses it.
  return parseIntBase(s.substr(start, i - start), 10);
}

// ---- JSON text ----

std::string jsonString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // '<', '>' and '&' are escaped although JSON allows them, so the text cannot form a tag
          // or an entity inside an HTML page.
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out.push_back(kLowerHex[b >> 4]);
            out.push_back(kLowerHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    Rune d = decodeRune(s, i);
    // A size of 1 for a byte from 0x80 up means invalid UTF-8. It is replaced, so the output is
    // valid JSON but the original byte is lost.
    if (d.size == 1) {
      out += "\\ufffd";
    } else if (d.r == 0x2028 || d.r == 0x2029) {
      // Valid JSON, but these end lines in JavaScript.
      out += d.r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

std::string jsonNumber(double v) {
  // JSON has no form for NaN or the infinities.
  if (!std::isfinite(v)) return "null";
  const double a = std::fabs(v);
  // Shortest digits and decimal exponent, then laid out the way encoding/json
  // does: plain decimal in [1e-6, 1e21), exponent form outside.
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double.
  // 1500 gives "1.5e+03", from which the code below takes the digits "15" and the exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out = neg ? "-" : "";
  // Zero is kept out of the exponent form, since it lies below 1e-6 as well.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    int ae = exp10 < 0 ? -exp10 : exp10;
    // Written from an int, so the exponent loses its padding: "1e-07" becomes 1e-7.
    out += std::to_string(ae);
    return out;
  }
  // Fixed notation: the point goes after exp10 + 1 digits.
  const int point = exp10 + 1;
  const int nd = static_cast<int>(digits.size());
  // Three places for the point. 0.00012 has digits 12 and point -3, so three zeros go in front;
  // 1500 has digits 15 and point 4, so two zeros follow; 1.5 has point 1 and is split after the
  // first digit.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= nd) {
    out += digits;
    out.append(static_cast<std::size_t>(point - nd), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

// ---- URLs ----

namespace {

enum class EscapeMode { kQuery, kPathSegment };

bool shouldEscape(unsigned char c, EscapeMode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // A path segment keeps '$', '&', '+', ':', '=' and '@' as they are. '/' has to be escaped,
      // or it would begin a new segment, and '?' would begin the query.
      if (mode == EscapeMode::kPathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

std::string escape(std::string_view s, EscapeMode mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (!shouldEscape(c, mode)) {
      // "a b&c" becomes a+b%26c for a query and a%20b&c for a path segment.
      out.push_back(ch);
    } else if (c == ' ' && mode == EscapeMode::kQuery) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string queryEscape(std::string_view s) { return escape(s, EscapeMode::kQuery); }

std::string pathEscape(std::string_view s) { return escape(s, EscapeMode::kPathSegment); }

std::string queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '+' stands for a space here, so this undoes queryEscape() but not pathEscape(), which
    // leaves '+' bare.
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      // Never fails: a '%' without two hex digits behind it is copied as it stands, so "100%"
      // stays "100%".
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string formEncode(const std::multimap<std::string, std::string>& values) {
  std::string out;
  // The multimap yields its pairs sorted by key, and those with equal keys in the order they were
  // inserted, so the output is the same for the same content.
  for (const auto& [key, value] : values) {
    if (!out.empty()) out.push_back('&');
    out += queryEscape(key);
    out.push_back('=');
    out += queryEscape(value);
  }
  return out;
}

// ---- white space, cutting, padding ----

std::string trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    Rune d = decodeRune(s, start);
    if (!isSpace(d.r)) break;  // U+FFFD (invalid bytes) is not space
    start += d.size;
  }
  std::size_t end = s.size();
  // Works backwards from the end and never passes start, so text of nothing but white space gives
  // "".
  while (end > start) {
    // Step back to the start of the last rune.
    std::size_t k = end - 1;
    while (k > start && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    Rune d = decodeRune(s, k);
    // Checks that the rune found really ends at end. If it is shorter, the last byte belongs to no
    // valid rune and is judged alone, which stops the trimming.
    if (k + d.size != end) {
      d = {kRuneError, 1};  // a stray continuation byte
      k = end - 1;
    }
    if (!isSpace(d.r)) break;
    end = k;
  }
  return std::string(s.substr(start, end - start));
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0, fieldStart = std::string_view::npos;
  // fieldStart doubles as the state: npos means between fields. A field still open at the end of s
  // is added after the loop.
  while (i < s.size()) {
    Rune d = decodeRune(s, i);
    const bool space = isSpace(d.r);
    if (space && fieldStart != std::string_view::npos) {
      out.emplace_back(s.substr(fieldStart, i - fieldStart));
      fieldStart = std::string_view::npos;
    } else if (!space && fieldStart == std::string_view::npos) {
      fieldStart = i;
    }
    i += d.size;
  }
  if (fieldStart != std::string_view::npos) out.emplace_back(s.substr(fieldStart));
  return out;
}

std::string truncateBytes(std::string_view s, std::size_t maxBytes, std::string_view ellipsis) {
  if (s.size() <= maxBytes) return std::string(s);
  // With no room for the ellipsis the text is cut bare; this also keeps maxBytes - ellipsis.size()
  // from going below zero.
  if (maxBytes < ellipsis.size()) return std::string(s.substr(0, maxBytes));
  std::string out(s.substr(0, maxBytes - ellipsis.size()));
  out += ellipsis;
  return out;
}

std::string padRight(std::string_view s, std::size_t width) {
  std::string out(s);
  // Counts runes, not bytes: "é" is two bytes but one column, so width 3 adds two spaces.
  const std::size_t n = runeCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// ---- small helpers ----

bool hasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool hasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

bool equalFold(std::string_view a, std::string_view b) {
  // Texts of different length are unequal. Only 'A' to 'Z' are shifted, so '[' and '{', also 32
  // apart, stay distinct.
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // Steps by whole runes, so a multi-byte character stays in one part and an invalid byte
    // becomes its own.
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t n = decodeRune(s, i).size;
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    // Searching on after the separator means matches do not overlap: "aaa" split at "aa" gives ""
    // and "a".
    start = pos + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Tests the index, not whether out is empty, so that empty leading parts still get their
    // separator.
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace tolvex::text
