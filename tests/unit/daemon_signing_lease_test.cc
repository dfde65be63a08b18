#include "daemon/signing_lease.h"

#include <gtest/gtest.h>

#include "support/files.h"

namespace meshkeep::daemon {
namespace {

TEST(SigningLease, SameProposalAgainDifferentRefusedUntilTheLeaseEnds) {
  testing::TempDir dir;
  const base::Time t0 = base::Time::FromUnix(1700000000, 0);
  SigningLease lease(dir / "signing_lease.json", 15 * base::kSecond);
  EXPECT_FALSE(lease.Load(t0).has_value());
  const LeaseHead head{false, 1, 4, std::string(64, 'a')};
  const LeaseHead other_head{false, 1, 5, std::string(64, 'b')};
  struct Step {
    const char* name;
    LeaseHead head;
    const char* next;
    int64_t at_seconds;
    bool granted;
  };
  const Step steps[] = {
      {"first proposal", head, "X", 0, true},
      {"the same proposal again", head, "X", 5, true},
      {"another proposal inside the lease", head, "Y", 19, false},  // renewed at 5 s
      {"another head meanwhile", other_head, "Z", 10, true},
      {"the first head again: its record is gone", head, "Y", 11, true},
      {"another proposal on that head", head, "W", 12, false},
      {"after the lease", head, "W", 26, true},
      {"open mode is a head of its own", LeaseHead::OpenMode(), "G1", 27, true},
      {"a second genesis", LeaseHead::OpenMode(), "G2", 30, false},
      {"a clock set far back does not stretch the lease", LeaseHead::OpenMode(), "G2", -3600, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto got = lease.Reserve(s.head, s.next, t0.AddNanos(s.at_seconds * base::kSecond));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, s.granted);
  }
}

TEST(SigningLease, RecordSurvivesARestart) {
  testing::TempDir dir;
  const base::Time t0 = base::Time::FromUnix(1700000000, 0);
  const LeaseHead head{false, 1, 4, std::string(64, 'a')};
  {
    SigningLease lease(dir / "signing_lease.json", 15 * base::kSecond);
    lease.Load(t0);
    ASSERT_EQ(lease.Reserve(head, "X", t0), true);
  }
  SigningLease restarted(dir / "signing_lease.json", 15 * base::kSecond);
  EXPECT_FALSE(restarted.Load(t0.AddNanos(base::kSecond)).has_value());
  EXPECT_EQ(restarted.Reserve(head, "Y", t0.AddNanos(2 * base::kSecond)), false);
  EXPECT_EQ(restarted.Reserve(head, "X", t0.AddNanos(3 * base::kSecond)), true);
  EXPECT_EQ(restarted.Reserve(head, "Y", t0.AddNanos(20 * base::kSecond)), true);
}

TEST(SigningLease, DamagedRecordRefusesEveryHeadForOneLease) {
  testing::TempDir dir;
  testing::WriteFile(dir / "signing_lease.json", "{\"head\":");
  const base::Time t0 = base::Time::FromUnix(1700000000, 0);
  SigningLease lease(dir / "signing_lease.json", 15 * base::kSecond);
  EXPECT_TRUE(lease.Load(t0).has_value());
  EXPECT_EQ(lease.Reserve(LeaseHead::OpenMode(), "G", t0.AddNanos(base::kSecond)), false);
  EXPECT_EQ(lease.Reserve(LeaseHead::OpenMode(), "G", t0.AddNanos(16 * base::kSecond)), true);
}

TEST(SigningLease, UnwritableRecordMeansNoSignature) {
  SigningLease lease("/nonexistent-dir/signing_lease.json", 15 * base::kSecond);
  lease.Load(base::Time::FromUnix(1700000000, 0));
  auto got = lease.Reserve(LeaseHead::OpenMode(), "G", base::Time::FromUnix(1700000000, 0));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message().rfind("save signing lease: ", 0), 0u);
}

}  // namespace
}  // namespace meshkeep::daemon
