/*
 * Exercises SigningLease, which remembers the proposal it last granted for one head and refuses a
 * different proposal for that head until the lease has run on monotonic time. Each test builds the
 * lease over a file in a temporary directory and a ManualClock, calls Load, then Reserve. Reserve
 * yields a bool, or an error when the record cannot be saved. Load yields a value only for a
 * damaged record, and the file lets a restarted lease keep refusing.
 */
#include "daemon/signing_lease.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "support/files.h"

namespace meshkeep::daemon {
namespace {

constexpr base::Duration kLease = 15 * base::kSecond;
const base::Time kStart = base::Time::FromUnix(1700000000, 0);

TEST(SigningLease, SameProposalAgainDifferentRefusedUntilTheLeaseEnds) {
  testing::TempDir dir;
  base::ManualClock clock(kStart);
  SigningLease lease(dir / "signing_lease.json", kLease, clock);
  EXPECT_FALSE(lease.Load().has_value());
  const LeaseHead head{false, 1, 4, std::string(64, 'a')};
  const LeaseHead other_head{false, 1, 5, std::string(64, 'b')};
  struct Step {
    const char* name;
    LeaseHead head;
    const char* next;
    int64_t at_seconds;  // since the start, on both clocks
    bool granted;
  };
  // Worked trace with a 15-second lease: X granted at 0 sets the end to 15, so re-sending X at 5
  // is granted without moving it, Y is refused at 14 and granted at 16. other_head at 17 replaces
  // the record, so Y at 18 starts a lease ending at 33: W is refused at 19 and granted at 34.
  const Step steps[] = {
      {"first proposal", head, "X", 0, true},
      {"the same proposal again", head, "X", 5, true},
      {"another proposal inside the lease", head, "Y", 14, false},
      {"re-sending did not extend the lease", head, "Y", 16, true},
      {"another head meanwhile", other_head, "Z", 17, true},
      {"the first head again: its record is gone", head, "Y", 18, true},
      {"another proposal on that head", head, "W", 19, false},
      {"after the lease", head, "W", 34, true},
      {"open mode is a head of its own", LeaseHead::OpenMode(), "G1", 35, true},
      {"a second genesis", LeaseHead::OpenMode(), "G2", 38, false},
  };
  int64_t at = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Advance by the gap since the previous step, so at_seconds stays an absolute offset from
    // kStart.
    clock.Advance((s.at_seconds - at) * base::kSecond);
    at = s.at_seconds;
    auto got = lease.Reserve(s.head, s.next);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, s.granted);
  }
}

// Only the monotonic clock ends a running lease: a wall clock stepped back
// an hour or forward a day changes nothing.
TEST(SigningLease, WallClockStepsNeitherEndNorStretchTheLease) {
  for (const int64_t step : {-3600 * base::kSecond, 86400 * base::kSecond}) {
    SCOPED_TRACE(step);
    testing::TempDir dir;
    base::ManualClock clock(kStart);
    SigningLease lease(dir / "signing_lease.json", kLease, clock);
    lease.Load();
    ASSERT_EQ(lease.Reserve(LeaseHead::OpenMode(), "G1"), true);
    // Set moves only the wall time; refusals until 14 seconds and a grant at 16 show the lease
    // still ends on monotonic time.
    clock.Set(kStart.AddNanos(step));
    EXPECT_EQ(lease.Reserve(LeaseHead::OpenMode(), "G2"), false);
    clock.Advance(14 * base::kSecond);
    EXPECT_EQ(lease.Reserve(LeaseHead::OpenMode(), "G2"), false);
    clock.Advance(2 * base::kSecond);
    EXPECT_EQ(lease.Reserve(LeaseHead::OpenMode(), "G2"), true);
  }
}

TEST(SigningLease, RecordSurvivesARestart) {
  testing::TempDir dir;
  const LeaseHead head{false, 1, 4, std::string(64, 'a')};
  {
    base::ManualClock clock(kStart);
    SigningLease lease(dir / "signing_lease.json", kLease, clock);
    lease.Load();
    ASSERT_EQ(lease.Reserve(head, "X"), true);
  }
  base::ManualClock clock(kStart.AddNanos(base::kSecond));
  SigningLease restarted(dir / "signing_lease.json", kLease, clock);
  EXPECT_FALSE(restarted.Load().has_value());
  clock.Advance(base::kSecond);
  // At two seconds Y is still refused and X is granted as a re-send; at fifteen, the end the first
  // instance recorded, Y is granted.
  EXPECT_EQ(restarted.Reserve(head, "Y"), false);
  EXPECT_EQ(restarted.Reserve(head, "X"), true);
  clock.Advance(13 * base::kSecond);
  EXPECT_EQ(restarted.Reserve(head, "Y"), true);
}

// Read back with the wall clock an hour behind the one that wrote it, the
// record's end lies far ahead: that is a full lease from now, not none.
TEST(SigningLease, RecordReadBackAfterTheClockWentBackHoldsOneLease) {
  testing::TempDir dir;
  {
    base::ManualClock clock(kStart);
    SigningLease lease(dir / "signing_lease.json", kLease, clock);
    lease.Load();
    ASSERT_EQ(lease.Reserve(LeaseHead::OpenMode(), "G1"), true);
  }
  base::ManualClock clock(kStart.AddNanos(-3600 * base::kSecond));
  SigningLease restarted(dir / "signing_lease.json", kLease, clock);
  EXPECT_FALSE(restarted.Load().has_value());
  // The stored end lies 3615 seconds ahead of this wall clock and is cut to 15 from the load,
  // hence refused at 14 and granted at 16.
  EXPECT_EQ(restarted.Reserve(LeaseHead::OpenMode(), "G2"), false);
  clock.Advance(14 * base::kSecond);
  EXPECT_EQ(restarted.Reserve(LeaseHead::OpenMode(), "G2"), false);
  clock.Advance(2 * base::kSecond);
  EXPECT_EQ(restarted.Reserve(LeaseHead::OpenMode(), "G2"), true);
}

TEST(SigningLease, DamagedRecordRefusesEveryHeadForOneLease) {
  testing::TempDir dir;
  testing::WriteFile(dir / "signing_lease.json", "{\"head\":");
  base::ManualClock clock(kStart);
  SigningLease lease(dir / "signing_lease.json", kLease, clock);
  EXPECT_TRUE(lease.Load().has_value());
  clock.Advance(base::kSecond);
  // Even open mode is refused one second after the load; at 16 seconds any head is granted again.
  EXPECT_EQ(lease.Reserve(LeaseHead::OpenMode(), "G"), false);
  clock.Advance(15 * base::kSecond);
  EXPECT_EQ(lease.Reserve(LeaseHead::OpenMode(), "G"), true);
}

TEST(SigningLease, UnwritableRecordMeansNoSignature) {
  base::ManualClock clock(kStart);
  SigningLease lease("/nonexistent-dir/signing_lease.json", kLease, clock);
  lease.Load();
  auto got = lease.Reserve(LeaseHead::OpenMode(), "G");
  ASSERT_FALSE(got.has_value());
  // rfind at position 0 can only match at the start, so this tests that the message begins with
  // the prefix.
  EXPECT_EQ(got.error().message().rfind("save signing lease: ", 0), 0u);
}

}  // namespace
}  // namespace meshkeep::daemon
