// Durations as operators type them: "90s", "1h30m", "1.5h", "300ms".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace meshkeep::base {

// Nanoseconds, like the durations the flags and timeouts use.
using Duration = int64_t;

constexpr Duration kNanosecond = 1;
constexpr Duration kMicrosecond = 1000;
constexpr Duration kMillisecond = 1000 * kMicrosecond;
constexpr Duration kSecond = 1000 * kMillisecond;
constexpr Duration kMinute = 60 * kSecond;
constexpr Duration kHour = 60 * kMinute;

// A signed sequence of decimal numbers, each with an optional fraction and a
// unit of "ns", "us" (or "µs"), "ms", "s", "m", "h". "0" alone is allowed.
// Errors read `time: invalid duration "<text>"` (or `missing unit`,
// `unknown unit`).
Result<Duration> ParseDuration(std::string_view text);

// "1h2m3.5s", "1.5ms", "0s": the shortest form that parses back.
std::string FormatDuration(Duration d);

// d rounded to whole seconds (halves away from zero) in FormatDuration's
// form: "0s", "59s", "1m0s", "1h2m5s", "-5s". How the command line prints ages.
std::string FormatDurationSeconds(Duration d);

}  // namespace meshkeep::base
