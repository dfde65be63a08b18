/*
 * Table tests for ParseDuration, FormatDuration and FormatDurationSeconds over Duration, whose
 * unit is one nanosecond ("10ns" is 10). Parsing takes an optional sign followed by
 * number-and-unit pairs in any order, and failures carry a fixed message that quotes the input.
 * FormatDuration's text must parse back to the same value, and FormatDurationSeconds rounds to
 * whole seconds.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace meshkeep::base {
namespace {

// These are the extremes of Duration; parsing must reach each of them exactly, and one nanosecond
// past either must fail.
constexpr Duration kMax = std::numeric_limits<Duration>::max();
constexpr Duration kMin = std::numeric_limits<Duration>::min();

TEST(DurationTest, Parses) {
  struct Row {
    const char* in;
    Duration want;
  };
  // Pairs are summed whatever their order, so "10.5s4m" is 4m plus 10.5s, and both micro signs are
  // accepted. A long fraction of an hour must land on exactly 20 minutes. The negative extreme
  // parses even though its magnitude is one past kMax.
  const Row rows[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5 * kSecond},
      {"30s", 30 * kSecond},
      {"-5s", -5 * kSecond},
      {"+5s", 5 * kSecond},
      {"5.0s", 5 * kSecond},
      {"5.6s", 5 * kSecond + 600 * kMillisecond},
      {"5.s", 5 * kSecond},
      {".5s", 500 * kMillisecond},
      {"1.004s", kSecond + 4 * kMillisecond},
      {"100.00100s", 100 * kSecond + 1 * kMillisecond},
      {"10ns", 10},
      {"11us", 11 * kMicrosecond},
      {"12\u00b5s", 12 * kMicrosecond},
      {"12\u03bcs", 12 * kMicrosecond},
      {"13ms", 13 * kMillisecond},
      {"15m", 15 * kMinute},
      {"16h", 16 * kHour},
      {"3h30m", 3 * kHour + 30 * kMinute},
      {"10.5s4m", 4 * kMinute + 10 * kSecond + 500 * kMillisecond},
      {"-2m3.4s", -(2 * kMinute + 3 * kSecond + 400 * kMillisecond)},
      {"1h2m3s4ms5us6ns", kHour + 2 * kMinute + 3 * kSecond + 4 * kMillisecond + 5 * kMicrosecond + 6},
      {"39h9m14.425s", 39 * kHour + 9 * kMinute + 14 * kSecond + 425 * kMillisecond},
      {"1.5h", 90 * kMinute},
      {"0.3333333333333333333h", 20 * kMinute},
      {"9007199254740993ns", 9007199254740993},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-9223372036s854ms775us808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    auto d = ParseDuration(r.in);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, r.want);
  }
}

TEST(DurationTest, RejectsWithTheReason) {
  struct Row {
    const char* in;
    const char* want;
  };
  // A number without a unit is rejected except zero, and a sign after the first pair is read as
  // part of the unit, giving "h-". A value past the range fails with the plain invalid message,
  // whether it comes from a single number, from summed pairs, or from a unit multiplier as in
  // "3000000h".
  const Row rows[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1h-2m", R"(time: unknown unit "h-" in duration "1h-2m")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"3.", R"(time: missing unit in duration "3.")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"\xff", R"(time: invalid duration "\xff")"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    auto d = ParseDuration(r.in);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), r.want);
  }
}

TEST(DurationTest, FormatsTheShortestTextThatParsesBack) {
  struct Row {
    Duration d;
    const char* want;
  };
  // Hours are the largest unit, and once h or m appears the lower parts down to seconds are
  // written even when zero (1h0m0s). Under a second, one unit of ns, µs or ms is chosen, with a
  // decimal fraction; 1100 gives 1.1µs.
  const Row rows[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1100, "1.1\u00b5s"},
      {2200 * kMicrosecond, "2.2ms"},
      {3300 * kMillisecond, "3.3s"},
      {4 * kMinute + 5 * kSecond, "4m5s"},
      {4 * kMinute + 5001 * kMillisecond, "4m5.001s"},
      {5 * kHour + 6 * kMinute + 7001 * kMillisecond, "5h6m7.001s"},
      {8 * kMinute + 1, "8m0.000000001s"},
      {kHour, "1h0m0s"},
      {30 * kSecond, "30s"},
      {-1500 * kMillisecond, "-1.5s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(FormatDuration(r.d), r.want);
    // Parsing the formatted text back shows the format loses nothing for each row, including both
    // extremes.
    auto back = ParseDuration(FormatDuration(r.d));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r.d);
  }
}

TEST(DurationTest, FormatsWholeSecondsRoundingHalvesAwayFromZero) {
  struct Row {
    Duration d;
    const char* want;
  };
  // Halves round away from zero: -4.5s gives -5s and 59.5s carries into 1m0s, and values under a
  // minute have no m part. At kMax and kMin the fraction is dropped instead, so 16.85…s prints as
  // 16s.
  const Row rows[] = {
      {0, "0s"},
      {499 * kMillisecond, "0s"},
      {-499 * kMillisecond, "0s"},
      {500 * kMillisecond, "1s"},
      {-500 * kMillisecond, "-1s"},
      {59 * kSecond, "59s"},
      {59 * kSecond + 499 * kMillisecond, "59s"},
      {59 * kSecond + 500 * kMillisecond, "1m0s"},
      {kMinute, "1m0s"},
      {kHour + 2 * kMinute + 5 * kSecond, "1h2m5s"},
      {kHour + 2 * kMinute + 4 * kSecond + 600 * kMillisecond, "1h2m5s"},
      {-5 * kSecond, "-5s"},
      {-4 * kSecond - 500 * kMillisecond, "-5s"},
      {3 * kMinute + 1, "3m0s"},
      {kMax, "2562047h47m16s"},
      {kMin, "-2562047h47m16s"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(FormatDurationSeconds(r.d), r.want);
  }
}

}  // namespace
}  // namespace meshkeep::base
