/*
 * Checks how NewJoinToken derives a token's expiry from a start time and a lifetime in seconds,
 * with expiries past the latest storable second refused. It also checks that StateWithToken
 * returns a new state holding the token under its id and leaves its input state unchanged.
 */
#include "cluster/tokens.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace meshkeep::cluster {
namespace {

// Seconds in a day, used to build a lifetime of about 400 years.
constexpr int64_t kDay = 86400;

TEST(NewJoinToken, Lifetimes) {
  const base::Time now = base::Time::FromUnix(1765700000, 123456789);
  // Starts 100 seconds before the latest storable second with no fraction, so a lifetime of 100
  // lands exactly on it and 101 passes it.
  const base::Time last_whole = base::Time::FromUnix(kLatestStorableUnixSeconds - 100, 0);
  const std::string refusal = "ttl_seconds too large: the token would expire after 9999-12-31T23:59:59Z";
  // A zero or negative ttl, down to the most negative int64, yields the zero Time. The 400-year
  // lifetime is 12,614,400,000 seconds, about 1.26e19 nanoseconds, which is beyond the int64
  // maximum of about 9.22e18. Its expected result shows the sum is not held as one nanosecond
  // count. A one-nanosecond fraction on the start is enough to push a 100-second lifetime past the
  // limit.
  struct Case {
    std::string name;
    base::Time now;
    int64_t ttl;
    std::string expires;  // RFC 3339, or the error text when `fails`
    bool fails = false;
  } cases[] = {
      {"no lifetime", now, 0, "0001-01-01T00:00:00Z"},
      {"negative", now, -1, "0001-01-01T00:00:00Z"},
      {"most negative", now, std::numeric_limits<int64_t>::min(), "0001-01-01T00:00:00Z"},
      {"one hour", now, 3600, "2025-12-14T09:13:20.123456789Z"},
      {"beyond 64-bit nanoseconds", now, 400 * 365 * kDay, "2425-09-08T08:13:20.123456789Z"},
      {"exactly the last second", last_whole, 100, "9999-12-31T23:59:59Z"},
      {"one second past it", last_whole, 101, refusal, true},
      {"the last second with a fraction", base::Time::FromUnix(kLatestStorableUnixSeconds - 100, 1), 100,
       refusal, true},
      {"largest", now, std::numeric_limits<int64_t>::max(), refusal, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = NewJoinToken("id1", c.now, c.ttl, "node1");
    if (c.fails) {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().message(), c.expires);
      continue;
    }
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->expires_at.FormatRFC3339Nano(), c.expires);
  }
}

TEST(NewJoinToken, FreshAndInUTC) {
  // The extra 2*3600 argument gives the start an offset. The expected strings show the same
  // instant in Z form, and the 60-second lifetime carries the 5 ns fraction into the expiry.
  const base::Time local = base::Time::FromUnix(1765700000, 5, 2 * 3600);
  auto t = NewJoinToken("id1", local, 60, "node1");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->id, "id1");
  EXPECT_EQ(t->issued_by_node_id, "node1");
  EXPECT_EQ(t->created_at.FormatRFC3339Nano(), "2025-12-14T08:13:20.000000005Z");
  EXPECT_EQ(t->expires_at.FormatRFC3339Nano(), "2025-12-14T08:14:20.000000005Z");
  EXPECT_TRUE(t->used_at.IsZero());
  EXPECT_TRUE(t->revoked_at.IsZero());
}

TEST(StateWithToken, AddsOrReplacesWithoutTouchingTheCurrentState) {
  cluster::State current;
  current.version = 1;
  cluster::JoinToken a;
  a.id = "a";
  // The original keeps version 1 and a null token map, while the returned copy takes version 7 and
  // holds one token.
  cluster::State next = StateWithToken(current, a, 7);
  EXPECT_TRUE(current.tokens.is_null());
  EXPECT_EQ(current.version, 1);
  EXPECT_EQ(next.version, 7);
  ASSERT_EQ(next.tokens.size(), 1u);
  a.revoked_at = base::Time::FromUnix(1, 0);
  // A token with an id already present replaces that entry instead of adding a second one. The
  // earlier state still holds the unrevoked token.
  cluster::State revoked = StateWithToken(next, a, 8);
  EXPECT_TRUE(next.tokens.at("a").revoked_at.IsZero());
  EXPECT_FALSE(revoked.tokens.at("a").revoked_at.IsZero());
  EXPECT_EQ(revoked.tokens.size(), 1u);
}

}  // namespace
}  // namespace meshkeep::cluster
