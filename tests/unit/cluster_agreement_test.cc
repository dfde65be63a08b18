/*
 * Tests the agreement protocol in memory: a Cluster delivers each coordinator request at once to a
 * Member and feeds the reply back to the Coordinator. The cases cover certifying a state with one
 * member down, completing a stranded lock before a node's own value, a member's one signature per
 * head, the refusals that guard ballots and proposals, and the message prefixes that keep signed
 * kinds apart. A seeded simulator then checks invariants over many schedules and that a seed is
 * deterministic.
 */
#include "cluster/agreement.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "fakes/agreement_crypto.h"
#include "sim/agreement_sim.h"

namespace meshkeep::cluster::agreement {
namespace {

using TestCrypto = fakes::NamedSignatures;

// Members and coordinators derive a value's hash as "h:" plus its payload; V builds values that
// agree with it, so V("a") is {"h:a", "a"}.
base::Result<std::string> Check(const Value& v) {
  return "h:" + v.payload;
}
Value V(const std::string& payload) {
  return {"h:" + payload, payload};
}

const Head kHead{1, 7, "head"};
const Committee kCommittee{{"m1", "m2", "m3", "m4"}, 3};

// Four members, delivered to at once; `down` members get nothing.
struct Cluster {
  // Every member starts with a record whose head is kHead, the same head the coordinators propose
  // on.
  Cluster() {
    for (const auto& m : kCommittee.members) {
      crypto[m] = std::make_unique<TestCrypto>(m);
      members[m] = std::make_unique<Member>(m, kCommittee, *crypto[m], Check);
      records[m].head = kHead;
    }
  }
  Reply Ask(const std::string& m, const Request& r, const std::string& from) {
    // The record is passed by reference, so the member's changes land in `records` and later calls
    // see them.
    return members.at(m)->Handle(records.at(m), r, from, now);
  }
  // Runs c until done or nothing is left to send; returns how many rounds ran.
  void Drive(Coordinator& c, const std::string& id, std::vector<Coordinator::Send> out) {
    // Bounded at 100 rounds so a coordinator that keeps sending cannot hang the test; sends to
    // `down` members are skipped without a reply.
    for (int guard = 0; guard < 100 && !out.empty(); ++guard) {
      std::vector<Coordinator::Send> next;
      for (const auto& s : out) {
        if (down.contains(s.to)) continue;
        auto more = c.OnReply(s.to, Ask(s.to, s.request, id), now);
        next.insert(next.end(), more.begin(), more.end());
      }
      out = std::move(next);
    }
  }
  std::map<std::string, std::unique_ptr<TestCrypto>> crypto;
  std::map<std::string, std::unique_ptr<Member>> members;
  std::map<std::string, MemberRecord> records;
  std::set<std::string> down;
  int64_t now = 1'000'000;
};

TEST(Agreement, OneCoordinatorCertifiesItsStateWithOneMemberDown) {
  Cluster net;
  net.down = {"m2"};
  TestCrypto mine("n5");
  Coordinator c("n5", kHead, V("a"), kCommittee, mine, Check, 300);
  // With m2 down only m1, m3 and m4 answer, which is exactly the count of three signatures checked
  // below.
  net.Drive(c, "n5", c.Start(net.now));
  ASSERT_TRUE(c.done());
  EXPECT_FALSE(c.completed_other());
  EXPECT_EQ(c.value().hash, "h:a");
  EXPECT_EQ(c.signatures().size(), 3u);
  // Every signature must verify as a digest over kHead and "h:a" under the signing member's name.
  for (const auto& [m, sig] : c.signatures()) EXPECT_TRUE(mine.VerifyDigest(m, kHead, "h:a", sig)) << m;
  for (const auto& m : {"m1", "m3", "m4"}) EXPECT_EQ(net.records.at(m).signed_hash, "h:a") << m;
}

TEST(Agreement, AStrandedStateIsCompletedFirst) {
  Cluster net;
  TestCrypto a_keys("n5"), b_keys("n6");
  // n5 gets its state locked on m1..m3, then dies before the commit phase.
  Coordinator a("n5", kHead, V("a"), kCommittee, a_keys, Check, 300);
  std::vector<Coordinator::Send> out = a.Start(net.now);
  // Three phases with m4 cut off; unlike the codec test, commit requests are not dropped, so after
  // the third phase the pending sends are commits.
  for (int phase = 0; phase < 3; ++phase) {
    std::vector<Coordinator::Send> next;
    for (const auto& s : out) {
      if (s.to == "m4") continue;
      auto more = a.OnReply(s.to, net.Ask(s.to, s.request, "n5"), net.now);
      next.insert(next.end(), more.begin(), more.end());
    }
    out = std::move(next);
  }
  ASSERT_FALSE(out.empty());
  ASSERT_TRUE(std::holds_alternative<CommitRequest>(out[0].request)) << "n5 should be about to commit";
  // One member even signed before n5 died.
  ASSERT_TRUE(std::holds_alternative<DigestSignature>(net.Ask("m1", out[0].request, "n5")));

  Coordinator b("n6", kHead, V("b"), kCommittee, b_keys, Check, 300);
  net.Drive(b, "n6", b.Start(net.now));
  ASSERT_TRUE(b.done());
  EXPECT_TRUE(b.completed_other());
  EXPECT_EQ(b.value().hash, "h:a");
  // m4 never saw n5's messages, yet it too ends with "h:a", because n6 carries n5's value to it.
  for (const auto& m : kCommittee.members) EXPECT_EQ(net.records.at(m).signed_hash, "h:a") << m;
}

TEST(Agreement, AMemberSignsOneDigestPerHeadAndAnswersItAfterwards) {
  Cluster net;
  auto cert = [&](const std::string& hash) {
    // Builds a lock certificate for ballot {1, "n5"} on the given hash, signed by m1..m3, enough
    // for a commit without running the earlier phases.
    VoteCertificate c{VoteKind::kLock, {1, "n5"}, hash, {}};
    for (const auto& m : {"m1", "m2", "m3"}) {
      Vote v{VoteKind::kLock, kHead, {1, "n5"}, hash, m, ""};
      v.signature = net.crypto.at(m)->Sign(VoteMessage(v));
      c.votes.push_back(v);
    }
    return c;
  };
  auto first = net.Ask("m4", CommitRequest{kHead, V("a"), cert("h:a")}, "n5");
  ASSERT_TRUE(std::holds_alternative<DigestSignature>(first));
  // A second coordinator asking for the same digest gets the identical signature, so a retried or
  // competing commit of the same state still completes.
  auto again = net.Ask("m4", CommitRequest{kHead, V("a"), cert("h:a")}, "n6");
  ASSERT_TRUE(std::holds_alternative<DigestSignature>(again));
  EXPECT_EQ(std::get<DigestSignature>(again).signature, std::get<DigestSignature>(first).signature);
  // A commit on another hash for the same head is refused, the refusal names the settled hash, and
  // the record keeps "h:a".
  auto other = net.Ask("m4", CommitRequest{kHead, V("b"), cert("h:b")}, "n6");
  ASSERT_TRUE(std::holds_alternative<Refusal>(other));
  const Refusal& r = std::get<Refusal>(other);
  EXPECT_EQ(r.reason, "already signed another state for this head");
  ASSERT_TRUE(r.settled.has_value());
  EXPECT_EQ(r.settled->value_hash, "h:a");
  EXPECT_EQ(net.records.at("m4").signed_hash, "h:a");
}

TEST(Agreement, MembersRefuseWhatWouldLetOneNodeStallOrSplitThem) {
  Cluster net;
  auto reason = [](const Reply& r) {
    return std::holds_alternative<Refusal>(r) ? std::get<Refusal>(r).reason : "";
  };
  // Sends a prepare for the given round, opened by and sent from `from`, with no vouching
  // promises.
  auto promise = [&](const std::string& m, uint64_t round, const std::string& from) {
    return net.Ask(m, PrepareRequest{kHead, {round, from}, {}}, from);
  };
  // Another node's ballot, a far round, a stale head.
  EXPECT_EQ(reason(net.Ask("m1", PrepareRequest{kHead, {1, "n6"}, {}}, "n5")),
            "ballot opened by another node");
  EXPECT_EQ(reason(promise("m1", 9, "n5")), "ballot round not vouched for by a quorum");
  // The head {1, 6, "old"} differs from the members' head, so the request is refused as stale.
  EXPECT_EQ(reason(net.Ask("m1", PrepareRequest{{1, 6, "old"}, {1, "n5"}, {}}, "n5")), "stale base");
  // A re-sent prepare extends nothing; a node opens one ballot a second.
  ASSERT_TRUE(std::holds_alternative<Promise>(promise("m1", 1, "n5")));
  // The same round again is refused: a member only promises a strictly higher ballot.
  EXPECT_EQ(reason(promise("m1", 1, "n5")), "a ballot at least as high is promised");
  std::vector<Promise> vouch;
  for (const auto& m : {"m2", "m3", "m4"}) vouch.push_back(std::get<Promise>(promise(m, 1, "n5")));
  // Round 2 carries round-1 promises from m2..m4 as vouchers, yet m1 still refuses it until the
  // new-ballot interval has passed since n5's round 1.
  const PrepareRequest two{kHead, {2, "n5"}, vouch};
  EXPECT_EQ(reason(net.Ask("m1", two, "n5")), "one new ballot per node per second");
  net.now += kNewBallotIntervalMs;
  ASSERT_TRUE(std::holds_alternative<Promise>(net.Ask("m1", two, "n5")));

  // A proposal needs threshold promises, and the state of their highest lock.
  EXPECT_EQ(reason(net.Ask("m1", ProposeRequest{kHead, {2, "n5"}, V("a"), {}}, "n5")),
            "fewer than threshold valid promises");
  // Promises for another ballot do not count; forged ones neither.
  Promise forged = vouch[0];
  forged.signature = "m2|something else";
  // Two genuine promises plus one whose signature does not verify count as two, below the
  // threshold of three.
  EXPECT_EQ(
      reason(net.Ask("m1", ProposeRequest{kHead, {2, "n5"}, V("a"), {vouch[1], vouch[2], forged}}, "n5")),
      "fewer than threshold valid promises");
}

TEST(Agreement, MessageKindsCannotPassForEachOther) {
  TestCrypto m1("m1");
  Vote v{VoteKind::kPrepare, kHead, {1, "n5"}, "h:a", "m1", ""};
  v.signature = m1.Sign(VoteMessage(v));
  Vote as_lock = v;
  // Changing only the kind must invalidate the signature, since each kind's message carries its
  // own prefix.
  as_lock.kind = VoteKind::kLock;
  EXPECT_TRUE(m1.Verify("m1", VoteMessage(v), v.signature));
  EXPECT_FALSE(m1.Verify("m1", VoteMessage(as_lock), v.signature));
  Promise p{kHead, {1, "n5"}, "m1", std::nullopt, std::nullopt, ""};
  EXPECT_TRUE(PromiseMessage(p).starts_with(kPromisePrefix));
  EXPECT_TRUE(VoteMessage(v).starts_with(kPrepareVotePrefix));
  EXPECT_TRUE(VoteMessage(as_lock).starts_with(kLockVotePrefix));
  // None is 32 bytes long, the length of the commit digest members sign.
  EXPECT_GT(VoteMessage(v).size(), 32u);
  EXPECT_GT(PromiseMessage(p).size(), 32u);
}

// A few hundred schedules here; scripts/test.sh runs 100 000 (sim.agreement).
TEST(AgreementSimulation, SmallCountOfSchedulesKeepsEveryInvariant) {
  // Each seed fixes one schedule; a failure reports the seed and the replay command for it.
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    const auto r = sim::RunSchedule(seed);
    ASSERT_TRUE(r.ok) << "seed " << seed << ": " << r.failure << "\nreplay: meshkeep_agreement_sim --replay "
                      << seed;
  }
}

TEST(AgreementSimulation, ASeedReplaysExactly) {
  // Two runs of one seed must match in steps, messages and dropped messages.
  const auto a = sim::RunSchedule(4242), b = sim::RunSchedule(4242);
  EXPECT_EQ(a.stats.steps, b.stats.steps);
  EXPECT_EQ(a.stats.messages, b.stats.messages);
  EXPECT_EQ(a.stats.dropped, b.stats.dropped);
}

}  // namespace
}  // namespace meshkeep::cluster::agreement
