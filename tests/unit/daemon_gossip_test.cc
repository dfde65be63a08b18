/*
 * Unit tests for the gossip layer: the IPv4 packing used to break ties, the RemoteWins merge rule
 * over open and certified states, the retry backoff ladder and answer size limit, per-peer fetch
 * records, rotating choice of gossip targets, adoption of a merged state, GossipOnce runs that
 * have nobody to contact, HTTP header matching and the per-peer ETag memory. Pure functions are
 * driven by tables of rows, each traced by name. Server tests build a loopback node through the
 * fixture, change it inside Mutate transactions and inspect it through Read, the runner's call
 * log, the saved state file and the metrics exposition.
 */
#include "base/clock.h"
#include "daemon/gossip.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <functional>

#include "cluster/hash.h"
#include "component/daemon_fixture.h"
#include "daemon/server.h"

namespace meshkeep::daemon {
namespace {

using cluster::State;
using testing::CertifyState;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::MakeLoopbackCluster;
using testing::RandomTestPort;
using testing::TestNode;

// An empty string yields a default IP without parsing, so a row can stand for no address at all; a
// malformed string fails the current test and also falls back to the default IP.
base::IP IP(const char* text) {
  if (text[0] == '\0') return base::IP();
  auto ip = base::IP::Parse(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip.value_or(base::IP());
}

TEST(GossipIP, IPToUint32) {
  const struct {
    const char* ip;
    uint32_t want;
  } rows[] = {
      {"10.99.0.1", 0x0a630001},
      {"127.0.0.2", 0x7f000002},
      {"0.0.0.0", 0},
      {"255.255.255.255", 0xffffffff},
      {"::ffff:192.168.1.2", 0xc0a80102},  // the mapped form counts as IPv4
      {"::1", 0},
      {"2001:db8::1", 0},
      {"", 0},  // no address at all
  };
  // SCOPED_TRACE tags any failure with the row's address text.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ip);
    EXPECT_EQ(IPToUint32(IP(row.ip)), row.want);
  }
}

// ---- the merge rule ----

State OpenState(int64_t version, const std::string& name = "doc") {
  // An uncertified document; the name argument lets two open documents of the same version differ
  // in content.
  State s;
  s.schema_version = 1;
  s.version = version;
  s.cluster = {"c1", name, "10.99.0.0/24", ""};
  return s;
}

// Certified by the fixture at the given epoch and seq; Forged below uses the same path with the
// forged flag, and VerifyQC then rejects it as under threshold.
State Secure(uint64_t epoch, uint64_t seq, int64_t version = 1) {
  return CertifyState(OpenState(version), epoch, seq);
}
State Forged(uint64_t epoch, uint64_t seq, int64_t version = 1) {
  return CertifyState(OpenState(version), epoch, seq, /*forged=*/true);
}

// A certified state whose content (and so state hash) is set by `tag`; the
// two forks of one head differ only in this.
State WithHash(const State& certified, char tag) {
  // Clearing security makes CertifyState sign the new content; epoch and seq are copied from the
  // given state, and the forged flag is set only when that state had signatures that fail
  // VerifyQC.
  State s = certified;
  s.security = {};
  s.cluster.name = std::string(1, tag);
  // At most 100 certifications are tried: the bare tag, then the tag followed by 0, 1, 2 and so
  // on.
  for (int i = 0; i < 100; ++i) {
    State c = CertifyState(
        s, certified.security.epoch, certified.security.seq,
        /*forged=*/certified.security.signatures.empty() ? false : !cluster::VerifyQC(certified));
    // Pick names until the hash starts below/above the other fork's, so the
    // order of the two is known.
    if ((tag == 'a') == (c.security.state_hash[0] < '8')) return c;
    // Only reached when the first hash character is on the wrong side of '8' for this tag.
    s.cluster.name = std::string(1, tag) + std::to_string(i);
  }
  // Returning the uncertified copy after the failure keeps the caller's row running.
  ADD_FAILURE() << "no name gave a hash in the wanted half";
  return s;
}

// The forged certificate is refused with the threshold message rather than any other verification
// error.
TEST(GossipMerge, TestCertificatesVerifyAndForgeriesDoNot) {
  EXPECT_TRUE(cluster::VerifyQC(Secure(2, 5)).has_value());
  auto forged = cluster::VerifyQC(Forged(2, 5));
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(forged.error().message(), "QC signatures below threshold");
}

// Each row calls RemoteWins(local IP, author IP, local, remote). kHigh has only the top bit set,
// so a signed comparison would treat it as negative and flip the two unsigned rows below.
TEST(GossipMerge, RemoteWinsTable) {
  constexpr uint64_t kHigh = 0x8000000000000000ULL;  // negative if compared signed
  struct Row {
    const char* name;
    std::function<State()> local, remote;
    const char* local_ip;
    const char* author_ip;
    bool remote_wins;
  };
  // The rows encode these rules: a secure remote needs a verifying QC and a hash matching its
  // content; then a higher epoch wins whatever the seq, and within one epoch a higher seq wins; at
  // the same head the lower state hash wins, version and addresses play no part, an unsigned local
  // copy gives way and a forged remote never wins; a certified remote beats any open local state,
  // and an open remote never replaces a secure one.
  const Row rows[] = {
      // secure remote
      {"forged secure against open", [] { return OpenState(100); }, [] { return Forged(1, 1, 200); },
       "10.99.0.5", "10.99.0.1", false},
      {"forged secure against older secure", [] { return Secure(1, 1); }, [] { return Forged(3, 1); },
       "10.99.0.5", "10.99.0.1", false},
      {"secure with a stale hash", [] { return OpenState(1); },
       [] {
         // Changing content after signing leaves a stale state hash, so this remote loses even to
         // an open local state of version 1.
         State s = Secure(1, 1);
         s.cluster.name = "changed after signing";
         return s;
       },
       "10.99.0.5", "10.99.0.1", false},
      {"secure next seq", [] { return Secure(2, 5); }, [] { return Secure(2, 6); }, "10.99.0.1", "10.99.0.5",
       true},
      {"secure next epoch, lower seq", [] { return Secure(2, 5); }, [] { return Secure(3, 1); }, "10.99.0.5",
       "10.99.0.1", true},
      {"secure older epoch, higher seq", [] { return Secure(2, 5); }, [] { return Secure(1, 9); },
       "10.99.0.5", "10.99.0.1", false},
      {"secure same head", [] { return Secure(2, 5); }, [] { return Secure(2, 5); }, "10.99.0.5", "10.99.0.1",
       false},
      {"secure same head, lower author address does not matter", [] { return Secure(2, 5, 10); },
       [] { return Secure(2, 5, 20); }, "10.99.0.5", "10.99.0.1", false},
      {"secure same head, lower state hash wins", [] { return WithHash(Secure(2, 5), 'b'); },
       [] { return WithHash(Secure(2, 5), 'a'); }, "10.99.0.1", "10.99.0.5", true},
      {"secure same head, higher state hash loses", [] { return WithHash(Secure(2, 5), 'a'); },
       [] { return WithHash(Secure(2, 5), 'b'); }, "10.99.0.5", "10.99.0.1", false},
      {"secure same head, uncertified local copy gives way",
       [] {
         // With its signatures cleared the local copy has the lower hash yet still gives way to
         // the higher-hash remote.
         State s = WithHash(Secure(2, 5), 'a');
         s.security.signatures.clear();
         return s;
       },
       [] { return WithHash(Secure(2, 5), 'b'); }, "10.99.0.5", "10.99.0.1", true},
      {"secure same head, forged lower hash loses", [] { return WithHash(Secure(2, 5), 'b'); },
       [] { return WithHash(Forged(2, 5), 'a'); }, "10.99.0.5", "10.99.0.1", false},
      {"secure seq compared unsigned", [] { return Secure(1, 1); }, [] { return Secure(1, kHigh); },
       "10.99.0.5", "10.99.0.1", true},
      {"secure epoch compared unsigned", [] { return Secure(kHigh, 1); }, [] { return Secure(2, 1); },
       "10.99.0.5", "10.99.0.1", false},
      {"certified secure beats a newer open state", [] { return OpenState(9000); },
       [] { return Secure(1, 1, 1); }, "10.99.0.1", "10.99.0.5", true},
      // open remote
      {"open never replaces secure", [] { return Secure(1, 1, 1); }, [] { return OpenState(9000); },
       "10.99.0.5", "10.99.0.1", false},
      {"mode other than exactly secure counts as open", [] { return OpenState(100); },
       [] {
         // Only the exact mode string counts as secure; this capitalised one makes the document
         // open, so plain version order applies and 101 beats 100.
         State s = OpenState(101);
         s.security.mode = "Secure";
         return s;
       },
       "10.99.0.1", "10.99.0.5", true},
      {"newer version", [] { return OpenState(100); }, [] { return OpenState(101); }, "10.99.0.1",
       "10.99.0.5", true},
      {"older version", [] { return OpenState(100); }, [] { return OpenState(99); }, "10.99.0.5", "10.99.0.1",
       false},
      {"versions compared signed", [] { return OpenState(0); }, [] { return OpenState(-1); }, "10.99.0.5",
       "10.99.0.1", false},
      {"equal version, lower author address", [] { return OpenState(100, "a"); },
       [] { return OpenState(100, "b"); }, "10.99.0.5", "10.99.0.1", true},
      {"equal version, higher author address", [] { return OpenState(100, "a"); },
       [] { return OpenState(100, "b"); }, "10.99.0.1", "10.99.0.5", false},
      {"equal version, addresses compared as numbers", [] { return OpenState(100, "a"); },
       [] { return OpenState(100, "b"); }, "10.99.0.10", "10.99.0.9", true},
      {"equal version, identical documents, lower author", [] { return OpenState(100); },
       [] { return OpenState(100); }, "10.99.0.5", "10.99.0.1", true},
      {"equal version, same address", [] { return OpenState(100, "a"); }, [] { return OpenState(100, "b"); },
       "10.99.0.5", "10.99.0.5", false},
      {"equal version, mapped author address", [] { return OpenState(100, "a"); },
       [] { return OpenState(100, "b"); }, "10.99.0.5", "::ffff:10.99.0.1", true},
      {"equal version, IPv6 author gives 0", [] { return OpenState(100, "a"); },
       [] { return OpenState(100, "b"); }, "10.99.0.5", "fd00::1", false},
      {"equal version, IPv6 local gives 0", [] { return OpenState(100, "a"); },
       [] { return OpenState(100, "b"); }, "fd00::5", "10.99.0.1", false},
      {"equal version, author 0.0.0.0", [] { return OpenState(100, "a"); },
       [] { return OpenState(100, "b"); }, "10.99.0.5", "0.0.0.0", false},
  };
  // Fresh states are built per row through the lambdas, so no row sees another's changes.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RemoteWins(IP(row.local_ip), IP(row.author_ip), row.local(), row.remote()), row.remote_wins);
  }
}

// ---- backoff and per-peer records ----

TEST(GossipBackoff, DoublesFromFifteenSecondsUpToFiveMinutes) {
  // The wait starts at 15 s and doubles per consecutive failure, 15·2^(n-1), until the 300 s cap:
  // n = 5 gives 240 s, n = 6 would give 480 s and is held at 300 s.
  const int64_t want_seconds[] = {15, 30, 60, 120, 240, 300, 300};
  for (int n = 1; n <= 7; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(GossipBackoff(n), want_seconds[n - 1] * base::kSecond);
  }
  // A very large failure count must still give exactly the cap.
  EXPECT_EQ(GossipBackoff(1000), 300 * base::kSecond);
}

TEST(GossipAnswerLimit, EightTimesTheLocalStateWithinSixteenAndSixtyFourMiB) {
  // The limit is eight times the local state size, clamped to 16–64 MiB: 3 MiB gives 24 MiB, 2 MiB
  // gives 16 MiB and is kept at the floor, 9 MiB gives 72 MiB and is cut to 64 MiB; SIZE_MAX must
  // also give 64 MiB.
  constexpr size_t kMiB = 1024 * 1024;
  const std::pair<size_t, size_t> rows[] = {
      {0, 16 * kMiB},        {1000, 16 * kMiB},     {2 * kMiB, 16 * kMiB}, {3 * kMiB, 24 * kMiB},
      {8 * kMiB, 64 * kMiB}, {9 * kMiB, 64 * kMiB}, {SIZE_MAX, 64 * kMiB},
  };
  for (const auto& [local, want] : rows) {
    SCOPED_TRACE(local);
    EXPECT_EQ(StateAnswerLimit(local), want);
  }
}

// A server on a one-node loopback cluster, built but not serving.
std::unique_ptr<TestNode> OpenSingleNode(int port = RandomTestPort()) {
  // Open builds the server so its state and records can be used; nothing is listening.
  auto node = TestNode::InitFirst("127.0.0.1", "127.0.0.0/24", port);
  node->Open();
  return node;
}

// A peer with no record yields a default PeerFetchInfo, so absent and untouched peers look alike
// to the checks.
PeerFetchInfo PeerInfo(Server& srv, const std::string& id) {
  return srv.Read([&](const Server::View& v) {
    auto it = v.peer_fetch().find(id);
    return it == v.peer_fetch().end() ? PeerFetchInfo{} : it->second;
  });
}

// Each failure raises the count and sets backoff_until to the failure time plus
// GossipBackoff(count); the kind and message are stored trimmed of surrounding whitespace, e.g. "
// non_200\n" becomes "non_200".
TEST(GossipRecords, ConsecutiveFailuresBackOffAndOneSuccessResets) {
  auto node = OpenSingleNode();
  Server& srv = *node->server;
  const base::Time t0 = base::SystemClock().Now();
  const int64_t want_seconds[] = {15, 30, 60, 120, 240, 300, 300};
  for (int n = 1; n <= 7; ++n) {
    SCOPED_TRACE(n);
    const base::Time ts = t0.AddNanos(n * base::kSecond);
    srv.RecordPeerStateFetchError("peer", ts, " non_200\n", "  403 Forbidden ");
    const PeerFetchInfo info = PeerInfo(srv, "peer");
    EXPECT_EQ(info.consecutive_errors, n);
    EXPECT_EQ(info.last_error, ts);
    EXPECT_EQ(info.last_error_kind, "non_200");
    EXPECT_EQ(info.last_error_message, "403 Forbidden");
    EXPECT_EQ(info.backoff_until, ts.AddNanos(want_seconds[n - 1] * base::kSecond));
    EXPECT_TRUE(info.last_ok.IsZero());
  }

  const base::Time ok_at = t0.AddNanos(100 * base::kSecond);
  // A success clears the count and the backoff but keeps the last failure's time, kind and
  // message.
  srv.RecordPeerStateFetchOK("peer", ok_at);
  PeerFetchInfo info = PeerInfo(srv, "peer");
  EXPECT_EQ(info.last_ok, ok_at);
  EXPECT_EQ(info.consecutive_errors, 0);
  EXPECT_TRUE(info.backoff_until.IsZero());
  // The last failure stays on record for the reachability report.
  EXPECT_EQ(info.last_error, t0.AddNanos(7 * base::kSecond));
  EXPECT_EQ(info.last_error_kind, "non_200");
  EXPECT_EQ(info.last_error_message, "403 Forbidden");

  // After the reset the ladder starts again at 15 s; the success stays.
  const base::Time again = t0.AddNanos(200 * base::kSecond);
  // With the count back at 0 this failure is the first again, so the wait is 15 s.
  srv.RecordPeerStateFetchError("peer", again, "http_error", "connection refused");
  info = PeerInfo(srv, "peer");
  EXPECT_EQ(info.consecutive_errors, 1);
  EXPECT_EQ(info.backoff_until, again.AddNanos(15 * base::kSecond));
  EXPECT_EQ(info.last_ok, ok_at);

  // Outcomes without a peer id are not recorded at all.
  srv.RecordPeerStateFetchError("", again, "http_error", "x");
  srv.RecordPeerStateFetchOK("", again);
  EXPECT_EQ(srv.Read([](const Server::View& v) { return v.peer_fetch().size(); }), 1u);
}

// ---- target rotation ----

std::vector<std::string> Slice(const std::vector<std::string>& all, std::initializer_list<int> positions) {
  // Picks candidates by index so expected picks read as positions in the list.
  std::vector<std::string> out;
  for (int p : positions) out.push_back(all[static_cast<size_t>(p)]);
  return out;
}

// The cursor lives in server state and is read and set through Mutate transactions; 25 candidates
// named p00 to p24.
TEST(GossipTargets, RotatesThroughTheCandidatesAndSkipsPeersInBackoff) {
  auto node = OpenSingleNode();
  Server& srv = *node->server;
  std::vector<std::string> c;
  for (int i = 0; i < 25; ++i) c.push_back(fmt::format("p{:02}", i));
  auto cursor = [&] { return srv.Mutate([](Server::Txn& txn) { return txn.gossip_cursor(); }); };
  auto set_cursor = [&](int64_t v) { srv.Mutate([&](Server::Txn& txn) { txn.gossip_cursor() = v; }); };
  const base::Time now = base::SystemClock().Now();

  set_cursor(0);
  EXPECT_THAT(srv.PickGossipTargets(c, now, 10), ElementsAreArray(Slice(c, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9})));
  EXPECT_EQ(cursor(), 10);
  EXPECT_THAT(srv.PickGossipTargets(c, now, 10),
              ElementsAreArray(Slice(c, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19})));
  EXPECT_EQ(cursor(), 20);
  // Picking wraps past the end: starting at 20 it takes 20–24, then 0–4, and the cursor lands at 5
  // since 30 wraps modulo 25.
  EXPECT_THAT(srv.PickGossipTargets(c, now, 10),
              ElementsAreArray(Slice(c, {20, 21, 22, 23, 24, 0, 1, 2, 3, 4})));
  EXPECT_EQ(cursor(), 5);

  // No wanted count or no candidates: nothing chosen, the cursor stays.
  EXPECT_THAT(srv.PickGossipTargets(c, now, 0), IsEmpty());
  EXPECT_THAT(srv.PickGossipTargets({}, now, 10), IsEmpty());
  EXPECT_EQ(cursor(), 5);

  // A cursor beyond the list wraps; a negative one starts at 0.
  set_cursor(25 * 3 + 7);
  EXPECT_THAT(srv.PickGossipTargets(c, now, 2), ElementsAreArray(Slice(c, {7, 8})));
  EXPECT_EQ(cursor(), 9);
  set_cursor(-3);
  EXPECT_THAT(srv.PickGossipTargets(c, now, 2), ElementsAreArray(Slice(c, {0, 1})));
  EXPECT_EQ(cursor(), 2);

  // Peers in backoff are skipped but count as visited; an expired backoff
  // (now at or after BackoffUntil) no longer holds a peer back.
  srv.Mutate([&](Server::Txn& txn) {
    txn.peer_fetch()["p03"].backoff_until = now.AddNanos(base::kSecond);
    txn.peer_fetch()["p04"].backoff_until = now.AddNanos(base::kSecond);
    txn.peer_fetch()["p05"].backoff_until = now;
    txn.peer_fetch()["p06"].backoff_until = now.AddNanos(-base::kSecond);
  });
  EXPECT_THAT(srv.PickGossipTargets(c, now, 4), ElementsAreArray(Slice(c, {2, 5, 6, 7})));
  EXPECT_EQ(cursor(), 8);

  // Every candidate in backoff: nothing chosen and the cursor does not move.
  srv.Mutate([&](Server::Txn& txn) {
    for (const std::string& id : c) txn.peer_fetch()[id].backoff_until = now.AddNanos(base::kSecond);
  });
  EXPECT_THAT(srv.PickGossipTargets(c, now, 10), IsEmpty());
  EXPECT_EQ(cursor(), 8);
  // ... until their backoff has passed.
  EXPECT_THAT(srv.PickGossipTargets(c, now.AddNanos(base::kSecond), 3),
              ElementsAreArray(Slice(c, {8, 9, 10})));
}

