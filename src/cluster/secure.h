// Secure mode: committee selection, the genesis and join proposals, and the
// members' signatures on them, with the wire records the coordinator and the
// members exchange. Pure functions of their arguments; shared by the daemon
// (coordinator and member) and the command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cluster/hash.h"
#include "cluster/state.h"

namespace meshkeep::cluster {

inline constexpr int kCommitteeSize = 4;
inline constexpr int kCommitteeThreshold = 3;
inline constexpr uint64_t kGenesisEpoch = 1;
inline constexpr uint64_t kGenesisSeq = 1;
inline constexpr std::string_view kAdminRole = "admin";

// A member's signature on a proposal, as the member computed it.
struct SignedProposal {
  std::string node_id;
  std::string state_hash;
  std::string signature;  // standard base64 of 64 bytes
};

// The four (count) eligible nodes with the smallest ids: nodes with a
// non-empty key and a wg_address, in ascending byte order. None when fewer
// are eligible.
std::optional<std::vector<std::string>> SelectCommitteeNodeIDs(int count, const cluster::State& state);

// The trimmed, lower-case identity hash when it is 64 hex characters.
std::string NormalizeSPKIHash(std::string_view text);
bool IsLowerHex64(std::string_view text);

// Signs the commit digest with the node's control key seed (base64, trimmed
// here). Errors: "decode control_key_seed: %w", or `size_error` when the seed
// is not 32 bytes.
base::Result<std::string> SignDigest(std::string_view seed, const cluster::Sha256Digest& digest,
                                     std::string_view size_error);

// ---- enablement ----

struct SecureEnableSignRequest {
  std::string admin_spki_sha256;
  base::Time admin_enrolled_at;
  cluster::Committee committee;
};

// The first certified state built on base: no admin token hash, a fresh
// security block (secure, epoch 1, seq 1, the committee, one admin). The
// chain hashes and signatures are left empty.
cluster::State BuildGenesisProposal(const cluster::State& base, const std::string& admin_spki_sha256,
                                    base::Time enrolled_at, const cluster::Committee& committee);

// A member's check and signature of a genesis proposal on its own state.
base::Result<SignedProposal> SignSecureEnableProposal(const std::string& node_id, const std::string& seed,
                                                      const std::string& control_public_key,
                                                      const cluster::State& state,
                                                      const SecureEnableSignRequest& request);

std::string EncodeSecureEnableSignRequest(const SecureEnableSignRequest& r);
base::Status DecodeSecureEnableSignRequest(std::string_view body, SecureEnableSignRequest& out);
std::string EncodeSignedProposal(const SignedProposal& p);
base::Status DecodeSignedProposal(std::string_view body, SignedProposal& out);

// ---- secure join ----

struct SecureJoinProposal {
  uint64_t parent_epoch = 0;
  uint64_t parent_seq = 0;
  std::string parent_state_hash;
  std::string join_token;
  base::Time used_at;
  std::string node_id;
  std::string hostname;
  std::string public_endpoint;
  std::string wg_public_key;
  cluster::StringList advertised_subnets;
  std::string assigned_wg_ip;
  std::string control_public_key;
};

// The next state of a join proposal on its base (the head it names): the
// new node, the used token, seq + 1 and the parent's hash as prev_state_hash.
// state_hash, signatures and version are left to the committer.
cluster::State BuildSecureJoinNextState(const cluster::State& base, const SecureJoinProposal& p);

// Whether text is standard base64 of a 32-byte key.
bool IsBase64Key32(std::string_view text);

// A member's (or the coordinator's own) check and signature of a join
// proposal against its state.
base::Result<SignedProposal> SignSecureJoinProposalWithState(const std::string& node_id,
                                                             const std::string& seed,
                                                             const std::string& control_public_key,
                                                             const cluster::State& state,
                                                             const SecureJoinProposal& p);

std::string EncodeSecureJoinProposal(const SecureJoinProposal& p);
base::Status DecodeSecureJoinProposal(std::string_view body, SecureJoinProposal& out);

}  // namespace meshkeep::cluster
