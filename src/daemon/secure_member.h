// The member side of secure mode: a committee member's checks and signature
// on what a coordinator or an admin client proposes, and the commit of an
// operation certified by the committee.
//
// A member copies its state under the shared lock and checks the proposal
// against that copy; it signs only after its signing lease has recorded the
// promise on disk. Callers have already checked who is asking.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cluster/secure.h"
#include "cluster/secure_qc.h"
#include "daemon/secure_calls.h"
#include "daemon/signing_lease.h"

namespace meshkeep::daemon {

class Server;

// What a secure-mode step needs of the local node, copied under the shared
// lock so the step runs without it.
struct LocalSigner {
  cluster::State state;
  std::string node_id;
  std::string seed;
  std::string control_public_key;
  std::string api_listen;
};
LocalSigner CopyLocalSigner(const Server& srv);

// Records this node's promise to sign next_state_hash on head before the
// signature leaves it. A refusal when another proposal holds the lease
// (kConflict) or the record could not be saved (kInternal).
std::optional<SecureRefusal> ReserveSignature(Server& srv, const LeaseHead& head,
                                              const std::string& next_state_hash);

// Signs a genesis proposal for enablement; admin_token must match the open
// state's admin token hash.
SecureResult<cluster::SignedProposal> SignEnableProposalAsMember(
    Server& srv, std::string_view admin_token, const cluster::SecureEnableSignRequest& proposal);

// Signs a secure join proposal built on this member's head.
SecureResult<cluster::SignedProposal> SignJoinProposalAsMember(Server& srv,
                                                               const cluster::SecureJoinProposal& proposal);

struct QCSignature {
  cluster::SignedProposal signed_by;
  cluster::SecureQCResult result;
};

// Signs the next state of an admin operation on this member's head.
SecureResult<QCSignature> SignOperationAsMember(Server& srv, const cluster::SecureQCRequest& request);

// Commits an admin operation with the signatures the client collected.
SecureResult<cluster::SecureQCResult> CommitCertifiedOperation(Server& srv,
                                                               const cluster::SecureQCRequest& request);

}  // namespace meshkeep::daemon