// ---- adopting a merged state ----

TEST(GossipApply, AdoptedStateKeepsTheLocalLastSeenOfKnownNodes) {
  // Two nodes are set up but only the first is opened; the second supplies a known node id.
  auto nodes = MakeLoopbackCluster(2, RandomTestPort());
  TestNode& n1 = *nodes[0];
  n1.Open();
  Server& srv = *n1.server;
  const std::string local_id = n1.NodeID(), other_id = nodes[1]->NodeID();

  const base::Time seen_local = base::Time::FromUnix(1700000000, 0),
                   seen_other = base::Time::FromUnix(1700000100, 0);
  // Local last_seen values are committed first so the merge must keep them against the older
  // values in the merged copy.
  State local;
  srv.Mutate([&](Server::Txn& txn) {
    local = cluster::CloneState(txn.state());
    local.nodes.at(local_id).last_seen = seen_local;
    local.nodes.at(other_id).last_seen = seen_other;
    ASSERT_TRUE(txn.Commit(local).has_value());
  });

  // The merged copy is one version newer, carries older last_seen values, renames the other node
  // and adds a node this server has not seen.
  State merged = cluster::CloneState(local);
  merged.version = local.version + 1;
  merged.nodes.at(local_id).last_seen = base::Time::FromUnix(1, 0);
  merged.nodes.at(other_id).last_seen = base::Time::FromUnix(2, 0);
  merged.nodes.at(other_id).hostname = "renamed";
  cluster::Node newcomer;
  newcomer.id = "newcomer";
  newcomer.wg_address = "127.0.0.3";
  newcomer.wg_public_key = wg::GenerateKeypair().value().public_key;
  newcomer.last_seen = base::Time::FromUnix(3, 0);
  merged.nodes.emplace(newcomer.id, newcomer);

  // A grown runner call log shows that the host plan of the adopted state was applied.
  const size_t calls_before = n1.runner.calls().size();
  auto applied = srv.ApplyMergedState(merged, IP("127.0.0.1"), IP("127.0.0.2"));
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  EXPECT_TRUE(*applied);
  EXPECT_GT(n1.runner.calls().size(), calls_before) << "the plan of the merged state is applied";

  const State now = srv.CloneStateShared();
  EXPECT_EQ(now.version, merged.version);
  // Known nodes keep this server's last_seen while other fields such as hostname come from the
  // merge; a new node keeps the merge's last_seen, and the saved file matches memory exactly.
  EXPECT_EQ(now.nodes.at(local_id).last_seen, seen_local);
  EXPECT_EQ(now.nodes.at(other_id).last_seen, seen_other);
  EXPECT_EQ(now.nodes.at(other_id).hostname, "renamed");
  EXPECT_EQ(now.nodes.at("newcomer").last_seen, newcomer.last_seen);
  auto saved = config::LoadStateWithMigrations(n1.paths);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(cluster::EncodeState(saved->value, false), cluster::EncodeState(now, false));

  // A document that no longer beats the current state (here: the one that
  // was current before) is not committed.
  const size_t calls_after = n1.runner.calls().size();
  // Passing the older document back returns false rather than an error, leaves the version and
  // issues no host commands.
  applied = srv.ApplyMergedState(local, IP("127.0.0.1"), IP("127.0.0.2"));
  ASSERT_TRUE(applied.has_value());
  EXPECT_FALSE(*applied);
  EXPECT_EQ(srv.CloneStateShared().version, merged.version);
  EXPECT_EQ(n1.runner.calls().size(), calls_after);
}

