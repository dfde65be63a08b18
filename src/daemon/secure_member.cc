/*
 * Implements the committee member's part of secure mode: checking and signing an enablement
 * genesis, answering agreement messages, running an agreement for an admin operation, and
 * committing states the committee certified. Each entry point first copies the local state and key
 * material through CopyLocalSigner and checks the request against that copy with no lock held.
 * Enablement signatures are promised through the signing lease; operations on a certified head go
 * through CertifyProposal and RunAgreement. Commits happen in CommitSigned and
 * CommitCertifiedOperation, which recheck the head under srv.Mutate before writing.
 * SignOperationAsMember holds srv.secure_join_mu() for its whole run, as CertifyProposal requires.
 */
#include "daemon/secure_member.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/strings.h"
#include "cluster/hash.h"
#include "cluster/ids.h"
#include "cluster/join_rules.h"
#include "cluster/protocol_texts.h"
#include "daemon/server.h"

namespace meshkeep::daemon {

namespace agreement = cluster::agreement;
using cluster::State;
using Kind = SecureRefusal::Kind;

// State, node id and keys are read in one Read call, so the node id and the state copy come from
// the same moment; the copy lets the caller check and sign after the lock is released.
LocalSigner CopyLocalSigner(const Server& srv) {
  return srv.Read([&](const Server::View& v) {
    return LocalSigner{cluster::CloneState(v.state()), v.local_node_id(), srv.node_config().control_key_seed,
                       srv.node_config().control_public_key, srv.cluster_config().api_listen};
  });
}

std::optional<SecureRefusal> ReserveSignature(Server& srv, const LeaseHead& head,
                                              const std::string& next_state_hash) {
  // Reserve yields an error or a bool: an error maps to kInternal, false (another hash already
  // promised on this head) to kConflict with the lease-refused text, and true to nullopt, which
  // lets the caller release its signature.
  auto granted = srv.signing_lease().Reserve(head, next_state_hash);
  if (!granted) return SecureRefusal{Kind::kInternal, granted.error().message()};
  if (!*granted) return SecureRefusal{Kind::kConflict, std::string(cluster::kLeaseRefusedMessage)};
  return std::nullopt;
}

namespace {

// All three fields must match; a request with the right epoch and seq but another state hash is
// still treated as a stale base.
bool SameHead(const cluster::SecureQCRequest& r, const State& s) {
  return r.parent_epoch == s.security.epoch && r.parent_seq == s.security.seq &&
         r.parent_state_hash == s.security.state_hash;
}

// An open state is a conflict, because the caller asked for secure-mode work; a local QC that
// fails to verify is reported as internal, since it is this node's own committed state.
SecureResult<void> CheckCertifiedHead(const State& s) {
  if (!s.IsSecureMode()) return Refuse(Kind::kConflict, "not in secure mode");
  if (auto v = cluster::VerifyQC(s); !v)
    return Refuse(Kind::kInternal, "invalid local QC: " + v.error().message());
  return {};
}

}  // namespace

// Every check runs against the copied open state before anything is signed, and the lease is
// reserved only after signing, so a refused reservation discards a signature that was never sent.
SecureResult<cluster::SignedProposal> SignEnableProposalAsMember(
    Server& srv, std::string_view admin_token, const cluster::SecureEnableSignRequest& proposal) {
  LocalSigner local = CopyLocalSigner(srv);
  const State& s = local.state;
  if (s.IsSecureMode()) return Refuse(Kind::kConflict, "already secure");
  if (s.cluster.admin_token_hash.empty()) return Refuse(Kind::kForbidden, "admin token not configured");
  if (!cluster::AdminTokenMatches(admin_token, s.cluster.admin_token_hash)) {
    return Refuse(Kind::kForbidden, "invalid admin token");
  }
  // This node selects the committee from its own state and compares the proposal against that
  // selection rather than accepting the proposed member list; a failed selection is reported as
  // too few nodes.
  auto ids = cluster::SelectCommitteeNodeIDs(cluster::kCommitteeSize, s);
  if (!ids) return Refuse(Kind::kInvalid, "need at least 4 nodes");
  const auto& members = proposal.committee.members;
  if (proposal.committee.threshold != cluster::kCommitteeThreshold || !members ||
      members->size() != static_cast<size_t>(cluster::kCommitteeSize)) {
    return Refuse(Kind::kInvalid, "invalid committee");
  }
  // A sorted copy lets the proposal list its members in any order. For example, [c, a, d, b]
  // becomes [a, b, c, d] and is compared position by position with ids, which must therefore be in
  // the same node_id order.
  std::vector<cluster::CommitteeMember> sorted = *members;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.node_id < b.node_id; });
  for (size_t j = 0; j < sorted.size(); ++j) {
    if (sorted[j].node_id != (*ids)[j]) return Refuse(Kind::kInvalid, "committee selection mismatch");
    if (sorted[j].public_key.empty())
      return Refuse(Kind::kInvalid, "committee member public_key is required");
  }
  auto signed_by =
      cluster::SignSecureEnableProposal(local.node_id, local.seed, local.control_public_key, s, proposal);
  if (!signed_by) return Refuse(Kind::kInvalid, signed_by.error().message());
  // A genesis is proposed on the open state, so the promise is keyed by the open-mode head; a
  // second, different genesis hash on that head is refused as a conflict.
  if (auto r = ReserveSignature(srv, LeaseHead::OpenMode(), signed_by->state_hash))
    return std::unexpected(*r);
  return std::move(*signed_by);
}

