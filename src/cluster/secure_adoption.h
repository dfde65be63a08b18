// Whether a node may take over a secure-mode state that a peer serves.
//
// Secure mode promises that no single node can change the cluster state. A
// certificate alone does not keep that promise: it proves only that the
// committee the state itself names signed it, and a node can name a
// committee of itself. So the committee is pinned:
//
// - A node already in secure mode adopts a secure state only when its
//   committee (every member with its key, and the threshold) equals the
//   committee of the node's own certified head, and its certificate verifies
//   against that committee. Nothing in the certified operations changes the
//   committee, so it is fixed for the life of the cluster.
// - A node still in open mode adopts its first secure state only when the
//   committee has the enablement's size and threshold, its members are
//   distinct and carry well-formed keys, a genesis carries every member's
//   signature (enablement demands all of them), and each member's key is
//   confirmed: recorded as that node's control_public_key in the local
//   state, or given by the member itself when asked at its overlay address
//   through its own WireGuard peer. The caller does the asking (see
//   MembersToConfirm); this file only judges the answers.
//
// Pure functions of their arguments: no I/O, no clock, no lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cluster/secure.h"
#include "cluster/state.h"

namespace meshkeep::cluster {

// What enablement writes into every committee: a first secure state with any
// other shape was not made by enablement.
inline constexpr size_t kPinnedCommitteeSize = static_cast<size_t>(kCommitteeSize);
inline constexpr int64_t kPinnedCommitteeThreshold = kCommitteeThreshold;

enum class Adoption {
  kAdmit,        // the usual merge order decides between the two states
  kRefuse,       // the remote state may never be adopted: a bad state from that peer
  kUnconfirmed,  // a first secure state whose member keys are not yet confirmed: ask again next run
};

// What asking a member for its control key gave.
struct MemberKeyAnswer {
  bool reached = false;    // the member answered with a key
  std::string public_key;  // trimmed; meaningful only when reached
};

struct AdoptionDecision {
  Adoption verdict = Adoption::kAdmit;
  std::string reason;  // why, for kRefuse and kUnconfirmed; never a secret
  // Members adopted without a confirmed key (threshold confirmed, these
  // unreachable); the caller logs them.
  std::vector<std::string> unconfirmed;
};

// Whether two committees are the same: equal thresholds and the same members
// with byte-equal keys, in any order.
bool SameCommittee(const Committee& a, const Committee& b);

// The members of remote's committee whose key the local state does not
// record and that the caller must ask (ascending node id). Empty unless
// local is open and remote is secure.
std::vector<std::string> MembersToConfirm(const State& local, const State& remote);

// Whether the remote state may be adopted at all; which of two admitted
// states wins is the merge order's business (newer head, lower hash, ...).
// An open remote is always admitted (the merge order never lets it replace a
// secure state). `answers` holds what the members named by MembersToConfirm
// gave; a member missing from it counts as not asked yet.
AdoptionDecision JudgeSecureAdoption(const State& local, const State& remote,
                                     const std::map<std::string, MemberKeyAnswer>& answers);

}  // namespace meshkeep::cluster