TEST(GossipApply, FailedCommitLeavesTheStateAndIsWrapped) {
  auto nodes = MakeLoopbackCluster(2, RandomTestPort());
  TestNode& n1 = *nodes[0];
  n1.Open();
  State merged = n1.server->CloneStateShared();
  const int64_t before = merged.version;
  merged.version += 1;
  // Failing the wg set command makes applying the plan fail, so the commit does not happen.
  n1.runner.On({"wg", "set"}).Fail("wg is broken");
  auto applied = n1.server->ApplyMergedState(merged, IP("127.0.0.1"), IP("127.0.0.2"));
  ASSERT_FALSE(applied.has_value());
  // The error is wrapped with a fixed prefix and keeps the runner's message, and the in-memory
  // version stays as before.
  EXPECT_THAT(applied.error().message(), ::testing::StartsWith("apply merged state: "));
  EXPECT_THAT(applied.error().message(), HasSubstr("wg is broken"));
  EXPECT_EQ(n1.server->CloneStateShared().version, before);
}

// ---- runs that send nothing ----

bool FetchedAnything(Server& srv) {
  // Any fetch counter series in the exposition, with whatever labels, means a fetch was attempted.
  return srv.metrics()->Expose().find("meshkeep_gossip_fetch_total{") != std::string::npos;
}