// The reply is computed from a fresh copy for each message, so it always reflects the latest
// committed head. Monotonic milliseconds drive the agreement's timing, while the wall clock is
// passed separately.
agreement::Reply HandleAgreementRequest(Server& srv, const agreement::Request& req, const std::string& from) {
  LocalSigner local = CopyLocalSigner(srv);
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(srv.clock().Monotonic().time_since_epoch())
          .count();
  return srv.agreement_member().Handle(local.state, local.node_id, local.seed, req, from, now_ms,
                                       srv.clock().Now());
}

// The settled state's hash is appended in parentheses, for example the constant text followed by "
// (state ab12)".
std::string StrandedCompletedMessage(const std::string& state_hash) {
  return std::string(cluster::kStrandedCompletedMessage) + " (state " + state_hash + ")";
}

std::string SettledElsewhereMessage(const std::string& state_hash) {
  return std::string(cluster::kSettledElsewhereMessage) + " (state " + state_hash + ")";
}

// The next state is rebuilt from the proposal on base rather than taken from the caller, and the
// signatures are attached to it. A join, client_create or client_delete also reconfigures
// WireGuard as part of the commit.
SecureResult<NextState> CommitSigned(Server& srv, const State& base, const Proposal& proposal,
                                     const std::map<std::string, std::string>& signatures) {
  auto next = NextStateOf(proposal, base);
  if (!next) return std::unexpected(next.error());
  // A join proposal carries no op, so its type is empty and only proposal.join decides whether
  // peers change.
  const std::string op_type = proposal.op ? cluster::SecureQCOpType(proposal.op->op) : std::string();
  const bool changes_peers = proposal.join || op_type == "client_create" || op_type == "client_delete";
  // The certificate depends only on the state and its signatures: checked
  // before the write lock, which then covers the head check and the commit.
  next->next.security.signatures = signatures;
  if (auto v = cluster::VerifyQC(next->next); !v)
    return Refuse(Kind::kInternal, "invalid QC: " + v.error().message());
  // The clone is moved into the commit, while next->next stays intact to be returned to the
  // caller.
  State n = cluster::CloneState(next->next);
  return srv.Mutate([&](Server::Txn& txn) -> SecureResult<NextState> {
    const State& current = txn.state();
    if (!current.IsSecureMode()) return Refuse(Kind::kConflict, "not in secure mode");
    // Comparing agreement heads rejects a commit when the node moved on while the signatures were
    // being gathered; the QC was built for base's head and would not chain onto a newer one.
    if (AgreementHeadOf(current) != AgreementHeadOf(base)) {
      return Refuse(Kind::kConflict, std::string(cluster::kStaleBaseMessage));
    }
    // The version is stamped on both copies, so the returned state matches the committed one.
    n.version = next->next.version = cluster::NewVersion(srv.clock().Now());
    auto committed = changes_peers ? txn.CommitWithWireGuard(std::move(n)) : txn.Commit(std::move(n));
    if (!committed) return Refuse(Kind::kInternal, committed.error().message());
    return std::move(*next);
  });
}

