#include "daemon/secure_member.h"

#include <algorithm>

#include "base/strings.h"
#include "cluster/hash.h"
#include "cluster/ids.h"
#include "cluster/join_rules.h"
#include "cluster/protocol_texts.h"
#include "daemon/server.h"

namespace meshkeep::daemon {

using cluster::State;
using Kind = SecureRefusal::Kind;

LocalSigner CopyLocalSigner(const Server& srv) {
  return srv.Read([&](const Server::View& v) {
    return LocalSigner{cluster::CloneState(v.state()), v.local_node_id(), srv.node_config().control_key_seed,
                       srv.node_config().control_public_key, srv.cluster_config().api_listen};
  });
}

std::optional<SecureRefusal> ReserveSignature(Server& srv, const LeaseHead& head,
                                              const std::string& next_state_hash) {
  auto granted = srv.signing_lease().Reserve(head, next_state_hash, srv.clock().Now());
  if (!granted) return SecureRefusal{Kind::kInternal, granted.error().message()};
  if (!*granted) return SecureRefusal{Kind::kConflict, std::string(cluster::kLeaseRefusedMessage)};
  return std::nullopt;
}

namespace {

bool SameHead(const cluster::SecureQCRequest& r, const State& s) {
  return r.parent_epoch == s.security.epoch && r.parent_seq == s.security.seq &&
         r.parent_state_hash == s.security.state_hash;
}

SecureResult<void> CheckCertifiedHead(const State& s) {
  if (!s.IsSecureMode()) return Refuse(Kind::kConflict, "not in secure mode");
  if (auto v = cluster::VerifyQC(s); !v)
    return Refuse(Kind::kInternal, "invalid local QC: " + v.error().message());
  return {};
}

}  // namespace

SecureResult<cluster::SignedProposal> SignEnableProposalAsMember(
    Server& srv, std::string_view admin_token, const cluster::SecureEnableSignRequest& proposal) {
  LocalSigner local = CopyLocalSigner(srv);
  const State& s = local.state;
  if (s.IsSecureMode()) return Refuse(Kind::kConflict, "already secure");
  if (s.cluster.admin_token_hash.empty()) return Refuse(Kind::kForbidden, "admin token not configured");
  if (!cluster::AdminTokenMatches(admin_token, s.cluster.admin_token_hash)) {
    return Refuse(Kind::kForbidden, "invalid admin token");
  }
  auto ids = cluster::SelectCommitteeNodeIDs(cluster::kCommitteeSize, s);
  if (!ids) return Refuse(Kind::kInvalid, "need at least 4 nodes");
  const auto& members = proposal.committee.members;
  if (proposal.committee.threshold != cluster::kCommitteeThreshold || !members ||
      members->size() != static_cast<size_t>(cluster::kCommitteeSize)) {
    return Refuse(Kind::kInvalid, "invalid committee");
  }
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
  if (auto r = ReserveSignature(srv, LeaseHead::OpenMode(), signed_by->state_hash))
    return std::unexpected(*r);
  return std::move(*signed_by);
}

SecureResult<cluster::SignedProposal> SignJoinProposalAsMember(Server& srv,
                                                               const cluster::SecureJoinProposal& proposal) {
  LocalSigner local = CopyLocalSigner(srv);
  const State& s = local.state;
  if (auto c = CheckCertifiedHead(s); !c) return std::unexpected(c.error());
  if (proposal.parent_epoch != s.security.epoch || proposal.parent_seq != s.security.seq ||
      proposal.parent_state_hash != s.security.state_hash) {
    return Refuse(Kind::kConflict, std::string(cluster::kStaleBaseMessage));
  }
  // Judged by this member's clock too: the proposal's used_at is only the
  // coordinator's word.
  auto normalised = cluster::CheckSecureJoinProposal(s, proposal, srv.clock().Now());
  if (!normalised) {
    return Refuse(normalised.error().internal ? Kind::kInternal : Kind::kInvalid, normalised.error().message);
  }
  auto signed_by = cluster::SignSecureJoinProposalWithState(local.node_id, local.seed,
                                                            local.control_public_key, s, *normalised);
  if (!signed_by) return Refuse(Kind::kInvalid, signed_by.error().message());
  if (auto r = ReserveSignature(srv, LeaseHead::Of(s), signed_by->state_hash)) return std::unexpected(*r);
  return std::move(*signed_by);
}

SecureResult<QCSignature> SignOperationAsMember(Server& srv, const cluster::SecureQCRequest& request) {
  LocalSigner local = CopyLocalSigner(srv);
  const State& s = local.state;
  if (auto c = CheckCertifiedHead(s); !c) return std::unexpected(c.error());
  if (!SameHead(request, s)) return Refuse(Kind::kConflict, std::string(cluster::kStaleBaseMessage));
  if (auto v = cluster::ValidateSecureQCOperation(request.op); !v) {
    return Refuse(Kind::kInvalid, v.error().message());
  }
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
  if (base::TrimSpace(self->public_key) != base::TrimSpace(local.control_public_key)) {
    return Refuse(Kind::kInvalid, "committee pubkey mismatch");
  }
  auto next = cluster::ApplySecureQCOperation(request.op, s);
  if (!next) return Refuse(Kind::kInvalid, next.error().message());
  const std::string h = cluster::StatePayloadHashHex(next->next);
  auto sig = cluster::SignDigest(
      local.seed, cluster::CommitDigest(s.security.epoch, s.security.seq + 1, s.security.state_hash, h),
      "invalid control_key_seed");
  if (!sig) return Refuse(Kind::kInternal, sig.error().message());
  if (auto r = ReserveSignature(srv, LeaseHead::Of(s), h)) return std::unexpected(*r);
  return QCSignature{{local.node_id, h, std::move(*sig)}, std::move(next->result)};
}

SecureResult<cluster::SecureQCResult> CommitCertifiedOperation(Server& srv,
                                                               const cluster::SecureQCRequest& request) {
  if (auto v = cluster::ValidateSecureQCOperation(request.op); !v) {
    return Refuse(Kind::kInvalid, v.error().message());
  }
  const std::string type = cluster::SecureQCOpType(request.op);
  return srv.Mutate([&](Server::Txn& txn) -> SecureResult<cluster::SecureQCResult> {
    const State s = cluster::CloneState(txn.state());
    if (auto c = CheckCertifiedHead(s); !c) return std::unexpected(c.error());
    if (!SameHead(request, s)) return Refuse(Kind::kConflict, std::string(cluster::kStaleBaseMessage));
    auto next = cluster::ApplySecureQCOperation(request.op, s);
    if (!next) return Refuse(Kind::kInvalid, next.error().message());
    State n = std::move(next->next);
    n.security.state_hash = cluster::StatePayloadHashHex(n);
    n.security.epoch = s.security.epoch;
    n.security.seq = s.security.seq + 1;
    n.security.prev_state_hash = s.security.state_hash;
    n.security.signatures = request.signatures;
    n.version = cluster::NewVersion(srv.clock().Now());
    if (auto v = cluster::VerifyQC(n); !v)
      return Refuse(Kind::kInvalid, "invalid QC: " + v.error().message());
    const bool changes_peers = type == "client_create" || type == "client_delete";
    auto committed = changes_peers ? txn.CommitWithWireGuard(std::move(n)) : txn.Commit(std::move(n));
    if (!committed) return Refuse(Kind::kInternal, committed.error().message());
    return std::move(next->result);
  });
}

}  // namespace meshkeep::daemon
