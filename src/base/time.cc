/*
 * Time stores whole Unix seconds, a nanosecond part that FromUnix keeps in [0, 1e9), and a UTC
 * offset in seconds that only formatting uses. Dates convert to and from day counts through the
 * two civil-date routines, so no libc time zone data is involved. ParseRFC3339 checks each field,
 * converts the local date and time to seconds, then subtracts the offset to reach UTC; Format adds
 * the offset back before splitting into date and time. AddNanos saturates and Sub clamps at the
 * int64 range instead of wrapping.
 */
#include "base/time.h"

#include <time.h>

#include <limits>

#include "base/quote.h"

namespace meshkeep::base {
namespace {

// Wide enough for a 64-bit seconds difference times 1e9 in Sub.
__extension__ typedef __int128 Int128;

// Howard Hinnant's civil-date algorithms: exact for the whole proleptic
// Gregorian calendar, no libc time zone state involved.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months 13 and 14 of the year before, so a leap day ends its
  // year. Traced: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306, doe 135080 and a result of 0.
  y -= m <= 2;
  // Eras are 400-year blocks of 146097 days; subtracting 399 makes the division floor for negative
  // years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

// Inverse of DaysFromCivil: 0 gives 1970-01-01, and the year moves up by one when the March-based
// month lands in January or February.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Division rounded toward negative infinity: FloorDiv(-1500, 1000) is -2 where plain / gives -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Writes a non-negative v zero-padded to width; 0 still writes one digit, and 24 bytes hold the
// digits of any int64.
void AppendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

}  // namespace

Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offset_seconds) {
  Time t;
  // FromUnix(10, -500000000) becomes 9 s and 500000000 ns, so the stored nanosecond part is never
  // negative.
  sec += FloorDiv(nsec, 1000000000);
  nsec = static_cast<int32_t>(nsec - FloorDiv(nsec, 1000000000) * 1000000000);
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromUnixMilli(int64_t ms) {
  return FromUnix(FloorDiv(ms, 1000), static_cast<int32_t>((ms - FloorDiv(ms, 1000) * 1000) * 1000000));
}

int64_t Time::UnixNano() const {
  uint64_t v = static_cast<uint64_t>(sec_) * 1000000000ULL + static_cast<uint64_t>(nsec_);
  return static_cast<int64_t>(v);
}

// With a non-negative nanosecond part, -1.5 s is stored as -2 s and 500000000 ns and yields -2000
// + 500 = -1500.
int64_t Time::UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }

Time Time::AddNanos(int64_t ns) const {
  // Whole seconds and a non-negative remainder, without the overflow that
  // multiplying the floor back would hit at INT64_MIN.
  int64_t whole = ns / 1000000000;
  int64_t rest = ns % 1000000000;
  // Example: ns = -1 gives whole -1 and rest 999999999.
  if (rest < 0) {
    rest += 1000000000;
    --whole;
  }
  int64_t s;
  if (__builtin_add_overflow(sec_, whole, &s)) {
    // Saturate: far past or far future, never a wrapped-around time.
    return whole < 0 ? FromUnix(std::numeric_limits<int64_t>::min(), 0, offset_)
                     : FromUnix(std::numeric_limits<int64_t>::max(), 999999999, offset_);
  }
  // Both parts are below 1e9, so their sum fits int32 and at most one second carries.
  int32_t n = static_cast<int32_t>(nsec_ + rest);
  if (n >= 1000000000) {
    if (s == std::numeric_limits<int64_t>::max()) return FromUnix(s, 999999999, offset_);
    ++s;
    n -= 1000000000;
  }
  return FromUnix(s, n, offset_);
}

int64_t Time::Sub(const Time& o) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  Int128 d = static_cast<Int128>(sec_ - o.sec_) * 1000000000 + (nsec_ - o.nsec_);
  if (d > kMax) return kMax;
  if (d < kMin) return kMin;
  return static_cast<int64_t>(d);
}

std::string Time::Format(bool with_fraction) const {
  const int64_t local = sec_ + offset_;
  // Floor division keeps secs in [0, 86400), so a time before the epoch falls on the previous day.
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  const Civil c = CivilFromDays(days);
  std::string out;
  out.reserve(35);
  // The year is padded to four digits and its sign added in front: year -1 prints as -0001.
  AppendDigits(out, c.year < 0 ? -c.year : c.year, 4);
  if (c.year < 0) out.insert(out.begin(), '-');
  out.push_back('-');
  AppendDigits(out, c.month, 2);
  out.push_back('-');
  AppendDigits(out, c.day, 2);
  out.push_back('T');
  AppendDigits(out, secs / 3600, 2);
  out.push_back(':');
  AppendDigits(out, secs / 60 % 60, 2);
  out.push_back(':');
  AppendDigits(out, secs % 60, 2);
  if (with_fraction && nsec_ != 0) {
    std::string frac;
    // Trailing zeros are dropped below: 500000000 ns prints as .5.
    AppendDigits(frac, nsec_, 9);
    while (frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  if (offset_ == 0) {
    out.push_back('Z');
  } else {
    // An offset of -19800 s prints as -05:30; any seconds in an offset are not shown.
    int32_t off = offset_;
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    AppendDigits(out, off / 3600, 2);
    out.push_back(':');
    AppendDigits(out, off / 60 % 60, 2);
  }
  return out;
}

std::string Time::FormatRFC3339Nano() const { return Format(true); }
std::string Time::FormatRFC3339() const { return Format(false); }

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Fail("parsing time " + Quote(s) + " as " + Quote(kLayout) + ": " + std::string(why));
  };
  size_t i = 0;
  auto digits = [&](int n, int64_t& v) {
    if (i + n > s.size()) return false;
    v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  auto expect = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  int64_t year, month, day, hour, minute, second;
  // Every field has a fixed width and every separator must be the exact character.
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day) ||
      !expect('T') || !digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') ||
      !digits(2, second)) {
    return fail("cannot parse");
  }
  if (month < 1 || month > 12) return fail("month out of range");
  // DaysIn uses the parsed year, so 2024-02-29 passes while 2023-02-29 is out of range; a second
  // of 60 is rejected below.
  if (day < 1 || day > DaysIn(year, static_cast<unsigned>(month))) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  int64_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, so the value is truncated, not rounded; ".5"
      // then scales from 5 to 500000000.
      if (n < 9) nsec = nsec * 10 + (s[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return fail("cannot parse fractional second");
    for (int k = n; k < 9; ++k) nsec *= 10;
  }
  int64_t offset = 0;
  if (expect('Z')) {
    offset = 0;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const bool neg = s[i] == '-';
    ++i;
    int64_t oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om)) return fail("cannot parse time zone");
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    // "+05:30" gives 19800, which is subtracted below to reach UTC while the offset itself is kept
    // for formatting.
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return fail("cannot parse time zone");
  }
  if (i != s.size()) return fail("extra text");
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const int64_t unix = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return FromUnix(unix, static_cast<int32_t>(nsec), static_cast<int32_t>(offset));
}

}  // namespace meshkeep::base
