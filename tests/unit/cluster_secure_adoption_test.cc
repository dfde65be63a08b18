/*
 * Tests JudgeSecureAdoption, which admits, refuses or holds as unconfirmed a remote secured state
 * for a local one, plus its helpers and the join-token clock check. Certify fills a security
 * block, hashes the state, builds the commit digest over epoch, seq and both hashes, and signs it
 * with chosen members. Open builds an unsecured five-node state that can record control keys. A
 * secured local node compares the remote committee with its own. An open local node checks a first
 * secured state against recorded keys and the members' own answers.
 */
#include "cluster/secure_adoption.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/ed25519.h"
#include "base/encoding.h"
#include "cluster/hash.h"
#include "cluster/join_rules.h"

namespace meshkeep::cluster {
namespace {

// Member "mN" holds the key of the 32-byte seed N; "evil" stands for a key
// the attacker made (seed 99).
std::string Seed(int n) {
  // Each member's key derives from 32 bytes equal to n, so tests can rebuild any key from its
  // number.
  return std::string(32, static_cast<char>(n));
}
std::string Key(int n) {
  // value() assumes the key derivation succeeds for these fixed seeds.
  return base::Base64Encode(base::Ed25519PublicKeyFromSeed(Seed(n)).value());
}

struct Member {
  std::string id;
  int seed;
};

// A certified state on `base` with the committee `members` (threshold t),
// signed by the members listed in `signers` (by index into members).
State Certify(State s, const std::vector<Member>& members, int64_t t, const std::vector<size_t>& signers,
              uint64_t seq = 1) {
  // The old security block is dropped first, and state_hash is computed after the committee is
  // filled and before any signature is added.
  s.security = {};
  s.security.mode = std::string(kSecureMode);
  s.security.epoch = 1;
  s.security.seq = seq;
  // Seqs above 1 carry a previous hash; 64 'a' characters have the shape of hex.
  if (seq > 1) s.security.prev_state_hash = std::string(64, 'a');
  s.security.committee.threshold = t;
  s.security.committee.members.emplace();
  for (const Member& m : members) s.security.committee.members->push_back({m.id, Key(m.seed)});
  s.security.state_hash = StatePayloadHashHex(s);
  const Sha256Digest d = CommitDigest(1, seq, s.security.prev_state_hash, s.security.state_hash);
  // Signers sign the raw digest bytes, and signatures are keyed by member id, so a member named
  // twice leaves one entry.
  const std::string_view msg(reinterpret_cast<const char*>(d.data()), d.size());
  for (size_t i : signers) {
    s.security.signatures[members[i].id] =
        base::Base64Encode(base::Ed25519Sign(Seed(members[i].seed), msg).value());
  }
  return s;
}

// An open state with nodes m1..m5; `recorded` nodes carry their control key.
State Open(const std::vector<int>& recorded = {}, int64_t version = 100) {
  State s;
  s.schema_version = 1;
  s.version = version;
  s.cluster = {"c1", "test", "10.99.0.0/24", ""};
  s.nodes.set_present();
  for (int i = 1; i <= 5; ++i) {
    Node n;
    n.id = "m" + std::to_string(i);
    n.wg_address = "10.99.0." + std::to_string(i);
    s.nodes.emplace(n.id, n);
  }
  // Only the listed nodes get a control_public_key, letting rows mix recorded and unrecorded
  // members.
  for (int i : recorded) s.nodes.at("m" + std::to_string(i)).control_public_key = Key(i);
  return s;
}

// Four members from seeds 1 to 4; m5 is a node but never in this committee.
const std::vector<Member> kCommittee = {{"m1", 1}, {"m2", 2}, {"m3", 3}, {"m4", 4}};

State Pinned(uint64_t seq = 1) {
  // The local secured head: all four sign, threshold 3, at the given seq.
  return Certify(Open(), kCommittee, 3, {0, 1, 2, 3}, seq);
}

using Answers = std::map<std::string, MemberKeyAnswer>;
// {true, key} is a member that answered with that key; an empty answer stands for one that did not
// answer.
Answers Confirmed(const std::vector<int>& which) {
  Answers a;
  for (int i : which) a["m" + std::to_string(i)] = {true, Key(i)};
  return a;
}
Answers With(Answers a, const std::string& id, MemberKeyAnswer answer) {
  a[id] = std::move(answer);
  return a;
}

TEST(SecureAdoption, Table) {
  struct Row {
    const char* name;
    std::function<State()> local, remote;
    Answers answers;
    Adoption want;
    const char* reason = "";  // a part of the reason, for refusals
    std::vector<std::string> unconfirmed = {};
  };
  // States are built through functions for each row; reason is a substring (empty matches any),
  // and unconfirmed must match exactly.
  const Row rows[] = {
      // ---- a secure node: the committee of its head is pinned ----
      {"same committee, next seq",
       [] { return Pinned(1); },
       [] {
         State s = Open();
         s.cluster.name = "next";
         // Three signatures meet threshold 3 and seq 2 follows the pinned 1, so a changed cluster
         // name is admitted.
         return Certify(s, kCommittee, 3, {0, 1, 2}, 2);
       },
       {},
       Adoption::kAdmit},
      {"same committee, members listed in another order",
       [] { return Pinned(1); },
       [] {
         return Certify(Open(), {{"m4", 4}, {"m3", 3}, {"m2", 2}, {"m1", 1}}, 3, {0, 1, 2}, 2);
       },
       {},
       Adoption::kAdmit},
      {"changed member key",
       [] { return Pinned(1); },
       [] {
         // m4's key comes from seed 99, so the committee differs even though the signatures
         // verify.
         return Certify(Open(), {{"m1", 1}, {"m2", 2}, {"m3", 3}, {"m4", 99}}, 3, {0, 1, 3}, 2);
       },
       {},
       Adoption::kRefuse,
       "committee differs"},
      {"changed threshold",
       [] { return Pinned(1); },
       [] { return Certify(Open(), kCommittee, 1, {3}, 2); },
       {},
       Adoption::kRefuse,
       "committee differs"},
      {"extra member",
       [] { return Pinned(1); },
       [] {
         return Certify(Open(), {{"m1", 1}, {"m2", 2}, {"m3", 3}, {"m4", 4}, {"m5", 99}}, 3, {4, 3, 0}, 2);
       },
       {},
       Adoption::kRefuse,
       "committee differs"},
      {"takeover: one node as the whole committee",
       [] { return Pinned(1); },
       [] {
         // The whole committee is one key from seed 99.
         return Certify(Open(), {{"m5", 99}}, 1, {0}, 2);
       },
       {},
       Adoption::kRefuse,
       "committee differs"},
      {"forged certificate on the pinned committee",
       [] { return Pinned(1); },
       [] {
         // Same committee as pinned but no signatures, so the committee check passes and the
         // certificate does not.
         return Certify(Open(), {{"m1", 1}, {"m2", 2}, {"m3", 3}, {"m4", 4}}, 3, {}, 2);
       },
       {},
       Adoption::kRefuse,
       "certificate does not verify"},
      {"an open state is left to the merge order",
       [] { return Pinned(1); },
       [] { return Open({}, 9000); },
       {},
       Adoption::kAdmit},

      // ---- an open node's first secure state ----
      {"genesis, keys recorded locally",
       [] {
         return Open({1, 2, 3, 4});
       },
       [] { return Pinned(); },
       {},
       Adoption::kAdmit},
      {"genesis, keys confirmed by the members", [] { return Open(); }, [] { return Pinned(); },
       Confirmed({1, 2, 3, 4}), Adoption::kAdmit},
      {"genesis, one member not asked yet", [] { return Open(); }, [] { return Pinned(); },
       Confirmed({1, 2, 3}), Adoption::kUnconfirmed, "3 of 4 committee keys confirmed"},
      {"genesis, three confirmed and one unreachable",
       [] { return Open(); },
       [] { return Pinned(); },
       With(Confirmed({1, 2, 3}), "m4", {}),
       Adoption::kAdmit,
       "",
       {"m4"}},
      {"genesis, two confirmed and two unreachable", [] { return Open(); }, [] { return Pinned(); },
       With(With(Confirmed({1, 2}), "m3", {}), "m4", {}), Adoption::kUnconfirmed,
       "2 of 4 committee keys confirmed; unconfirmed: \"m3\", \"m4\""},
      {"genesis, a member gives another key", [] { return Open(); }, [] { return Pinned(); },
       With(Confirmed({1, 2, 3}), "m4", {true, Key(7)}), Adoption::kRefuse, "member \"m4\" gives another"},
      {"genesis, the local record names another key",
       [] {
         return Open({1, 2, 3});
       },
       [] {
         // The local record for m3 names seed 3 while the committee lists seed 99, and the record
         // alone refuses it.
         return Certify(Open(), {{"m1", 1}, {"m2", 2}, {"m3", 99}, {"m4", 4}}, 3, {0, 1, 2, 3});
       },
       Confirmed({4}), Adoption::kRefuse, "member \"m3\" differs from the one this node records"},
      {"genesis without every member's signature", [] { return Open(); },
       [] {
         return Certify(Open(), kCommittee, 3, {0, 1, 2});
       },
       Confirmed({1, 2, 3, 4}), Adoption::kRefuse, "genesis lacks a valid signature of member \"m4\""},
      {"self-made genesis: one node, threshold 1",
       [] { return Open(); },
       [] {
         // A one-member committee with threshold 1 is refused by size alone.
         return Certify(Open(), {{"m5", 99}}, 1, {0});
       },
       {},
       Adoption::kRefuse,
       "committee of 1 member(s) with threshold 1"},
      {"self-made genesis with the real size: keys of the others unconfirmable", [] { return Open(); },
       [] {
         // m1's true key answers against a seed-91 entry, so the refusal comes before the
         // unanswered m2 and m3 matter.
         return Certify(Open(), {{"m1", 91}, {"m2", 92}, {"m3", 93}, {"m5", 99}}, 3, {0, 1, 2, 3});
       },
       With(With(With(Confirmed({}), "m1", {true, Key(1)}), "m2", {}), "m3", {}), Adoption::kRefuse,
       "member \"m1\" gives another"},
      {"member named twice",
       [] { return Open(); },
       [] {
         // m1 appears twice; any repeated id refuses the committee.
         return Certify(Open(), {{"m1", 1}, {"m1", 1}, {"m2", 2}, {"m3", 3}}, 3, {0, 2, 3});
       },
       {},
       Adoption::kRefuse,
       "names member \"m1\" twice"},
      {"member unknown to this node counts as unconfirmed",
       [] { return Open(); },
       [] {
         // x9 is no node of the local state, so its key can only be unconfirmed; the three known
         // members still meet the threshold.
         return Certify(Open(), {{"m1", 1}, {"m2", 2}, {"m3", 3}, {"x9", 9}}, 3, {0, 1, 2, 3});
       },
       With(Confirmed({1, 2, 3}), "x9", {}),
       Adoption::kAdmit,
       "",
       {"x9"}},
      {"unknown members cannot make up the threshold", [] { return Open(); },
       [] {
         // Two known and confirmed members fall short of 3, as unknown ones never count.
         return Certify(Open(), {{"m1", 1}, {"m2", 2}, {"x8", 8}, {"x9", 9}}, 3, {0, 1, 2, 3});
       },
       With(With(Confirmed({1, 2}), "x8", {}), "x9", {}), Adoption::kUnconfirmed, "2 of 4"},
      {"a later certified state with three signatures", [] { return Open(); },
       [] {
         return Certify(Open(), kCommittee, 3, {0, 2, 3}, 7);
       },
       Confirmed({1, 2, 3, 4}), Adoption::kAdmit},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const AdoptionDecision d = JudgeSecureAdoption(row.local(), row.remote(), row.answers);
    EXPECT_EQ(d.verdict, row.want) << d.reason;
    EXPECT_NE(d.reason.find(row.reason), std::string::npos) << d.reason;
    EXPECT_EQ(d.unconfirmed, row.unconfirmed);
  }
}

TEST(SecureAdoption, MembersToConfirmAreThoseWithoutARecordedKey) {
  // Members of the committee without a recorded control key, in committee order: m2 and m4 here.
  EXPECT_EQ(MembersToConfirm(Open({1, 3}), Pinned()), (std::vector<std::string>{"m2", "m4"}));
  EXPECT_TRUE(MembersToConfirm(Open({1, 2, 3, 4}), Pinned()).empty());
  // Only an open node asks, and only about a secure state.
  EXPECT_TRUE(MembersToConfirm(Pinned(), Pinned(2)).empty());
  EXPECT_TRUE(MembersToConfirm(Open(), Open()).empty());
}

TEST(SecureAdoption, SameCommitteeComparesKeysAndThreshold) {
  const Committee a = Pinned().security.committee;
  Committee b = a;
  EXPECT_TRUE(SameCommittee(a, b));
  // Reversing member order keeps the committee equal; the threshold, exact key text and member
  // count all count.
  std::reverse(b.members->begin(), b.members->end());
  EXPECT_TRUE(SameCommittee(a, b));
  b.threshold = 2;
  EXPECT_FALSE(SameCommittee(a, b));
  b = a;
  (*b.members)[0].public_key += " ";
  EXPECT_FALSE(SameCommittee(a, b));
  b = a;
  b.members->pop_back();
  EXPECT_FALSE(SameCommittee(a, b));
}

// ---- a member's token check by its own clock ----

TEST(JoinTokenClock, AtTheEdgesOfTheSkew) {
  const base::Time now = base::Time::FromUnix(1800000000, 0);
  auto at = [&](int64_t ms) { return now.AddNanos(ms * base::kMillisecond); };
  // Tokens are created a day before now; expiry 0 means none, and used or revoked flags stamp a
  // second earlier.
  auto token = [&](int64_t expires_ms, bool used = false, bool revoked = false) {
    JoinToken t;
    t.id = "t";
    t.created_at = at(-86'400'000);
    if (expires_ms != 0) t.expires_at = at(expires_ms);
    if (used) t.used_at = at(-1000);
    if (revoked) t.revoked_at = at(-1000);
    return t;
  };
  struct Row {
    const char* name;
    JoinToken token;
    base::Time used_at;
    const char* want;  // "" for success
  };
  // Both bounds are 30 s inclusive: expired 10 s ago passes at used_at -11 s but not at now, and
  // expiry 30.001 s back fails even with used_at at -31 s.
  const Row rows[] = {
      {"no expiry, used_at now", token(0), now, ""},
      {"used", token(0, true), now, "token already used or revoked"},
      {"revoked", token(0, false, true), now, "token already used or revoked"},
      {"expires later", token(60'000), now, ""},
      {"expired 10 s ago, used_at now", token(-10'000), now, "token expired"},
      {"expired 10 s ago, proposed 11 s ago: within the skew", token(-10'000), at(-11'000), ""},
      {"expired 30 s ago exactly, proposed 30 s ago", token(-30'000), at(-30'000), ""},
      {"expired 30.001 s ago", token(-30'001), at(-31'000), "token expired"},
      {"expired an hour ago, used_at back-dated to its creation", token(-3'600'000), at(-86'400'000),
       "token expired"},
      {"no expiry, used_at back-dated beyond the skew", token(0), at(-30'001),
       "is more than 30s from this member's clock"},
      {"used_at 30 s ahead", token(0), at(30'000), ""},
      {"used_at 30.001 s ahead", token(0), at(30'001), "is more than 30s from this member's clock"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = CheckJoinTokenAtMemberTime(row.token, row.used_at, now);
    // An empty want marks success; otherwise the row's text must appear in the error.
    if (row.want[0] == '\0') {
      EXPECT_TRUE(s.has_value()) << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_NE(s.error().message().find(row.want), std::string::npos) << s.error().message();
    }
  }
}

}  // namespace
}  // namespace meshkeep::cluster
