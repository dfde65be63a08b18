// The member side of secure mode: a committee member's checks and signature
// on what a coordinator or an admin client proposes, and the commit of an
// operation certified by the committee.
//
// A member copies its state under the shared lock and checks the proposal
// against that copy. On a certified head it signs a commit digest only
// through the agreement (daemon/secure_agreement); a genesis for enablement
// is still promised through the signing lease. Callers have already checked
// who is asking.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <map>
#include <memory>
#include "cluster/secure.h"
#include "cluster/secure_qc.h"

#include "cluster/agreement.h"
#include "daemon/secure_agreement.h"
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

// This member's answer to one agreement message from node `from`.
cluster::agreement::Reply HandleAgreementRequest(Server& srv, const cluster::agreement::Request& req,
                                                 const std::string& from);

// Runs the agreement for a proposal on the head of local.state, this node
// coordinating. A stranded state (one the committee had already locked or
// signed on the head) is completed and committed; the outcome then says so
// and the caller retries its own proposal on the new head. Not settled:
// kUnavailable with "only N of T signatures: ...". The caller holds
// srv.secure_join_mu(): two agreements coordinated by one node at once would
// share ballots.
SecureResult<AgreementOutcome> CertifyProposal(Server& srv, const std::shared_ptr<MemberCaller>& members,
                                               const LocalSigner& local, const Proposal& proposal);

// Commits a state the committee signed on head (the head of base), if this
// node still stands on that head.
SecureResult<NextState> CommitSigned(Server& srv, const cluster::State& base, const Proposal& proposal,
                                     const std::map<std::string, std::string>& signatures);

// The answer texts for a proposal that lost to another state on its head.
std::string StrandedCompletedMessage(const std::string& state_hash);
std::string SettledElsewhereMessage(const std::string& state_hash);

struct QCSignature {
  cluster::SignedProposal signed_by;
  cluster::SecureQCResult result;
  // Every signature the agreement gathered, this member's included, when
  // this member coordinated it.
  std::map<std::string, std::string> signatures;
};

// An admin operation on this member's head, run through the agreement on
// the client's behalf: this member's digest signature when the committee
// settles on the operation's state; 409 naming the state it settled on
// otherwise (completed and committed by this member).
SecureResult<QCSignature> SignOperationAsMember(Server& srv, const std::shared_ptr<MemberCaller>& members,
                                                const cluster::SecureQCRequest& request);

// Commits an admin operation with the signatures the client collected. A
// commit of the state this node already stands on (a member that completed
// it first) answers its result again.
SecureResult<cluster::SecureQCResult> CommitCertifiedOperation(Server& srv,
                                                               const cluster::SecureQCRequest& request);

}  // namespace meshkeep::daemon
