/*
 * Converts between nanosecond durations and their text form. ParseDuration reads each
 * number-and-unit term, scaling whole and fractional digits separately and checking every step
 * against 2^63, the magnitude of the most negative duration. FormatDuration builds the shortest
 * hours-minutes-seconds or sub-second form, and FormatDurationSeconds rounds to whole seconds
 * before handing off to it.
 */
#include "base/duration.h"

#include <cstdint>

#include "base/quote.h"

namespace meshkeep::base {
namespace {

struct Unit {
  std::string_view name;
  uint64_t nanos;
};
// Unit names with their length in nanoseconds; three spellings share the microsecond value 1000.
constexpr Unit kUnits[] = {{"ns", 1},           {"us", 1000},          {"\xc2\xb5s", 1000},
                           {"\xce\xbcs", 1000}, {"ms", 1000000},       {"s", 1000000000},
                           {"m", 60000000000ULL}, {"h", 3600000000000ULL}};

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Fail("time: invalid duration " + Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, needs no unit.
  if (s == "0") return 0;
  if (s.empty()) return invalid();
  uint64_t total = 0;
  constexpr uint64_t kLimit = 1ULL << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t whole = 0;
    size_t i = 0;
    bool pre = false, overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Checked before multiplying by ten, so a value past 2^63 is caught even if the product
      // wraps.
      if (whole > (kLimit - 1) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) overflow = true;
      pre = true;
      ++i;
    }
    if (overflow) return invalid();
    // Fraction digits count until they would overflow; later ones are ignored.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false, frac_full = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        post = true;
        const uint64_t digit = static_cast<uint64_t>(s[i] - '0');
        ++i;
        if (frac_full) continue;
        if (frac > (kLimit - 1) / 10 || frac * 10 + digit > kLimit) {
          frac_full = true;
          continue;
        }
        frac = frac * 10 + digit;
        scale *= 10;
      }
    }
    if (!pre && !post) return invalid();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Fail("time: missing unit in duration " + Quote(orig));
    const Unit* found = nullptr;
    for (const Unit& cand : kUnits) {
      if (cand.name == unit) found = &cand;
    }
    if (!found) return Fail("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig));
    // 2^63 itself is allowed here: "-9223372036854775808ns" is the most negative duration.
    if (whole > kLimit / found->nanos) return invalid();
    uint64_t v = whole * found->nanos;
    if (frac > 0) {
      // Double precision, computed in this order, gives the values other tools print.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(found->nanos) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
    s.remove_prefix(u);
  }
  // Negating in unsigned arithmetic lets a total of exactly 2^63 become the most negative int64; a
  // positive total must stay one below it.
  if (neg) return static_cast<Duration>(0 - total);
  if (total > kLimit - 1) return invalid();
  return static_cast<Duration>(total);
}

std::string FormatDuration(Duration d) {
  if (d == 0) return "0s";
  const bool neg = d < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  std::string out;
  auto frac = [](uint64_t v, int digits) {
    // v holds `digits` fractional digits; drop trailing zeros.
    std::string f = std::to_string(v);
    // Left-pads with zeros to the full digit count, so 5 in a three-digit field becomes ".005"
    // after trimming, not ".5".
    f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? std::string() : "." + f;
  };
  // Below one second the largest fitting unit is used alone, so 1500 ns prints as 1.5 followed by
  // the microsecond suffix.
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = std::to_string(u / 1000) + frac(u % 1000, 3) + "\xc2\xb5s";
    } else {
      out = std::to_string(u / 1000000) + frac(u % 1000000, 6) + "ms";
    }
  } else {
    const uint64_t secs = u / 1000000000ULL;
    const std::string sec_part = std::to_string(secs % 60) + frac(u % 1000000000ULL, 9) + "s";
    const uint64_t mins = secs / 60;
    if (mins == 0) {
      out = sec_part;
    } else if (mins < 60) {
      out = std::to_string(mins) + "m" + sec_part;
    } else {
      // For 3723.5 s, secs is 3723, the seconds part is "3.5s" and mins is 62, giving "1h2m3.5s";
      // hours are never folded into days.
      out = std::to_string(mins / 60) + "h" + std::to_string(mins % 60) + "m" + sec_part;
    }
  }
  return neg ? "-" + out : out;
}

std::string FormatDurationSeconds(Duration d) {
  // C++ remainder truncates toward zero, so -1.5 s gives rem -0.5 s and whole -1 s, which rounds
  // to -2 s; 2.5 s rounds to 3 s.
  const Duration rem = d % kSecond;  // same sign as d
  Duration whole = d - rem;
  // |rem| >= half a second rounds away from zero; the whole part is already
  // a multiple of a second, so stepping past the int64 limit is impossible
  // except at its very ends, where the whole part stays.
  if (rem >= kSecond / 2 && whole <= INT64_MAX - kSecond) whole += kSecond;
  if (rem <= -kSecond / 2 && whole >= INT64_MIN + kSecond) whole -= kSecond;
  return FormatDuration(whole);
}

}  // namespace meshkeep::base
