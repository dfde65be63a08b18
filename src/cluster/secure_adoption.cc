/*
 * Decides whether this node may take over a secure-mode state served by a peer.
 * JudgeSecureAdoption admits any open remote, then requires its certificate to pass VerifyQC. A
 * node already in secure mode then compares the remote committee with its own using SameCommittee;
 * an open node goes through JudgeFirstAdoption. JudgeFirstAdoption checks the committee's shape
 * and distinct ids, the genesis signatures, and each member's key, taken from the local node
 * records or from the answers the caller gathered for the ids MembersToConfirm returned. Every
 * check works on a copy of the members sorted by node id.
 */
#include "cluster/secure_adoption.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/ed25519.h"
#include "base/encoding.h"
#include "base/quote.h"
#include "cluster/hash.h"

namespace meshkeep::cluster {

namespace {

// Returns a copy sorted ascending by node_id; an absent member list gives an empty vector. Sorting
// puts duplicate ids next to each other and lets committees be compared regardless of order.
std::vector<CommitteeMember> SortedMembers(const Committee& c) {
  std::vector<CommitteeMember> m = c.members.value_or(std::vector<CommitteeMember>{});
  std::sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.node_id < b.node_id; });
  return m;
}

bool IsGenesis(const SecurityState& s) {
  return s.seq == 1 && s.prev_state_hash.empty();
}

// False when the member has no signature, when either base64 field fails to decode, or when the
// key is not 32 bytes or the signature not 64; otherwise the Ed25519 result.
bool SignedBy(const SecurityState& s, const CommitteeMember& m) {
  auto sig = s.signatures.find(m.node_id);
  if (sig == s.signatures.end()) return false;
  const auto key = base::Base64Decode(m.public_key);
  const auto raw = base::Base64Decode(sig->second);
  if (!key || key->size() != 32 || !raw || raw->size() != 64) return false;
  // The signed message is the raw bytes of the digest over epoch, seq, previous hash and state
  // hash.
  const Sha256Digest d = CommitDigest(s.epoch, s.seq, s.prev_state_hash, s.state_hash);
  return base::Ed25519Verify(*key, std::string_view(reinterpret_cast<const char*>(d.data()), d.size()), *raw);
}

// For example {"a", "b"} gives base::Quote("a") + ", " + base::Quote("b"); an empty list gives an
// empty string.
std::string QuotedList(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += ", ";
    out += base::Quote(id);
  }
  return out;
}

AdoptionDecision Refuse(std::string reason) {
  return {Adoption::kRefuse, std::move(reason), {}};
}

