// Wall-clock instants as the cluster state carries them.
//
// A Time is an instant (seconds and nanoseconds since the Unix epoch) plus the
// UTC offset it was read with, so a time read as "...+02:00" is written back
// the same way. The zero value is 0001-01-01T00:00:00Z, the "never" of join
// tokens. Times the system creates come from a Clock (base/clock.h), in UTC
// and with no monotonic part. Plain value type; safe to copy between threads.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace meshkeep::base {

class Time {
 public:
  // Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  Time() = default;  // the zero time
  static Time FromUnix(int64_t sec, int32_t nsec, int32_t offset_seconds = 0);
  static Time FromUnixMilli(int64_t ms);

  bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int32_t OffsetSeconds() const { return offset_; }
  // Nanoseconds since the Unix epoch, wrapping modulo 2^64 like the hash needs.
  int64_t UnixNano() const;
  int64_t UnixMilli() const;

  Time UTC() const { return FromUnix(sec_, nsec_, 0); }
  Time AddNanos(int64_t ns) const;
  // this - other in nanoseconds (saturating).
  int64_t Sub(const Time& other) const;

  // RFC 3339 with up to nine fractional digits, trailing zeros dropped; "Z" for UTC.
  std::string FormatRFC3339Nano() const;
  // RFC 3339 with whole seconds, as the command line prints times.
  std::string FormatRFC3339() const;
  static Result<Time> ParseRFC3339(std::string_view text);

  // Instants compare equal whatever offset they carry.
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }
  // Same instant and same offset: what survives a round trip through text.
  bool Identical(const Time& o) const { return *this == o && offset_ == o.offset_; }

 private:
  std::string Format(bool with_fraction) const;

  int64_t sec_ = kZeroUnixSeconds;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

}  // namespace meshkeep::base
