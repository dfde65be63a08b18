/*
 * Exercises the replicator, which journals local state changes as operations and stamps versions,
 * together with its loading from disk and the throttle on clock-ahead warnings. The first test
 * follows one change through recording, withdrawal and reload. The others check that a secure-mode
 * state ends journaling, and that an undecodable journal file stops loading without echoing its
 * contents.
 */
#include "daemon/replicator.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/duration.h"
#include "config/journal_file.h"
#include "support/files.h"

namespace meshkeep::daemon {
namespace {

using meshkeep::testing::TempDir;
using meshkeep::testing::WriteFile;

// A wall-clock value in Unix milliseconds, used both as a state version and as a time.
constexpr int64_t kNow = 1'800'000'000'000;

// A minimal open-mode state at version v with one node. Tokens and clients are marked present, so
// they start as empty maps rather than absent ones.
cluster::State Open(cluster::Version v) {
  cluster::State s;
  s.version = v;
  s.cluster = {"c1", "net", "10.99.0.0/24", ""};
  s.nodes.emplace("n1", cluster::Node{"n1", "one", "10.99.0.1", "", "", {}, "", false, {}});
  s.tokens.set_present();
  s.clients.set_present();
  return s;
}

TEST(ReplicatorTest, LocalChangeIsJournaledFirstAndVersionsNeverGoBack) {
  TempDir dir;
  const config::Paths paths = config::PathsIn(dir.path());
  auto r = Replicator::Load(paths, Open(kNow));
  ASSERT_TRUE(r) << r.error().message();
  // The current version is a year ahead (a fast clock's): the next one is
  // above it, whatever the handler stamped.
  const cluster::State current = Open(kNow + 365LL * 24 * 3600 * 1000);
  // next carries the handler's lower stamp kNow. RecordLocalChange rewrites next.version in place,
  // to current.version + 1.
  cluster::State next = current;
  next.version = kNow;
  next.tokens.emplace("t1", cluster::JoinToken{"t1", {}, {}, {}, {}, "n1"});
  ASSERT_TRUE(r->RecordLocalChange(paths, current, next, "n1", kNow));
  EXPECT_EQ(next.version, current.version + 1);
  auto saved = config::LoadJournal(paths);
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_EQ(saved->ops.size(), 1u);
  // Journal keys join the entity kind and its id, here token and t1.
  EXPECT_EQ(saved->ops.begin()->first, "token:t1");
  // WireJson is the journal in the form carried to peers; it names the token operation while that
  // operation is pending.
  EXPECT_NE(r->WireJson().find("\"token\""), std::string::npos);

  // A commit that failed after it: the operation is withdrawn, on disk too.
  r->ForgetLastChange(paths);
  EXPECT_TRUE(config::LoadJournal(paths)->ops.empty());
  EXPECT_EQ(r->WireJson(), "") << "nothing pending: the state answer carries no journal";

  // A restart starts the clock after everything the files hold.
  cluster::State again = Open(kNow);
  // Records the change again, so an operation with its hlt is on disk before the reload.
  ASSERT_TRUE(r->RecordLocalChange(paths, current, next, "n1", kNow));
  auto reloaded = Replicator::Load(paths, again);
  ASSERT_TRUE(reloaded);
  // The reloaded clock's last value is at least the stored operation's hlt, so times issued after
  // a restart do not fall behind it.
  EXPECT_GE(reloaded->clock().last(), r->journal().ops.begin()->second.hlt);
}

// A change whose result is in secure mode empties the journal and keeps the version the change
// carries, here 7. Later changes in secure mode add nothing to the journal and keep that version.
TEST(ReplicatorTest, SecureModeKeepsNoJournal) {
  TempDir dir;
  const config::Paths paths = config::PathsIn(dir.path());
  auto r = Replicator::Load(paths, Open(kNow));
  ASSERT_TRUE(r);
  cluster::State open = Open(kNow), next = open;
  next.clients.emplace("c1", cluster::ClientPeer{"c1", "x", "", "10.99.0.9", {}, {}, "n1"});
  ASSERT_TRUE(r->RecordLocalChange(paths, open, next, "n1", kNow));
  ASSERT_FALSE(r->journal().empty());
  // Enablement: the certified genesis lacks the client; the journal ends.
  cluster::State secure = open;
  secure.security.mode = "secure";
  secure.version = 7;
  ASSERT_TRUE(r->RecordLocalChange(paths, next, secure, "n1", kNow));
  EXPECT_TRUE(r->journal().empty());
  EXPECT_EQ(secure.version, 7) << "a certified state keeps its version";
  cluster::State secure2 = secure;
  secure2.tokens.emplace("t1", cluster::JoinToken{"t1", {}, {}, {}, {}, "n1"});
  ASSERT_TRUE(r->RecordLocalChange(paths, secure, secure2, "n1", kNow));
  EXPECT_TRUE(r->journal().empty());
  EXPECT_EQ(secure2.version, 7);
}

TEST(ReplicatorTest, UnreadableJournalStopsTheStart) {
  TempDir dir;
  const config::Paths paths = config::PathsIn(dir.path());
  // A truncated JSON document with a marker string in it, so the test can check that the marker
  // never leaks into the error.
  WriteFile(config::JournalPath(paths), "{\"ops\": [ {\"id\": \"secret-token\"");
  auto r = Replicator::Load(paths, Open(kNow));
  ASSERT_FALSE(r);
  // rfind starting at position 0 only tests for the prefix.
  EXPECT_EQ(r.error().message().rfind("decode journal: ", 0), 0u) << r.error().message();
  EXPECT_EQ(r.error().message().find("secret-token"), std::string::npos)
      << "no text of the file in the error";
}

// ShouldWarn takes the peer id, the peer's clock in milliseconds and the local time. 1 s ahead
// does not warn, but an hour ahead does. The same peer 60 s later does not warn again, while a
// different peer does. The first peer warns again once 3601 s have passed.
TEST(ClockAheadWarningsTest, OncePerPeerPerHour) {
  ClockAheadWarnings w;
  const base::Time now = base::Time::FromUnixMilli(kNow);
  EXPECT_FALSE(w.ShouldWarn("n2", kNow + 1000, now));
  EXPECT_TRUE(w.ShouldWarn("n2", kNow + 3600 * 1000, now));
  EXPECT_FALSE(w.ShouldWarn("n2", kNow + 3600 * 1000, now.AddNanos(60 * base::kSecond)));
  EXPECT_TRUE(w.ShouldWarn("n3", kNow + 3600 * 1000, now));
  EXPECT_TRUE(w.ShouldWarn("n2", kNow + 7200 * 1000, now.AddNanos(3601 * base::kSecond)));
}

}  // namespace
}  // namespace meshkeep::daemon