// Each row sets up a node whose GossipOnce has nobody to contact; want_error names the exact
// failure, and refreshes_local_last_seen says whether the local node's last_seen is renewed.
TEST(GossipOnce, RunsWithoutPeersSendNothing) {
  struct Row {
    const char* name;
    int port;
    std::function<void(TestNode&)> setup;  // before the server is built
    std::string want_error;                // empty: success
    bool refreshes_local_last_seen;
  };
  const Row rows[] = {
      {"one-node cluster", RandomTestPort(), [](TestNode&) {}, "", true},
      {"the other node has no overlay address", RandomTestPort(),
       [](TestNode& n) {
         // A second node without an overlay address is written to disk before Open, so it is known
         // but cannot be reached.
         State s = config::LoadStateWithMigrations(n.paths).value().value;
         cluster::Node other;
         other.id = "no-address";
         other.wg_public_key = wg::GenerateKeypair().value().public_key;
         s.nodes.emplace(other.id, other);
         ASSERT_TRUE(config::SaveState(n.paths, s).has_value());
       },
       "", true},
      {"api_listen without a usable port", 0, [](TestNode&) {},
       "parse api_listen port: invalid listen port \"0\"", false},
      {"no local overlay address", RandomTestPort(),
       [](TestNode& n) {
         // With no local overlay address the run still succeeds but leaves last_seen untouched;
         // the next row gets the same result from an address that does not parse.
         auto nc = config::LoadNodeConfigWithMigrations(n.paths).value().value;
         nc.wg_address = "";
         ASSERT_TRUE(config::SaveNodeConfig(n.paths, nc).has_value());
       },
       "", false},
      {"local overlay address not an IP", RandomTestPort(),
       [](TestNode& n) {
         auto nc = config::LoadNodeConfigWithMigrations(n.paths).value().value;
         nc.wg_address = "node-one";
         ASSERT_TRUE(config::SaveNodeConfig(n.paths, nc).has_value());
       },
       "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto node = TestNode::InitFirst("127.0.0.1", "127.0.0.0/24", row.port);
    row.setup(*node);
    node->Open();
    Server& srv = *node->server;
    const std::string id = node->NodeID();
    const State before = srv.CloneStateShared();
    const std::string file_before =
        cluster::EncodeState(config::LoadStateWithMigrations(node->paths)->value, false);
    const size_t calls_before = node->runner.calls().size();

    // Taken before the run so a refreshed last_seen must be at or after it.
    const base::Time start = base::SystemClock().Now();
    auto st = srv.GossipOnce();
    if (row.want_error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), row.want_error);
    }

    const State after = srv.CloneStateShared();
    // A refreshed last_seen is stamped in UTC, offset 0.
    if (row.refreshes_local_last_seen) {
      EXPECT_GE(after.nodes.at(id).last_seen, start);
      EXPECT_EQ(after.nodes.at(id).last_seen.OffsetSeconds(), 0) << "held in UTC";
    } else {
      EXPECT_EQ(after.nodes.at(id).last_seen, before.nodes.at(id).last_seen);
    }
    // Only last_seen may change, and only in memory.
    EXPECT_EQ(after.version, before.version);
    EXPECT_EQ(cluster::EncodeState(config::LoadStateWithMigrations(node->paths)->value, false), file_before);
    EXPECT_EQ(node->runner.calls().size(), calls_before) << "nothing applied to the host";
    EXPECT_FALSE(FetchedAnything(srv));
    srv.Read([](const Server::View& v) { EXPECT_THAT(v.peer_fetch(), IsEmpty()); });
  }
}

