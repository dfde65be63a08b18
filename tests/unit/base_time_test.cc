/*
 * Exercises the Time value type and the two clocks. Time values are built from Unix seconds,
 * nanoseconds and an optional UTC offset, and the offset changes only how the instant is written.
 * The tests cover the year-one zero value, RFC 3339 formatting with trimmed fractions, parsing and
 * its error texts, comparison by instant, Unix unit conversions and saturating arithmetic. The
 * clock tests set the system clock, which reads UTC, against a manual clock whose wall and
 * monotonic readings move only on Advance and Set.
 */
#include "base/time.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "base/clock.h"

namespace meshkeep::base {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(TimeTest, ZeroTimeIsYearOne) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  // The zero value is midnight on the first day of year one, not the Unix epoch. That is why
  // FromUnix(0, 0) below does not count as zero.
  EXPECT_EQ(zero.Unix(), Time::kZeroUnixSeconds);
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.FormatRFC3339(), "0001-01-01T00:00:00Z");
  auto parsed = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
  EXPECT_FALSE(Time::FromUnix(0, 0).IsZero());
}

TEST(TimeTest, FormatsWithUpToNineFractionalDigits) {
  struct Row {
    Time t;
    const char* nano;
    const char* seconds;
  };
  // The nano form trims trailing zeros from the fraction and drops it entirely when it is zero:
  // 500000000 ns prints ".5", 120000000 prints ".12", and 100 prints ".0000001". The seconds form
  // always drops the fraction. At +02:00, 22:13:20 UTC reads 00:13:20 on the next day; at -05:30
  // it reads 16:43:20.
  const Row rows[] = {
      {Time::FromUnix(0, 0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1700000000, 500000000), "2023-11-14T22:13:20.5Z", "2023-11-14T22:13:20Z"},
      {Time::FromUnix(1700000000, 123456789), "2023-11-14T22:13:20.123456789Z", "2023-11-14T22:13:20Z"},
      {Time::FromUnix(1700000000, 100), "2023-11-14T22:13:20.0000001Z", "2023-11-14T22:13:20Z"},
      {Time::FromUnix(1700000000, 1), "2023-11-14T22:13:20.000000001Z", "2023-11-14T22:13:20Z"},
      {Time::FromUnix(1700000000, 120000000), "2023-11-14T22:13:20.12Z", "2023-11-14T22:13:20Z"},
      // The offset moves the wall clock, not the instant.
      {Time::FromUnix(1700000000, 0, 7200), "2023-11-15T00:13:20+02:00", "2023-11-15T00:13:20+02:00"},
      {Time::FromUnix(1700000000, 250000000, -(5 * 3600 + 30 * 60)), "2023-11-14T16:43:20.25-05:30",
       "2023-11-14T16:43:20-05:30"},
      {Time::FromUnix(-1, 0), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {Time::FromUnix(951782400, 0), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {Time::FromUnix(253402300799, 999999999), "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59Z"},
      {Time::FromUnix(Time::kZeroUnixSeconds, 0, 3600), "0001-01-01T01:00:00+01:00",
       "0001-01-01T01:00:00+01:00"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.nano);
    EXPECT_EQ(r.t.FormatRFC3339Nano(), r.nano);
    EXPECT_EQ(r.t.FormatRFC3339(), r.seconds);
  }
}

// Every text here is already in its shortest form, so parsing then formatting must give it back
// byte for byte. The list spans both ends of the range and includes a leap day written at +14:00.
TEST(TimeTest, ParsesAndWritesBackTheSameText) {
  for (const char* text : {
           "2024-03-01T12:30:00Z",
           "2024-03-01T12:30:00.5Z",
           "2024-03-01T12:30:00.123456789Z",
           "2024-03-01T12:30:00+02:00",
           "2024-03-01T12:30:00.000000001-07:00",
           "2024-02-29T23:59:59+14:00",
           "1969-07-20T20:17:40Z",
           "0001-01-01T00:00:00Z",
           "9999-12-31T23:59:59.999999999Z",
       }) {
    SCOPED_TRACE(text);
    auto t = Time::ParseRFC3339(text);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->FormatRFC3339Nano(), text);
  }
}

TEST(TimeTest, ParsingNormalisesWhatItCanWriteShorter) {
  struct Row {
    const char* in;
    const char* out;
  };
  // Parsing keeps every nanosecond but not the spelling: trailing zeros and an all-zero fraction
  // disappear, and +00:00 is written back as Z.
  const Row rows[] = {
      {"2024-03-01T12:30:00.500Z", "2024-03-01T12:30:00.5Z"},
      {"2024-03-01T12:30:00.000Z", "2024-03-01T12:30:00Z"},
      {"2024-03-01T12:30:00+00:00", "2024-03-01T12:30:00Z"},
      // Digits beyond nanoseconds are cut off, not rounded.
      {"2024-03-01T12:30:00.1234567899Z", "2024-03-01T12:30:00.123456789Z"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    auto t = Time::ParseRFC3339(r.in);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->FormatRFC3339Nano(), r.out);
  }
}

TEST(TimeTest, RejectsMalformedTexts) {
  struct Row {
    const char* in;
    const char* why;
  };
  // Each message names the input and the layout it was read against, then ends with the reason
  // that EndsWith checks. A comma after the seconds is read as the start of the zone, hence the
  // zone error. Second 60 is refused, and 2023-02-29 fails because 2023 is not a leap year.
  const Row rows[] = {
      {"", "cannot parse"},
      {"2024-03-01", "cannot parse"},
      {"2024-03-01 12:30:00Z", "cannot parse"},
      {"24-03-01T12:30:00Z", "cannot parse"},
      {"2024-3-01T12:30:00Z", "cannot parse"},
      {"2024-03-01T12:30Z", "cannot parse"},
      {"2024-03-01T12:30:00", "cannot parse time zone"},
      {"2024-03-01T12:30:00+0200", "cannot parse time zone"},
      {"2024-03-01T12:30:00 Z", "cannot parse time zone"},
      {"2024-03-01T12:30:00.Z", "cannot parse fractional second"},
      // Only "." introduces a fraction, as RFC 3339 has it.
      {"2024-03-01T12:30:00,25Z", "cannot parse time zone"},
      {"2024-13-01T12:30:00Z", "month out of range"},
      {"2024-00-01T12:30:00Z", "month out of range"},
      {"2023-02-29T12:30:00Z", "day out of range"},
      {"2024-04-31T12:30:00Z", "day out of range"},
      {"2024-03-00T12:30:00Z", "day out of range"},
      {"2024-03-01T24:00:00Z", "hour out of range"},
      {"2024-03-01T12:60:00Z", "minute out of range"},
      {"2024-03-01T12:30:60Z", "second out of range"},
      {"2024-03-01T12:30:00+24:00", "time zone offset out of range"},
      {"2024-03-01T12:30:00Zjunk", "extra text"},
      {"\"2024-03-01T12:30:00Z\"", "cannot parse"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    auto t = Time::ParseRFC3339(r.in);
    ASSERT_FALSE(t);
    EXPECT_THAT(t.error().message(), StartsWith("parsing time "));
    EXPECT_THAT(t.error().message(), HasSubstr(" as \"2006-01-02T15:04:05Z07:00\": "));
    EXPECT_THAT(t.error().message(), ::testing::EndsWith(r.why));
  }
}

// Equality and ordering compare instants only, while Identical also compares the offset. So
// 12:30+02:00 equals 10:30Z but is not identical to it.
TEST(TimeTest, OffsetsCompareAsInstantsButSurviveARoundTrip) {
  auto utc = Time::ParseRFC3339("2024-03-01T10:30:00Z");
  auto plus2 = Time::ParseRFC3339("2024-03-01T12:30:00+02:00");
  ASSERT_TRUE(utc && plus2);
  EXPECT_EQ(*utc, *plus2);
  EXPECT_FALSE(utc->Identical(*plus2));
  EXPECT_EQ(plus2->OffsetSeconds(), 7200);
  EXPECT_EQ(plus2->UTC().FormatRFC3339Nano(), "2024-03-01T10:30:00Z");
  EXPECT_LT(*utc, utc->AddNanos(1));
}

TEST(TimeTest, UnixConversions) {
  const Time t = Time::FromUnix(1700000000, 987654321);
  EXPECT_EQ(t.UnixMilli(), 1700000000987);
  EXPECT_EQ(t.UnixNano(), 1700000000987654321);
  // Before the epoch the millisecond count still rounds toward the past.
  EXPECT_EQ(Time::FromUnix(-1, 500000000).UnixMilli(), -500);
  // Minus one millisecond is stored as second -1 plus 999000000 ns, which keeps the nanosecond
  // part within [0, 1e9).
  EXPECT_EQ(Time::FromUnixMilli(-1).Unix(), -1);
  EXPECT_EQ(Time::FromUnixMilli(-1).Nanosecond(), 999000000);
  EXPECT_EQ(Time::FromUnixMilli(1700000000987).FormatRFC3339Nano(), "2023-11-14T22:13:20.987Z");
  // Nanoseconds outside one second are carried into the seconds.
  EXPECT_EQ(Time::FromUnix(10, 1500000000).Unix(), 11);
  // Negative nanoseconds borrow from the seconds: 10 s minus 1 ns becomes second 9 with 999999999
  // ns.
  EXPECT_EQ(Time::FromUnix(10, -1).Unix(), 9);
  EXPECT_EQ(Time::FromUnix(10, -1).Nanosecond(), 999999999);
}

TEST(TimeTest, ArithmeticCarriesAndSaturates) {
  const Time t = Time::FromUnix(100, 999999999, 3600);
  // Here 100.999999999 s plus 2 ns carries to second 101 with 1 ns, and the +3600 offset is kept.
  const Time later = t.AddNanos(2);
  EXPECT_EQ(later.Unix(), 101);
  EXPECT_EQ(later.Nanosecond(), 1);
  EXPECT_EQ(later.OffsetSeconds(), 3600);
  EXPECT_EQ(t.AddNanos(-1000000000).Unix(), 99);
  EXPECT_EQ(later.Sub(t), 2);
  EXPECT_EQ(t.Sub(later), -2);
  // Sub returns int64 nanoseconds. The span from year one to 9999 is about 3.2e20 ns, beyond the
  // range of int64, so the result is held at the type's max or min.
  EXPECT_EQ(Time::FromUnix(253402300799, 0).Sub(Time()), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Time().Sub(Time::FromUnix(253402300799, 0)), std::numeric_limits<int64_t>::min());

  // Extreme offsets neither overflow nor wrap around.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const Time far_past = t.AddNanos(kMin);
  EXPECT_LT(far_past, t);
  // kMin ns equals -9223372037 s plus 145224192 ns. Added to 100.999999999 s, the fraction carries
  // once, giving second 100 - 9223372037 + 1 with 145224191 ns.
  EXPECT_EQ(far_past.Unix(), 100 - 9223372037 + 1);
  EXPECT_GT(t.AddNanos(kMax), t);
  // Carrying past second kMax would overflow, so the seconds stay at kMax. The next two lines
  // clamp in the same way when a huge step would pass either end.
  EXPECT_EQ(Time::FromUnix(kMax, 999999999).AddNanos(1).Unix(), kMax);
  EXPECT_EQ(Time::FromUnix(kMax - 1, 0).AddNanos(kMax).Unix(), kMax);
  EXPECT_EQ(Time::FromUnix(kMin + 1, 0).AddNanos(kMin).Unix(), kMin);
}

// Now always reports offset zero, so its text ends in Z. Monotonic is only required not to go
// backward between two reads.
TEST(ClockTest, SystemClockIsUtcWallClock) {
  const Time now = SystemClock().Now();
  EXPECT_EQ(now.OffsetSeconds(), 0);
  EXPECT_GT(now.Unix(), 1700000000);  // after the code was written
  EXPECT_EQ(now.FormatRFC3339Nano().back(), 'Z');
  const auto a = SystemClock().Monotonic();
  EXPECT_LE(a, SystemClock().Monotonic());
}

TEST(ClockTest, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(Time::FromUnix(1'700'000'000, 0));
  const auto mono = clock.Monotonic();
  EXPECT_EQ(clock.Now(), Time::FromUnix(1'700'000'000, 0));
  EXPECT_EQ(clock.Monotonic(), mono);

  // Advance moves both readings by the same Duration: 1500 ms takes the wall time to 1700000001.5
  // s and the monotonic reading to 1500 ms past its start.
  clock.Advance(1500 * kMillisecond);
  EXPECT_EQ(clock.Now(), Time::FromUnix(1'700'000'001, 500'000'000));
  EXPECT_EQ(clock.Monotonic() - mono, std::chrono::milliseconds(1500));

  // A step of the wall clock, as an operator's date command makes, leaves
  // the monotonic reading where it was.
  clock.Set(Time::FromUnix(1'600'000'000, 0));
  EXPECT_EQ(clock.Now(), Time::FromUnix(1'600'000'000, 0));
  EXPECT_EQ(clock.Monotonic() - mono, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace meshkeep::base
