/*
 * Tests the secure-mode protocol of the cluster: choosing the committee, building and co-signing
 * the genesis state that turns an open cluster secure, and co-signing the state that admits a new
 * node by join token. Helpers derive fixed keys from small integers, so every signer and the
 * coordinator compute the same bytes. In each success test the coordinator builds and hashes the
 * next state, members sign from their own copy or a wire-decoded request, and the test checks that
 * each signed hash matches and that the collected signatures pass VerifyQC. Refusal tests break
 * one check per row, often with a later check broken too, to pin the order in which signers check
 * their input.
 */
#include "cluster/secure.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/ed25519.h"
#include "base/encoding.h"
#include "cluster/hash.h"
#include "support/files.h"

namespace meshkeep::cluster {
namespace {

using cluster::State;

// Base64 of a 32-byte seed with every byte equal to i; Pub(i) derives its public key from the same
// raw bytes, so Seed(i) and Pub(i) form one key pair.
std::string Seed(int i) {
  return base::Base64Encode(std::string(32, static_cast<char>(i)));
}
std::string Pub(int i) {
  return base::Base64Encode(base::Ed25519PublicKeyFromSeed(std::string(32, static_cast<char>(i))).value());
}
// A fixed WireGuard key: 32 bytes each equal to 100 + i, encoded as base64.
std::string WGKey(int i) {
  return base::Base64Encode(std::string(32, static_cast<char>(100 + i)));
}
// 64 lower-case hex characters, the shape the signer accepts for admin_spki_sha256; the rows with
// 63 characters or a non-hex letter are refused.
const std::string kSPKI(64, 'a');

cluster::Node MakeNode(const std::string& id, const std::string& addr) {
  cluster::Node n;
  n.id = id;
  n.hostname = id;
  n.wg_address = addr;
  n.wg_public_key = WGKey(static_cast<int>(addr.back()));
  return n;
}

// An open cluster of nodes m1..m4 (10.99.0.1-4) with one unused token "tok".
State OpenCluster() {
  // The admin token hash is set here; BuildGenesisProposal empties it, as the coordinator test
  // checks.
  State s;
  s.schema_version = 1;
  s.version = 1000;
  s.cluster = {"c1", "test", "10.99.0.0/24", "hash-of-admin-token"};
  for (int i = 1; i <= 4; ++i) {
    const std::string id = "m" + std::to_string(i);
    s.nodes.emplace(id, MakeNode(id, "10.99.0." + std::to_string(i)));
  }
  cluster::JoinToken t;
  t.id = "tok";
  t.created_at = base::Time::FromUnix(1700000000, 0);
  s.tokens.emplace("tok", t);
  return s;
}

cluster::Committee TestCommittee() {
  cluster::Committee c;
  // Three of the four members must sign, so the three signatures from m1..m3 in SecureCluster
  // already make a valid certificate.
  c.threshold = 3;
  c.members.emplace();
  for (int i = 1; i <= 4; ++i) c.members->push_back({"m" + std::to_string(i), Pub(i)});
  return c;
}

// The genesis of OpenCluster, certified by m1..m3.
State SecureCluster() {
  const SecureEnableSignRequest r{kSPKI, base::Time::FromUnix(1700000100, 5), TestCommittee()};
  State g = BuildGenesisProposal(OpenCluster(), kSPKI, r.admin_enrolled_at, r.committee);
  // The hash is stored before any signature is added; each member signs the same request against a
  // fresh open copy, so its signature covers this hash.
  g.security.state_hash = cluster::StatePayloadHashHex(g);
  for (int i = 1; i <= 3; ++i) {
    auto p = SignSecureEnableProposal("m" + std::to_string(i), Seed(i), Pub(i), OpenCluster(), r);
    EXPECT_TRUE(p.has_value()) << p.error().message();
    g.security.signatures["m" + std::to_string(i)] = p->signature;
  }
  return g;
}

// ---- committee selection ----

TEST(SecureCommittee, SelectsTheSmallestEligibleIDs) {
  // want is nullopt when fewer nodes are eligible than count seats.
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> nodes;  // key, wg_address
    int count;
    std::optional<std::vector<std::string>> want;
  };
  const Row rows[] = {
      {"exactly four",
       {{"d", "1"}, {"b", "2"}, {"c", "3"}, {"a", "4"}},
       4,
       std::vector<std::string>{"a", "b", "c", "d"}},
      {"five: the largest id is left out",
       {{"e", "1"}, {"b", "2"}, {"c", "3"}, {"a", "4"}, {"d", "5"}},
       4,
       std::vector<std::string>{"a", "b", "c", "d"}},
      {"three", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, 4, std::nullopt},
      {"a node without address is not eligible",
       {{"a", "1"}, {"b", ""}, {"c", "3"}, {"d", "4"}},
       4,
       std::nullopt},
      {"an empty key is not eligible", {{"", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}, 4, std::nullopt},
      {"byte order, not case-folded",
       {{"b", "1"}, {"B", "2"}, {"a", "3"}, {"A", "4"}, {"c", "5"}},
       4,
       std::vector<std::string>{"A", "B", "a", "b"}},
  };
  // Only id and wg_address are set, so eligibility here rests on a non-empty key and a non-empty
  // address.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    State s;
    for (const auto& [id, addr] : row.nodes) {
      cluster::Node n;
      n.id = id;
      n.wg_address = addr;
      s.nodes.emplace(id, n);
    }
    EXPECT_EQ(SelectCommitteeNodeIDs(row.count, s), row.want);
  }
}

// ---- enablement ----

TEST(SecureEnable, GenesisProposalEqualOnCoordinatorAndMember) {
  // A nonzero nanosecond part checks that the enrolment time passes the wire encoding intact,
  // since all four members must still reach the coordinator's hash.
  const SecureEnableSignRequest r{kSPKI, base::Time::FromUnix(1700000100, 123456789), TestCommittee()};
  // The member reads the request from the wire, in a different member order.
  SecureEnableSignRequest wire;
  ASSERT_TRUE(DecodeSecureEnableSignRequest(EncodeSecureEnableSignRequest(r), wire).has_value());
  // Reversing the members shows the proposal does not depend on the order in which committee
  // members arrive.
  std::reverse(wire.committee.members->begin(), wire.committee.members->end());
  State member_copy = OpenCluster();
  member_copy.version = 999;  // outside the hash
  // m2's last_seen differs from the coordinator's copy, yet each member's signed hash must still
  // match.
  member_copy.nodes.at("m2").last_seen = base::Time::FromUnix(1, 0);

  State coordinator = BuildGenesisProposal(OpenCluster(), kSPKI, r.admin_enrolled_at, r.committee);
  // Enabling secure mode drops the admin token hash, starts epoch and seq at 1 and enrols kSPKI as
  // the sole admin.
  EXPECT_EQ(coordinator.cluster.admin_token_hash, "");
  EXPECT_EQ(coordinator.security.epoch, 1u);
  EXPECT_EQ(coordinator.security.seq, 1u);
  ASSERT_EQ(coordinator.security.admins.size(), 1u);
  EXPECT_EQ(coordinator.security.admins.at(kSPKI).role, "admin");
  coordinator.security.state_hash = cluster::StatePayloadHashHex(coordinator);
  // All four members sign, one more than the threshold; VerifyQC below accepts the full set.
  for (int i = 1; i <= 4; ++i) {
    auto p = SignSecureEnableProposal("m" + std::to_string(i), Seed(i), Pub(i), member_copy, wire);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->state_hash, coordinator.security.state_hash);
    coordinator.security.signatures[p->node_id] = p->signature;
  }
  EXPECT_TRUE(cluster::VerifyQC(coordinator).has_value());
}

