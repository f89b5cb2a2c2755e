/*
 * Converts between time points and RFC 3339 text, and writes local time from strftime patterns.
 * Formatting splits an instant into whole seconds and a fraction, with the zone offset taken from
 * localTm. Parsing eats the input field by field from the front, then works out UTC seconds and
 * adds the fraction last. Both directions handle zeroTime() apart, because its stored value is not
 * really year 1.
 */
#include "base/rfc3339.hpp"

#include <date/date.h>

#include <cstdint>
#include <ctime>
#include <locale>

#include "base/time_quote.hpp"

namespace tolvex::text {

namespace {

using SysTime = std::chrono::system_clock::time_point;

// The local zone comes from the C library: TZ may hold a POSIX rule, which
// the date library's zone database does not read.
std::tm localTm(std::chrono::sys_seconds t) {
  const std::time_t tt = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

void appendTwoDigits(std::string& out, long v) {
  if (v < 10) out.push_back('0');
  out += std::to_string(v);
}

std::string formatRFC3339Impl(SysTime t, bool utc, bool withFraction) {
  using namespace std::chrono;
  if (t == zeroTime()) return "0001-01-01T00:00:00Z";
  // Whole seconds and the fraction apart, so that shifting by the offset
  // cannot overflow near the ends of the nanosecond range.
  const sys_seconds secs = floor<seconds>(t);
  // floor rounds down, so the fraction is never negative: half a second before 1970 is secs -1 and
  // nanos 500000000.
  const long nanos = static_cast<long>(duration_cast<nanoseconds>(t - secs).count());
  const long offset = utc ? 0 : localTm(secs).tm_gmtoff;  // seconds east of UTC
  std::string out = date::format(std::locale::classic(), "%FT%T", secs + seconds{offset});
  if (withFraction && nanos != 0) {
    std::string frac = std::to_string(nanos);
    // Leading zeros restore the place value: 5000 becomes 000005000 and is then trimmed to 000005.
    // The trimming stops because nanos is not 0.
    frac.insert(0, 9 - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  // A zero offset is written as Z even in a local zone; seconds of an offset
  // are dropped.
  long zone = offset / 60;
  if (zone == 0) {
    out.push_back('Z');
  } else {
    // The sign is taken off before the split into hours and minutes: -12600 seconds are -210
    // minutes, written -03:30.
    out.push_back(zone < 0 ? '-' : '+');
    if (zone < 0) zone = -zone;
    appendTwoDigits(out, zone / 60);
    out.push_back(':');
    appendTwoDigits(out, zone % 60);
  }
  return out;
}

}  // namespace

SysTime zeroTime() { return SysTime::min(); }

std::string formatRFC3339Nano(SysTime t, bool utc) { return formatRFC3339Impl(t, utc, true); }

std::string formatRFC3339(SysTime t, bool utc) { return formatRFC3339Impl(t, utc, false); }

std::string formatLocal(SysTime t, const char* strftimePattern) {
  const std::tm tm = localTm(std::chrono::floor<std::chrono::seconds>(t));
  std::string buf(64, '\0');
  for (;;) {
    // The buffer grows from 64 through 256, 1024 and 4096 to 16384 bytes. A 0 at that last size is
    // taken as an empty result, which is also what text too long for it gives.
    std::size_t n = std::strftime(buf.data(), buf.size(), strftimePattern, &tm);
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

// offsetSeconds must not be null. It is written once the date is known to exist, so the earlier
// errors leave it untouched.
Result<SysTime> parseRFC3339(std::string_view value, int* offsetSeconds) {
  // Used in error messages only; the steps below fix the format.
  constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
  const std::string whole(value);
  std::string_view rest = value;
  // Captures rest by reference, so the message quotes what is still unread when the failure
  // happens.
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
  // Checks all digits before consuming any, so on failure rest still starts at the field the error
  // has to quote.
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
  // A point or comma without a digit after it is left in place and then fails as a bad zone.
  if (rest.size() >= 2 && (rest[0] == '.' || rest[0] == ',') && rest[1] >= '0' && rest[1] <= '9') {
    rest.remove_prefix(1);
    std::size_t n = 0;
    while (isDigitAt(n)) {
      // Digits past the ninth are read but do not count.
      if (n < 9) nanos = nanos * 10 + (rest[n] - '0');
      ++n;
    }
    // Scales a short fraction to nanoseconds: .5 reads as 5 and eight steps make it 500000000.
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
    // Kept to restore the sign in error messages and to read it again for the offset.
    std::string_view save = rest;
    rest.remove_prefix(1);
    if (!number(2, oh)) {
      rest = save;
      return cannot("Z07:00");
    }
    // The colon was already checked as rest[3].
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
  if (!rest.empty())
    return fail("parsing time " + timeQuote(whole) + ": extra text: " + timeQuote(rest));

  using namespace std::chrono;
  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  // The day can be judged only with its month and year: 29 February passes in 2024 but not in
  // 2023.
  if (!ymd.ok()) return outOfRange("day");
  const date::sys_seconds instant =
      date::sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} - seconds{offset};
  *offsetSeconds = offset;
  // Has to come before the conversion to nanoseconds, which year 1 would overflow. It compares
  // instants, so 0001-01-01T01:00:00+01:00 gives zeroTime() as well.
  if (instant == date::sys_days{date::year{1} / 1 / 1} && nanos == 0) return zeroTime();
  const std::int64_t secs = instant.time_since_epoch().count();
  std::int64_t ns;
  // Besides overflow, the lowest value itself is refused, since it would read as zeroTime().
  if (__builtin_mul_overflow(secs, std::int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<std::int64_t>(nanos), &ns) ||
      ns == SysTime::min().time_since_epoch().count())
    return outOfRange("year");
  return SysTime(duration_cast<SysTime::duration>(nanoseconds(ns)));
}

}  // namespace tolvex::text