// The value proposed is the pair of next-state hash and encoded proposal. This node's own
// agreement messages go through HandleAgreementRequest, so it answers as a member as well as
// coordinating.
SecureResult<AgreementOutcome> CertifyProposal(Server& srv, const std::shared_ptr<MemberCaller>& members,
                                               const LocalSigner& local, const Proposal& proposal) {
  auto mine = NextStateOf(proposal, local.state);
  if (!mine) return std::unexpected(mine.error());
  const agreement::Value own{mine->next.security.state_hash, EncodeProposal(proposal)};
  AgreementOutcome outcome = RunAgreement(
      local.state, local.node_id, local.seed, members,
      [&](const agreement::Request& req) { return HandleAgreementRequest(srv, req, local.node_id); }, own,
      srv.clock());
  // When nothing settled, a moved head is reported as a stale base the caller can retry; any other
  // failure is kUnavailable with the agreement's own failure text.
  if (!outcome.settled) {
    if (outcome.head_moved) return Refuse(Kind::kConflict, std::string(cluster::kStaleBaseMessage));
    return Refuse(Kind::kUnavailable, outcome.failure);
  }
  // The committee settled on someone else's proposal on this head. It is decoded from the payload
  // and committed with the gathered signatures, so the head advances; the outcome is still
  // returned with completed_other set, and the caller decides how to answer.
  if (outcome.completed_other) {
    auto other = DecodeProposal(outcome.value.payload);
    if (!other) return Refuse(Kind::kInternal, "decode the settled proposal: " + other.error().message());
    auto committed = CommitSigned(srv, local.state, *other, outcome.signatures);
    if (!committed) return std::unexpected(committed.error());
    base::Logf("secure: completed a stranded proposal on head {}: state {}", local.state.security.seq,
               outcome.value.hash);
  }
  return outcome;
}

// The mutex stays held for the whole call: through the checks, the agreement and the commit of any
// stranded state.
SecureResult<QCSignature> SignOperationAsMember(Server& srv, const std::shared_ptr<MemberCaller>& members,
                                                const cluster::SecureQCRequest& request) {
  base::MutexLock coordinating(srv.secure_join_mu());
  LocalSigner local = CopyLocalSigner(srv);
  const State& s = local.state;
  if (auto c = CheckCertifiedHead(s); !c) return std::unexpected(c.error());
  if (!SameHead(request, s)) return Refuse(Kind::kConflict, std::string(cluster::kStaleBaseMessage));
  if (auto v = cluster::ValidateSecureQCOperation(request.op); !v) {
    return Refuse(Kind::kInvalid, v.error().message());
  }
  // A null member list leaves self unset, and the node is then refused as not in the committee.
  const cluster::CommitteeMember* self = nullptr;
  if (s.security.committee.members) {
    for (const auto& m : *s.security.committee.members) {
      if (m.node_id == local.node_id) {
        self = &m;
        break;
      }
    }
  }
  if (!self) return Refuse(Kind::kInvalid, "node is not in committee");
  // Both keys are trimmed, so surrounding whitespace in either the state or node.json does not
  // cause a mismatch.
  if (base::TrimSpace(self->public_key) != base::TrimSpace(local.control_public_key)) {
    return Refuse(Kind::kInvalid, "committee pubkey mismatch");
  }
  Proposal proposal;
  // The proposal carries the request's head and operation with an empty signature set; h is the
  // hash of the state it would produce.
  proposal.op = cluster::SecureQCRequest{
      request.parent_epoch, request.parent_seq, request.parent_state_hash, request.op, {}};
  auto next = NextStateOf(proposal, s);
  if (!next) return std::unexpected(next.error());
  const std::string h = next->next.security.state_hash;
  // Signed already (an earlier request for the same operation): the same
  // answer again, without a new round.
  if (auto settled = srv.agreement_member().Settled(AgreementHeadOf(s));
      settled && settled->value_hash == h) {
    // A replay returns an empty signature map, because no round ran to gather any.
    return QCSignature{{local.node_id, h, settled->signature}, std::move(next->result), {}};
  }
  auto outcome = CertifyProposal(srv, members, local, proposal);
  if (!outcome) return std::unexpected(outcome.error());
  // A stranded state won and was committed; the client's operation did not run, and the answer
  // names the state that won.
  if (outcome->completed_other) return Refuse(Kind::kConflict, StrandedCompletedMessage(outcome->value.hash));
  // The settled record is read again after the round. If the member recorded none, this node's
  // signature is taken from the gathered map instead.
  auto settled = srv.agreement_member().Settled(AgreementHeadOf(s));
  if (!settled) {
    auto it = outcome->signatures.find(local.node_id);
    if (it == outcome->signatures.end())
      return Refuse(Kind::kInternal, "no own signature after the agreement");
    settled = agreement::DigestSignature{local.node_id, h, it->second};
  }
  if (settled->value_hash != h) return Refuse(Kind::kConflict, SettledElsewhereMessage(settled->value_hash));
  // A match returns this node's digest signature together with every signature gathered, so the
  // client can commit with them.
  return QCSignature{{local.node_id, h, settled->signature}, std::move(next->result), outcome->signatures};
}

