/*
 * Runs the two coordinator-side secure-mode steps against a snapshot of this node's state taken
 * through CopyLocalSigner. Enabling picks the committee, collects each member's control key, and
 * asks every member to sign the same genesis proposal. Only then, inside a Mutate transaction,
 * does it commit, and only if the state hash has not moved since the snapshot. Admitting a join
 * validates the request and holds the server's secure-join mutex. It then builds a join proposal
 * on the current head, has CertifyProposal gather signatures, and commits the result with
 * CommitSigned. It re-proposes on the new head when a stranded state was completed first.
 */
#include "daemon/secure_coordinator.h"

#include <algorithm>
#include <map>

#include "base/log.h"
#include "base/strings.h"
#include "cluster/hash.h"
#include "cluster/ids.h"
#include "cluster/join_rules.h"
#include "cluster/protocol_texts.h"
#include "cluster/secure.h"
#include "cluster/validate.h"
#include "daemon/secure_member.h"
#include "daemon/server.h"

namespace meshkeep::daemon {

using cluster::SignedProposal;
using cluster::State;
using Kind = SecureRefusal::Kind;

namespace {

constexpr std::string_view kEnableSignPath = "/api/v1/_internal/secure/enable/sign";

// The committee must sign one and the same next state.
class HashAgreement {
 public:
  // The first hash seen becomes the reference, and each later hash must equal it. Given "a", "a",
  // "b", the third call returns false.
  bool Agrees(const std::string& state_hash) {
    if (agreed_.empty()) agreed_ = state_hash;
    return state_hash == agreed_;
  }