TEST(SecureEnable, SignerRefusalsInOrder) {
  struct Row {
    const char* name;
    std::function<void(std::string& id, std::string& seed, std::string& pub, State&,
                       SecureEnableSignRequest&)>
        edit;
    const char* want;
  };
  // The paired edits show this order of checks: node id, then seed and public key, then
  // already-secure, then committee key and membership, then admin_spki_sha256, then seed decoding
  // and size.
  const Row rows[] = {
      {"no node id", [](auto& id, auto& seed, auto&, auto&, auto&) { id = "", seed = ""; },
       "missing node_id"},
      {"no seed", [](auto&, auto& seed, auto&, auto& s, auto&) { seed = "", s = SecureCluster(); },
       "control key not configured"},
      {"no public key", [](auto&, auto&, auto& pub, auto&, auto&) { pub = ""; },
       "control key not configured"},
      {"already secure", [](auto&, auto&, auto& pub, auto& s, auto&) { s = SecureCluster(), pub = Pub(9); },
       "already secure"},
      {"key differs from the committee's",
       [](auto&, auto&, auto& pub, auto&, auto& r) {
         // m1's committee key is Pub(1), so Pub(9) mismatches; the bad SPKI shows the key check
         // comes first.
         pub = Pub(9);
         r.admin_spki_sha256 = "x";
       },
       "committee pubkey mismatch"},
      {"not a member",
       [](auto& id, auto&, auto&, auto&, auto& r) {
         // m5 is absent from TestCommittee's m1..m4.
         id = "m5";
         r.admin_spki_sha256 = "x";
       },
       "node is not in committee"},
      {"short identity hash",
       [](auto&, auto&, auto&, auto&, auto& r) { r.admin_spki_sha256 = std::string(63, 'a'); },
       "invalid admin_spki_sha256"},
      {"identity hash not hex",
       [](auto&, auto&, auto&, auto&, auto& r) { r.admin_spki_sha256 = std::string(64, 'g'); },
       "invalid admin_spki_sha256"},
      {"seed not base64", [](auto&, auto& seed, auto&, auto&, auto&) { seed = "***"; },
       "decode control_key_seed: "},
      {"seed of 31 bytes",
       [](auto&, auto& seed, auto&, auto&, auto&) { seed = base::Base64Encode(std::string(31, 'x')); },
       "invalid control_key_seed size"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string id = "m1", seed = Seed(1), pub = Pub(1);
    State s = OpenCluster();
    SecureEnableSignRequest r{kSPKI, base::Time::FromUnix(1700000100, 0), TestCommittee()};
    row.edit(id, seed, pub, s, r);
    auto got = SignSecureEnableProposal(id, seed, pub, s, r);
    ASSERT_FALSE(got.has_value());
    // rfind(want, 0) == 0 is a prefix test, so a message may carry detail after the expected text,
    // as the decode error does.
    EXPECT_EQ(got.error().message().rfind(row.want, 0), 0u) << got.error().message();
  }
}

// Leading and trailing whitespace is trimmed and hex case is folded before hashing, so the padded
// upper-case form signs the same state.
TEST(SecureEnable, IdentityHashIsNormalised) {
  const auto base = SecureEnableSignRequest{kSPKI, base::Time::FromUnix(1700000100, 0), TestCommittee()};
  auto plain = SignSecureEnableProposal("m1", Seed(1), Pub(1), OpenCluster(), base);
  SecureEnableSignRequest padded = base;
  padded.admin_spki_sha256 = "  " + std::string(64, 'A') + "\t";
  auto upper = SignSecureEnableProposal("m1", Seed(1), Pub(1), OpenCluster(), padded);
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(plain->state_hash, upper->state_hash);
}

// ---- secure join ----

SecureJoinProposal JoinProposalOn(const State& s) {
  // The parent fields bind the proposal to the current certified state; any mismatch is refused as
  // "stale base".
  SecureJoinProposal p;
  p.parent_epoch = s.security.epoch;
  p.parent_seq = s.security.seq;
  p.parent_state_hash = s.security.state_hash;
  p.join_token = "tok";
  // used_at is written into the next state for both the token and the new node, so every member
  // writes the same time.
  p.used_at = base::Time::FromUnix(1700000200, 0);
  p.node_id = "n5";
  p.hostname = "five";
  p.public_endpoint = "198.51.100.5:51820";
  p.wg_public_key = WGKey(5);
  p.advertised_subnets = std::vector<std::string>{"10.5.0.0/16"};
  // The signer checks this address itself: with .1 to .4 taken, .5 is accepted and .6 is refused
  // as a mismatch.
  p.assigned_wg_ip = "10.99.0.5";
  p.control_public_key = Pub(5);
  return p;
}

TEST(SecureJoin, MembersAgreeAndTheNextStateVerifies) {
  const State s = SecureCluster();
  ASSERT_TRUE(cluster::VerifyQC(s).has_value());
  SecureJoinProposal wire;
  ASSERT_TRUE(DecodeSecureJoinProposal(EncodeSecureJoinProposal(JoinProposalOn(s)), wire).has_value());
  State next = BuildSecureJoinNextState(s, JoinProposalOn(s));
  next.security.state_hash = cluster::StatePayloadHashHex(next);
  // m2..m4 sign, a different trio from the one that certified the base, and still reach the
  // threshold.
  for (int i = 2; i <= 4; ++i) {
    // Each member signs from its own certified base and the decoded wire proposal, while the
    // coordinator built next from the original proposal.
    auto p = SignSecureJoinProposalWithState("m" + std::to_string(i), Seed(i), Pub(i), s, wire);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->state_hash, next.security.state_hash);
    next.security.signatures[p->node_id] = p->signature;
  }
  EXPECT_TRUE(cluster::VerifyQC(next).has_value());
  // A join advances seq from 1 to 2 and chains to the parent's hash.
  EXPECT_EQ(next.security.seq, 2u);
  EXPECT_EQ(next.security.prev_state_hash, s.security.state_hash);
  EXPECT_EQ(next.tokens.at("tok").used_at, wire.used_at);
  EXPECT_EQ(next.nodes.at("n5").last_seen, wire.used_at);
  EXPECT_EQ(next.nodes.at("n5").control_public_key, Pub(5));
}