namespace {

// The result of an operation read back from the state it made.
cluster::SecureQCResult ResultIn(const State& s, const cluster::SecureQCOperation& op) {
  // Only token_create, token_revoke and client_create results are read back; any other operation,
  // or an id missing from the state, leaves the result empty.
  cluster::SecureQCResult r;
  const std::string type = cluster::SecureQCOpType(op);
  if (type == "token_create" && op.token_create) {
    if (auto t = s.tokens.find(std::string(base::TrimSpace(op.token_create->token_id))); t != s.tokens.end())
      r.token = t->second;
  } else if (type == "token_revoke" && op.token_revoke) {
    if (auto t = s.tokens.find(std::string(base::TrimSpace(op.token_revoke->token_id))); t != s.tokens.end())
      r.token = t->second;
  } else if (type == "client_create" && op.client_create) {
    if (auto c = s.clients.find(std::string(base::TrimSpace(op.client_create->client_id)));
        c != s.clients.end())
      r.client = c->second;
  }
  return r;
}

// Whether the request's signatures certify exactly the state s stands on,
// as the next state after the request's head.
bool CertifiesCurrent(const cluster::SecureQCRequest& r, const State& s) {
  // s must be exactly one step after the request's head. For example, a head of epoch 2, seq 7 and
  // hash H matches only s with epoch 2, seq 8 and prev_state_hash H.
  if (!s.IsSecureMode() || s.security.epoch != r.parent_epoch || s.security.seq != r.parent_seq + 1 ||
      s.security.prev_state_hash != r.parent_state_hash) {
    return false;
  }
  // The probe swaps in the request's signatures, so VerifyQC checks whether those signatures
  // certify s exactly as it stands.
  State probe = cluster::CloneState(s);
  probe.security.signatures = r.signatures;
  return cluster::VerifyQC(probe).has_value();
}

}  // namespace

SecureResult<cluster::SecureQCResult> CommitCertifiedOperation(Server& srv,
                                                               const cluster::SecureQCRequest& request) {
  // The operation is validated before the write lock is taken, so malformed requests never wait on
  // it.
  if (auto v = cluster::ValidateSecureQCOperation(request.op); !v) {
    return Refuse(Kind::kInvalid, v.error().message());
  }
  const std::string type = cluster::SecureQCOpType(request.op);
  return srv.Mutate([&](Server::Txn& txn) -> SecureResult<cluster::SecureQCResult> {
    const State s = cluster::CloneState(txn.state());
    if (auto c = CheckCertifiedHead(s); !c) return std::unexpected(c.error());
    // If this node already stands on the state the request certifies (a member completed it
    // first), the result is read back from the state instead of applying the operation again.
    if (CertifiesCurrent(request, s)) return ResultIn(s, request.op);
    if (!SameHead(request, s)) return Refuse(Kind::kConflict, std::string(cluster::kStaleBaseMessage));
    // The operation is applied to the copy s, never to txn.state() directly, so a failure leaves
    // the live state untouched.
    auto next = cluster::ApplySecureQCOperation(request.op, s);
    if (!next) return Refuse(Kind::kInvalid, next.error().message());
    State n = std::move(next->next);
    // The security fields chain the new state onto s: the same epoch, seq + 1, and the previous
    // hash pointing at s's hash.
    n.security.state_hash = cluster::StatePayloadHashHex(n);
    n.security.epoch = s.security.epoch;
    n.security.seq = s.security.seq + 1;
    n.security.prev_state_hash = s.security.state_hash;
    n.security.signatures = request.signatures;
    n.version = cluster::NewVersion(srv.clock().Now());
    // The QC is checked against the state built here, so signatures made for any other state are
    // refused as invalid input.
    if (auto v = cluster::VerifyQC(n); !v)
      return Refuse(Kind::kInvalid, "invalid QC: " + v.error().message());
    const bool changes_peers = type == "client_create" || type == "client_delete";
    auto committed = changes_peers ? txn.CommitWithWireGuard(std::move(n)) : txn.Commit(std::move(n));
    if (!committed) return Refuse(Kind::kInternal, committed.error().message());
    // A fresh commit returns the result from ApplySecureQCOperation; a replay gets it from
    // ResultIn.
    return std::move(next->result);
  });
}

}  // namespace meshkeep::daemon