// The first secure state an open node takes: nothing local pins the
// committee yet, so its shape and its members' own word must.
AdoptionDecision JudgeFirstAdoption(const State& local, const State& remote,
                                    const std::map<std::string, MemberKeyAnswer>& answers) {
  const SecurityState& sec = remote.security;
  const std::vector<CommitteeMember> members = SortedMembers(sec.committee);
  // An absent member list counts as 0 members here, so it fails this check.
  if (members.size() != kPinnedCommitteeSize || sec.committee.threshold != kPinnedCommitteeThreshold) {
    return Refuse(fmt::format(
        "committee of {} member(s) with threshold {} is not the {} with threshold {} that "
        "enablement makes",
        members.size(), sec.committee.threshold, kPinnedCommitteeSize, kPinnedCommitteeThreshold));
  }
  // Sorted order puts duplicates next to each other, so comparing with the previous entry finds
  // every repeated id. An empty id sorts first.
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].node_id.empty()) return Refuse("committee member without a node id");
    if (i > 0 && members[i].node_id == members[i - 1].node_id) {
      return Refuse(fmt::format("committee names member {} twice", base::Quote(members[i].node_id)));
    }
  }
  // Only a genesis must carry every member's signature; later states rely on the VerifyQC check
  // that JudgeSecureAdoption runs first.
  if (IsGenesis(sec)) {
    for (const CommitteeMember& m : members) {
      if (!SignedBy(sec, m)) {
        return Refuse(fmt::format("genesis lacks a valid signature of member {}", base::Quote(m.node_id)));
      }
    }
  }

  // A key recorded locally takes precedence over any answer, and either kind of mismatch refuses
  // outright rather than waiting.
  int64_t confirmed = 0;
  std::vector<std::string> unreachable, not_asked;
  for (const CommitteeMember& m : members) {
    auto node = local.nodes.find(m.node_id);
    if (node != local.nodes.end() && !node->second.control_public_key.empty()) {
      if (node->second.control_public_key != m.public_key) {
        return Refuse(fmt::format("committee key of member {} differs from the one this node records",
                                  base::Quote(m.node_id)));
      }
      ++confirmed;
      continue;
    }
    auto answer = answers.find(m.node_id);
    if (answer == answers.end()) {
      not_asked.push_back(m.node_id);
    } else if (!answer->second.reached) {
      unreachable.push_back(m.node_id);
    } else if (answer->second.public_key != m.public_key) {
      return Refuse(fmt::format("member {} gives another control key than the committee names",
                                base::Quote(m.node_id)));
    } else {
      ++confirmed;
    }
  }
  // A default decision is kAdmit with no reason: every key was confirmed.
  if (confirmed == static_cast<int64_t>(members.size())) return {};
  // Admission below full confirmation needs every member asked; a member that was never asked
  // blocks admission even when the threshold is met. Unreachable members go back to the caller in
  // unconfirmed.
  if (not_asked.empty() && confirmed >= sec.committee.threshold) {
    return {Adoption::kAdmit, "", std::move(unreachable)};
  }
  // Not-asked and unreachable ids are merged and sorted so the message lists them in node-id
  // order.
  std::vector<std::string> open = not_asked;
  open.insert(open.end(), unreachable.begin(), unreachable.end());
  std::sort(open.begin(), open.end());
  return {Adoption::kUnconfirmed,
          fmt::format("{} of {} committee keys confirmed; unconfirmed: {}", confirmed, members.size(),
                      QuotedList(open)),
          {}};
}

}  // namespace

bool SameCommittee(const Committee& a, const Committee& b) {
  if (a.threshold != b.threshold) return false;
  const std::vector<CommitteeMember> x = SortedMembers(a), y = SortedMembers(b);
  // The four-iterator std::equal returns false when the member counts differ.
  return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const auto& p, const auto& q) {
    return p.node_id == q.node_id && p.public_key == q.public_key;
  });
}

// A member is left out when the local state already records a non-empty control key for that node
// id; the set drops repeated ids. Sorted input keeps the result ascending.
std::vector<std::string> MembersToConfirm(const State& local, const State& remote) {
  std::vector<std::string> ids;
  if (local.IsSecureMode() || !remote.IsSecureMode()) return ids;
  std::set<std::string> seen;
  for (const CommitteeMember& m : SortedMembers(remote.security.committee)) {
    auto node = local.nodes.find(m.node_id);
    if (node != local.nodes.end() && !node->second.control_public_key.empty()) continue;
    if (seen.insert(m.node_id).second) ids.push_back(m.node_id);
  }
  return ids;
}

AdoptionDecision JudgeSecureAdoption(const State& local, const State& remote,
                                     const std::map<std::string, MemberKeyAnswer>& answers) {
  // An open remote is admitted before any certificate check.
  if (!remote.IsSecureMode()) return {};
  // The certificate is checked before either committee rule, so JudgeFirstAdoption only sees
  // states whose certificate passed VerifyQC.
  if (auto v = VerifyQC(remote); !v) return Refuse("certificate does not verify: " + v.error().message());
  if (!local.IsSecureMode()) return JudgeFirstAdoption(local, remote, answers);
  // The certificate verified against the committee the remote state names;
  // equal to the local head's, it verified against the pinned one.
  if (!SameCommittee(local.security.committee, remote.security.committee)) {
    return Refuse("committee differs from this node's certified head");
  }
  return {};
}

}  // namespace meshkeep::cluster