TEST(SecureJoin, SignerRefusalsInOrder) {
  using Edit = std::function<void(State&, SecureJoinProposal&, std::string & pub)>;
  struct Row {
    const char* name;
    Edit edit;
    const char* want;
  };
  // The paired edits show this order: secure mode, base certificate, parent epoch, seq and hash,
  // committee key, token known, used, expired, assigned address, node id, WireGuard key, endpoint.
  const Row rows[] = {
      {"open mode", [](State& s, auto& p, auto&) { s = OpenCluster(), p.parent_epoch = 9; },
       "not in secure mode"},
      {"base certificate broken", [](State& s, auto& p, auto&) { s.cluster.name = "x", p.parent_epoch = 9; },
       "invalid base QC"},
      {"parent epoch", [](auto&, auto& p, auto&) { p.parent_epoch = 2, p.join_token = "nope"; },
       "stale base"},
      {"parent seq", [](auto&, auto& p, auto&) { p.parent_seq = 2; }, "stale base"},
      {"parent hash", [](auto&, auto& p, auto&) { p.parent_state_hash = std::string(64, '0'); },
       "stale base"},
      {"key differs from the committee's",
       [](auto&, auto& p, auto& pub) { pub = Pub(9), p.join_token = "nope"; }, "committee pubkey mismatch"},
      {"unknown token", [](auto&, auto& p, auto&) { p.join_token = "nope", p.assigned_wg_ip = "x"; },
       "invalid join token"},
      {"used token",
       [](State& s, auto& p, auto&) {
         s.tokens.at("tok").used_at = base::Time::FromUnix(1, 0);
         s.security.state_hash = "";  // re-certified below
         p.assigned_wg_ip = "x";
       },
       "token already used or revoked"},
      {"expired at the proposal's time",
       [](State& s, auto& p, auto&) {
         // Expiry one second before used_at (1700000200) refuses the token, so expiry is judged at
         // the proposal's time.
         s.tokens.at("tok").expires_at = base::Time::FromUnix(1700000199, 0);
         s.security.state_hash = "";
         p.assigned_wg_ip = "x";
       },
       "token expired"},
      {"another address", [](auto&, auto& p, auto&) { p.assigned_wg_ip = "10.99.0.6", p.node_id = "m1"; },
       "assigned_wg_ip mismatch"},
      {"existing node id", [](auto&, auto& p, auto&) { p.node_id = "m1", p.wg_public_key = ""; },
       "node_id already exists"},
      {"no wg key", [](auto&, auto& p, auto&) { p.wg_public_key = "", p.public_endpoint = "x"; },
       "wg_public_key is required"},
      {"endpoint without port", [](auto&, auto& p, auto&) { p.public_endpoint = "198.51.100.5"; },
       "invalid public_endpoint: "},
      {"blank subnet", [](auto&, auto& p, auto&) { p.advertised_subnets = std::vector<std::string>{" "}; },
       "advertised_subnets contains empty value"},
      {"no control key", [](auto&, auto& p, auto&) { p.control_public_key = "  "; },
       "control_public_key is required"},
      {"control key of 31 bytes",
       [](auto&, auto& p, auto&) { p.control_public_key = base::Base64Encode(std::string(31, 'k')); },
       "invalid control_public_key"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    State s = SecureCluster();
    SecureJoinProposal p = JoinProposalOn(s);
    std::string pub = Pub(2);
    row.edit(s, p, pub);
    // Rows that blank state_hash have changed the base; this block gives it a fresh valid
    // certificate, so only the row's own change can cause the refusal.
    if (s.IsSecureMode() && s.security.state_hash.empty()) {
      // A changed base that is still properly certified.
      s.security.state_hash = cluster::StatePayloadHashHex(s);
      // The commit digest covers epoch, seq, an empty previous hash and the new state hash; m1..m3
      // sign it with their raw 32-byte seeds, the same bytes that Seed() encodes.
      const auto d = cluster::CommitDigest(s.security.epoch, s.security.seq, "", s.security.state_hash);
      for (int i = 1; i <= 3; ++i) {
        s.security.signatures["m" + std::to_string(i)] = base::Base64Encode(
            base::Ed25519Sign(std::string(32, static_cast<char>(i)),
                              std::string_view(reinterpret_cast<const char*>(d.data()), d.size()))
                .value());
      }
      // The proposal must point at the new hash, or it would be refused as a stale base first.
      p.parent_state_hash = s.security.state_hash;
    }
    // m2 signs with pub, which only the committee-key row replaces.
    auto got = SignSecureJoinProposalWithState("m2", Seed(2), pub, s, p);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message().rfind(row.want, 0), 0u) << got.error().message();
  }
}

}  // namespace
}  // namespace meshkeep::cluster