 private:
  std::string agreed_;
};

}  // namespace

SecureResult<SecureEnableResult> EnableSecureMode(Server& srv, MemberCaller& members,
                                                  std::string_view admin_token,
                                                  const std::string& admin_spki_sha256) {
  LocalSigner local = CopyLocalSigner(srv);
  const State& s = local.state;
  // Taken before any member is contacted, so the transaction can tell whether the state changed
  // during the unlocked signing round.
  const std::string h0 = cluster::StatePayloadHashHex(s);
  if (s.IsSecureMode()) return Refuse(Kind::kConflict, "cluster is already in secure mode");
  if (s.cluster.admin_token_hash.empty()) return Refuse(Kind::kForbidden, "admin token not configured");
  if (!cluster::AdminTokenMatches(admin_token, s.cluster.admin_token_hash)) {
    return Refuse(Kind::kForbidden, "invalid admin token");
  }
  auto ids = cluster::SelectCommitteeNodeIDs(cluster::kCommitteeSize, s);
  if (!ids) return Refuse(Kind::kInvalid, "need at least 4 nodes to enable secure mode");
  // The port is only checked here, so that a bad listen address refuses before any member is asked
  // for anything.
  if (auto port = cluster::ParseListenPort(local.api_listen); !port) {
    return Refuse(Kind::kInternal, "parse api_listen port: " + port.error().message());
  }

  cluster::Committee committee;
  committee.threshold = cluster::kCommitteeThreshold;
  // Engages the optional list before it is filled.
  committee.members.emplace();
  for (const std::string& id : *ids) {
    auto node = s.nodes.find(id);
    if (node == s.nodes.end() || node->second.wg_address.empty()) {
      return Refuse(Kind::kInternal, "committee node missing wg_address: " + id);
    }
    std::string key;
    // This node's own key comes from the snapshot, without a network call.
    if (id == local.node_id) {
      key = local.control_public_key;
    } else {
      auto fetched = members.ControlPubKey(node->second);
      if (!fetched) {
        return Refuse(Kind::kInternal, "fetch control pubkey from " + id + ": " + fetched.error().message());
      }
      key = std::move(*fetched);
    }
    if (key.empty()) return Refuse(Kind::kInternal, "missing control public key for " + id);
    committee.members->push_back({id, std::move(key)});
  }

  // The enrolment time is fixed once and reused when the genesis is built, so the committed state
  // matches what the members signed.
  const cluster::SecureEnableSignRequest proposal{admin_spki_sha256, srv.clock().Now().UTC(), committee};
  const std::string proposal_json = cluster::EncodeSecureEnableSignRequest(proposal);
  std::map<std::string, std::string> signatures;
  HashAgreement agreement;
  // Enablement needs every member: each one's key becomes part of the
  // committee for good.
  for (const std::string& id : *ids) {
    SignedProposal signed_by;
    if (id == local.node_id) {
      auto mine =
          cluster::SignSecureEnableProposal(local.node_id, local.seed, local.control_public_key, s, proposal);
      if (!mine) return Refuse(Kind::kInternal, "local sign: " + mine.error().message());
      // This node's signature is reserved on the open-mode head before it counts; a returned error
      // refuses the whole enable.
      if (auto r = ReserveSignature(srv, LeaseHead::OpenMode(), mine->state_hash)) {
        return Refuse(Kind::kInternal, "local sign: " + r->message);
      }
      signed_by = std::move(*mine);
    } else {
      // The admin token travels with the proposal so each member can check it itself.
      auto resp = members.Post(s.nodes.at(id), kEnableSignPath, proposal_json,
                               {{"X-Admin-Token", std::string(admin_token)}});
      if (!resp) {
        return Refuse(Kind::kInternal,
                      "committee sign request to " + id + " failed: " + resp.error().message());
      }
      if (resp->status != 200) {
        return Refuse(Kind::kInternal, "committee sign request to " + id + " returned " + resp->status_line);
      }
      if (auto d = cluster::DecodeSignedProposal(resp->body, signed_by); !d) {
        return Refuse(Kind::kInternal, "decode sign response from " + id + ": " + d.error().message());
      }
      // Rejects a reply that claims to come from a node other than the one asked.
      if (signed_by.node_id != id) {
        return Refuse(Kind::kInternal, "unexpected node_id in sign response: " + signed_by.node_id);
      }
    }
    signatures[id] = signed_by.signature;
    // One differing hash refuses the whole enable, even if every other member agreed.
    if (!agreement.Agrees(signed_by.state_hash)) {
      return Refuse(Kind::kInternal, "committee returned mismatched state_hash");
    }
  }
  if (signatures.size() < static_cast<size_t>(cluster::kCommitteeThreshold)) {
    return Refuse(Kind::kInternal, "not enough committee signatures");
  }

  return srv.Mutate([&](Server::Txn& txn) -> SecureResult<SecureEnableResult> {
    const State& current = txn.state();
    if (current.IsSecureMode()) return Refuse(Kind::kConflict, "cluster is already in secure mode");
    // If the state changed after the signatures were collected, they would not cover it, so the
    // caller must retry.
    if (cluster::StatePayloadHashHex(current) != h0) {
      return Refuse(Kind::kConflict, "cluster state changed; retry enable");
    }
    // Built from the snapshot; because its hash still equals h0, this reproduces the payload the
    // members signed.
    State next = cluster::BuildGenesisProposal(s, admin_spki_sha256, proposal.admin_enrolled_at, committee);
    next.security.state_hash = cluster::StatePayloadHashHex(next);
    next.security.signatures = signatures;
    // The version is set after the state hash is computed, so it does not change the signed hash.
    next.version = cluster::NewVersion(srv.clock().Now());
    // The assembled quorum certificate is checked locally before anything is committed.
    if (auto v = cluster::VerifyQC(next); !v)
      return Refuse(Kind::kInternal, "invalid QC: " + v.error().message());
    // Copied before next is moved into the commit.
    SecureEnableResult result{admin_spki_sha256, committee, next};
    if (auto c = txn.Commit(std::move(next)); !c) return Refuse(Kind::kInternal, c.error().message());
    return result;
  });
}

SecureResult<cluster::JoinResponse> AdmitSecureJoin(Server& srv, const std::shared_ptr<MemberCaller>& members,
                                                    const cluster::JoinRequest& jr) {
  // Malformed requests are refused here, before taking the mutex, so they never wait behind a
  // running agreement.
  auto control_key =
      cluster::CheckJoinControlKey(jr.control_public_key, cluster::ControlKeyContext::kJoinRequest);
  if (!control_key) return Refuse(Kind::kInvalid, control_key.error().message());
  auto subnets = cluster::CheckJoinCandidate({jr.wg_public_key, jr.public_endpoint, jr.advertised_subnets});
  if (!subnets) return Refuse(Kind::kInvalid, subnets.error().message());

  // One agreement at a time from this node: two of our own would share
  // ballots and split the members between them.
  base::MutexLock coordinating(srv.secure_join_mu());
  // The id and the time are fixed before the loop, so a re-proposal differs from the first only in
  // the head it names.
  const std::string id = cluster::NewRandomID();
  std::string hostname(base::TrimSpace(jr.hostname));
  if (hostname.empty()) hostname = id;
  const base::Time now = srv.clock().Now().UTC();
  // A stranded state found on the head is completed first; the join is then
  // proposed again, with the same id and time, on the head that made.
  constexpr int kAttempts = 3;
  for (int attempt = 0;; ++attempt) {
    // A fresh snapshot each round, so the retry builds on the head the completed state produced.
    LocalSigner local = CopyLocalSigner(srv);
    const State& s = local.state;
    if (!s.IsSecureMode()) return Refuse(Kind::kConflict, "not in secure mode");
    if (auto v = cluster::VerifyQC(s); !v)
      return Refuse(Kind::kInternal, "invalid local QC: " + v.error().message());
    // The token is checked against each new head, so a token spent by the completed state is
    // refused.
    auto token = cluster::CheckJoinTokenUnspent(s, jr.token);
    if (!token) return Refuse(Kind::kInvalid, token.error().message());
    auto ip = cluster::AllocateNextIP(s);
    if (!ip) return Refuse(Kind::kInternal, "allocate ip: " + ip.error().message());
    if (auto e = cluster::CheckJoinTokenUnexpired(*token, now); !e)
      return Refuse(Kind::kInvalid, e.error().message());

    Proposal proposal;
    // The proposal names the head's epoch, seq and state hash as its base.
    proposal.join = cluster::SecureJoinProposal{
        s.security.epoch, s.security.seq,     s.security.state_hash, jr.token, now, id,
        hostname,         jr.public_endpoint, jr.wg_public_key,      *subnets, *ip, *control_key};
    auto outcome = CertifyProposal(srv, members, local, proposal);
    if (!outcome) {
      // The joining machine learns no member's reasons (they are logged).
      if (outcome.error().kind == Kind::kUnavailable) {
        base::Logf("secure join: {}", outcome.error().message);
        return Refuse(Kind::kInternal, "not enough committee signatures");
      }
      // A member's stale-base refusal means the head moved; the client is told to retry.
      if (outcome.error().message == cluster::kStaleBaseMessage)
        return Refuse(Kind::kConflict, "cluster head changed; retry join");
      return std::unexpected(outcome.error());
    }
    if (outcome->completed_other) {
      // Attempts 0 and 1 retry; a third completed-other outcome refuses, so there are at most
      // three rounds.
      if (attempt + 1 < kAttempts) continue;
      return Refuse(Kind::kConflict, "cluster head changed; retry join");
    }
    // Commits against the same snapshot the proposal was built on, so a head that moved meanwhile
    // surfaces as a stale base.
    auto committed = CommitSigned(srv, s, proposal, outcome->signatures);
    if (!committed) {
      if (committed.error().message == cluster::kStaleBaseMessage)
        return Refuse(Kind::kConflict, "cluster head changed; retry join");
      return std::unexpected(committed.error());
    }
    cluster::JoinResponse out;
    out.state = std::move(committed->next);
    out.api_listen = srv.cluster_config().api_listen;
    out.interface_name = srv.cluster_config().interface_name;
    out.node_id = id;
    out.assigned_wg_ip = *ip;
    return out;
  }
}

}  // namespace meshkeep::daemon