// Matching is weak: a W/ prefix is ignored on either side, list items may carry spaces and empty
// items, and "*" matches any tag; an empty header, only commas or a bare W/ do not match.
TEST(GossipHeaders, IfNoneMatchAndAcceptEncoding) {
  const std::string tag = "W/\"12-3-ab12cd34-0011223344556677\"";
  struct Match {
    std::string header;
    bool want;
  };
  const Match matches[] = {
      {tag, true},
      {"\"12-3-ab12cd34-0011223344556677\"", true},  // weak comparison
      {"W/\"a\", " + tag + " ,W/\"b\"", true},
      {"*", true},
      {" * ", true},
      {"W/\"12-3-ab12cd34-0011223344556678\"", false},
      {"", false},
      {",,", false},
      {"W/", false},
  };
  for (const Match& m : matches) EXPECT_EQ(IfNoneMatchMatches(m.header, tag), m.want) << m.header;

  struct Accept {
    std::string header;
    bool want;
  };
  // Codings are matched case-insensitively and x-gzip counts as gzip; any q value that is zero,
  // however many zero digits, refuses it, and a longer name such as gzipx is not gzip.
  const Accept accepts[] = {
      {"gzip", true},     {"GZIP", true},          {"deflate, gzip;q=0.5", true}, {"x-gzip", true},
      {"gzip;q=1", true}, {"gzip; q=0.001", true}, {"gzip;q=0", false},           {"gzip;q=0.000", false},
      {"", false},        {"identity", false},     {"br, deflate", false},        {"gzipx", false},
  };
  for (const Accept& a : accepts) EXPECT_EQ(AcceptsGzip(a.header), a.want) << a.header;
}

// Remember replaces a peer's entry rather than adding a second one, Forget drops one peer and
// ForgetAll empties the store.
TEST(GossipETagMemory, RemembersForgetsAndForgetsAll) {
  GossipETags tags;
  EXPECT_FALSE(tags.Get("p1").has_value());
  tags.Remember("p1", {"W/\"1\"", "author-1"});
  tags.Remember("p2", {"W/\"2\"", "author-2"});
  tags.Remember("p1", {"W/\"3\"", "author-1"});
  ASSERT_TRUE(tags.Get("p1").has_value());
  EXPECT_EQ(tags.Get("p1")->etag, "W/\"3\"");
  EXPECT_EQ(tags.Get("p1")->author_node_id, "author-1");
  tags.Forget("p1");
  EXPECT_FALSE(tags.Get("p1").has_value());
  EXPECT_EQ(tags.size(), 1u);
  tags.ForgetAll();
  EXPECT_EQ(tags.size(), 0u);
}

}  // namespace
}  // namespace meshkeep::daemon
