// The rules that admit a machine into the cluster: the one place that says
// which join token, keys, endpoint and subnets are acceptable. The open join,
// the secure join's coordinator and every committee member that signs a
// secure join call these checks, each in the order its own flow needs, so
// no path accepts what another refuses. Pure functions of their arguments.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "cluster/secure.h"
#include "cluster/state.h"

namespace meshkeep::cluster {

// The token exists in state under its exact text, and neither its used_at nor
// its revoked_at is set. Errors: "invalid join token", "token already used
// or revoked". Returns the token.
base::Result<JoinToken> CheckJoinTokenUnspent(const State& state, std::string_view token);

// The token's expires_at is zero or not before `at`. Error: "token expired".
base::Status CheckJoinTokenUnexpired(const JoinToken& token, base::Time at);

// The joining machine's own fields, as every join flow receives them.
struct JoinCandidate {
  std::string_view wg_public_key;
  std::string_view public_endpoint;
  const StringList& advertised_subnets;
};

// The WireGuard key, the endpoint (empty, or host:port: "invalid
// public_endpoint: <split error>") and the subnets, in that order. Returns
// the normalised subnets the node record is to hold.
base::Result<StringList> CheckJoinCandidate(const JoinCandidate& candidate);

// Which text a missing control key gets: the joining machine's request
// names secure mode, a member's proposal check does not.
enum class ControlKeyContext { kJoinRequest, kProposal };

// The control public key with surrounding white space removed: required
// ("control_public_key is required in secure mode" for a join request,
// "control_public_key is required" for a proposal) and standard base64 of
// 32 bytes ("invalid control_public_key").
base::Result<std::string> CheckJoinControlKey(std::string_view text, ControlKeyContext context);

// Why a committee member refuses a secure join proposal. `internal` marks a
// fault of the member's own state (no address left to give), every other
// refusal is the proposal's.
struct JoinProposalRefusal {
  bool internal = false;
  std::string message;
};

// A member's checks of a join proposal against the head it builds on (the
// caller has checked that it does), in this order: the token unspent and
// unexpired at the proposal's used_at, the assigned address the one the head
// gives next, the node id new, the candidate's key, endpoint and subnets,
// the control key. Returns the proposal in the form members sign: host
// name, address and control key trimmed, subnets normalised.
std::expected<SecureJoinProposal, JoinProposalRefusal> CheckSecureJoinProposal(const State& head,
                                                                               const SecureJoinProposal& p);

}  // namespace meshkeep::cluster
