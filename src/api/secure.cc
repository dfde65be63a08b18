// Secure mode over HTTP: the admin's enablement, the secure join's member
// endpoint, the head and the quorum-certified admin operations. Handlers
// check who is asking and decode; the coordinator and member logic lives in
// the daemon.

#include <memory>

#include "api/access.h"
#include "api/handlers.h"
#include "base/json.h"
#include "cluster/agreement_codec.h"
#include "cluster/secure.h"
#include "cluster/validate.h"
#include "daemon/secure_coordinator.h"
#include "daemon/secure_member.h"
#include "daemon/server.h"

namespace meshkeep::api {

using cluster::State;
using daemon::SecureRefusal;

namespace {

// kInternal shares the fallback 500 with any value outside the listed kinds.
int StatusOf(SecureRefusal::Kind kind) {
  switch (kind) {
    case SecureRefusal::Kind::kInvalid:
      return 400;
    case SecureRefusal::Kind::kForbidden:
      return 403;
    case SecureRefusal::Kind::kConflict:
      return 409;
    case SecureRefusal::Kind::kUnavailable:
      return 503;
    case SecureRefusal::Kind::kInternal:
      break;
  }
  return 500;
}

void ReplyRefusal(Response& res, const SecureRefusal& r) {
  ReplyError(res, StatusOf(r.kind), r.message);
}

// Internal endpoints serve only the cluster's nodes: a signature there is a
// member's promise, and only a node coordinates one. A static client shares
// the overlay network, and loopback is any local user; neither may ask.
bool InternalCallerAllowed(Server& srv, const Request& req) {
  // Decided from the state current at the time of the request, read under the server's shared
  // view.
  return srv.Read([&](const Server::View& v) { return IsClusterNodeAddress(v.state(), req.remote_ip); });
}

daemon::HttpMemberCaller MemberCallerFor(const Server& srv) {
  // An unparsable port is refused by the coordinator before any call.
  return daemon::HttpMemberCaller(cluster::ParseListenPort(srv.cluster_config().api_listen).value_or(0));
}

// For the agreement: shared with its calls, which may outlive a reply, and
// leaving from this node's overlay address, by which members know it.
std::shared_ptr<daemon::MemberCaller> SharedMemberCallerFor(const Server& srv) {
  // The local node's overlay address, or an empty string when the state has no record for this
  // node.
  const std::string own = srv.Read([](const Server::View& v) {
    auto n = v.state().nodes.find(v.local_node_id());
    return n == v.state().nodes.end() ? std::string() : n->second.wg_address;
  });
  // Same port fallback as MemberCallerFor, plus the secure-call timeout and the source address
  // found above.
  return std::make_shared<daemon::HttpMemberCaller>(
      cluster::ParseListenPort(srv.cluster_config().api_listen).value_or(0), daemon::kSecureCallTimeout, own);
}

void ReplySignedProposal(Response& res, const daemon::SecureResult<cluster::SignedProposal>& signed_by) {
  if (!signed_by) return ReplyRefusal(res, signed_by.error());
  ReplyJson(res, cluster::EncodeSignedProposal(*signed_by));
}

struct AdminSecureEnableRequest {
  std::string admin_spki_sha256;
};

// CheckObject rejects any JSON that is not an object before the field is read.
base::Status DecodeEnableRequest(std::string_view body, AdminSecureEnableRequest& out) {
  auto j = base::ParseJson(body);
  if (!j) return base::Fail(j.error());
  MK_TRY(base::JsonFields::CheckObject(*j, "AdminSecureEnableRequest"));
  base::JsonFields f(*j, "AdminSecureEnableRequest");
  MK_TRY(f.Str("admin_spki_sha256", out.admin_spki_sha256));
  return {};
}

}  // namespace

// ---- enablement ----

void HandleAdminSecureEnable(Server& srv, const Request& req, Response& res) {
  // This handler checks access inline instead of calling RequireAdmin: the address mode always,
  // mTLS only while the cluster is still insecure, then the token's presence.
  if (req.method != "POST") return ReplyEmpty(res, 405);
  {
    // Filled under the read and decided after it returns, so no reply is written while the view is
    // held.
    std::string mode, auth;
    std::optional<base::IPNet> overlay;
    bool secure;
    srv.Read([&](const Server::View& v) {
      mode = NormalizeAccessMode(srv.cluster_config().admin_access);
      auth = NormalizeAdminAuthMode(srv.cluster_config().admin_auth);
      overlay = OverlayNetwork(v.state().cluster.network_cidr);
      secure = v.state().IsSecureMode();
    });
    // Mode "any" skips the address check entirely.
    if (mode != "any" && !IsAllowedByMode(mode, req.remote_ip, overlay)) {
      return ReplyError(res, 403, "admin endpoints are restricted");
    }
    // Once secure mode is on, a missing verified client certificate is not refused here.
    if (!secure && auth == "mtls" && !req.client_cert_verified) {
      return ReplyError(res, 401, "mTLS client certificate is required");
    }
  }
  // Only presence is checked here; the token's value is handed to EnableSecureMode.
  const std::string token = req.Header("X-Admin-Token");
  if (token.empty()) return ReplyError(res, 401, "missing admin token");
  AdminSecureEnableRequest body;
  if (auto s = DecodeEnableRequest(req.Body(), body); !s) {
    return ReplyError(res, 400, "invalid json: " + s.error().message());
  }
  // After normalising, the hash must be exactly 64 lowercase hex characters, the hex form of a
  // 32-byte SHA-256 digest.
  const std::string spki = cluster::NormalizeSPKIHash(body.admin_spki_sha256);
  if (spki.size() != 64) return ReplyError(res, 400, "admin_spki_sha256 must be 64 hex chars");
  if (!cluster::IsLowerHex64(spki)) return ReplyError(res, 400, "admin_spki_sha256 must be hex");

  // A caller on the stack is enough here, since enablement finishes before the reply is written.
  daemon::HttpMemberCaller members = MemberCallerFor(srv);
  auto enabled = daemon::EnableSecureMode(srv, members, token, spki);
  if (!enabled) return ReplyRefusal(res, enabled.error());
  base::JsonWriter w;
  w.BeginObject();
  w.Key("admin_spki_sha256");
  w.String(enabled->admin_spki_sha256);
  w.Key("committee");
  cluster::WriteJson(w, enabled->committee);
  w.Key("state");
  cluster::WriteJson(w, enabled->state);
  w.EndObject();
  ReplyJson(res, w.Take());
}

void HandleInternalSecureEnableSign(Server& srv, const Request& req, Response& res) {
  // The caller check comes before the method check, so a non-node gets 403 even for a wrong
  // method.
  if (!InternalCallerAllowed(srv, req)) return ReplyError(res, 403, kInternalEndpointRestricted);
  if (req.method != "POST") return ReplyEmpty(res, 405);
  const std::string token = req.Header("X-Admin-Token");
  if (token.empty()) return ReplyError(res, 401, "missing admin token");
  cluster::SecureEnableSignRequest proposal;
  if (auto s = cluster::DecodeSecureEnableSignRequest(req.Body(), proposal); !s) {
    return ReplyError(res, 400, "invalid json: " + s.error().message());
  }
  ReplySignedProposal(res, daemon::SignEnableProposalAsMember(srv, token, proposal));
}

// ---- secure join ----

void HandleJoinSecure(Server& srv, const JoinRequest& jr, Response& res) {
  // The shared caller is built first, resolving this node's overlay address for the agreement's
  // calls.
  auto members = SharedMemberCallerFor(srv);
  // Read before the join is committed: a node admitted without the
  // authority could not serve the next join.
  JoinResponse authority;
  // A failure to load the authority refuses the join before AdmitSecureJoin is called.
  if (auto a = AttachAuthority(srv, authority); !a) return ReplyError(res, 500, a.error().message());
  auto answer = daemon::AdmitSecureJoin(srv, members, jr);
  if (!answer) return ReplyRefusal(res, answer.error());
  // The authority's certificate and key are added only after the daemon has admitted the node.
  answer->cluster_ca_cert = std::move(authority.cluster_ca_cert);
  answer->cluster_ca_key = std::move(authority.cluster_ca_key);
  ReplyJson(res, cluster::EncodeJoinResponse(*answer));
}

void HandleInternalSecureJoinSign(Server& srv, const Request& req, Response& res) {
  if (!InternalCallerAllowed(srv, req)) return ReplyError(res, 403, kInternalEndpointRestricted);
  if (req.method != "POST") return ReplyEmpty(res, 405);
  // A member signs a join's digest only through the agreement: a proposal
  // signed on its own could split the members between two joins.
  ReplyError(res, 400, std::string(kJoinSignedThroughAgreement));
}

// ---- the signing agreement ----

void HandleInternalSecureAgreement(Server& srv, const Request& req, Response& res) {
  // The caller's node id, found by its address; an empty id means the source is not a node and is
  // refused.
  const std::string from =
      srv.Read([&](const Server::View& v) { return ClusterNodeAtAddress(v.state(), req.remote_ip); });
  if (from.empty()) return ReplyError(res, 403, kInternalEndpointRestricted);
  if (req.method != "POST") return ReplyEmpty(res, 405);
  // The kind is cut before the prefix is checked; std::min keeps substr in range, and the check
  // below throws away a kind cut from a path without the prefix.
  const std::string_view kind =
      std::string_view(req.path).substr(std::min(req.path.size(), daemon::kAgreementPathPrefix.size()));
  if (!req.path.starts_with(daemon::kAgreementPathPrefix)) return ReplyError(res, 404, "not found");
  // Oversized bodies are refused with 413 before any decoding work.
  if (req.Body().size() > cluster::agreement::kMaxMessageBytes) {
    return ReplyError(res, 413, "agreement message too large");
  }
  auto decoded = cluster::agreement::DecodeRequest(kind, req.Body());
  if (!decoded) return ReplyError(res, 400, "invalid agreement message: " + decoded.error().message());
  // The sender's node id goes with the decoded message so the daemon knows who spoke.
  const cluster::agreement::Reply reply = daemon::HandleAgreementRequest(srv, *decoded, from);
  // A refusal is still encoded as a JSON body, only with status 409 instead of 200.
  ReplyJson(res, cluster::agreement::EncodeReply(reply),
            std::holds_alternative<cluster::agreement::Refusal>(reply) ? 409 : 200);
}

// ---- quorum-certified admin operations ----

void HandleAdminSecureHead(Server& srv, const Request& req, Response& res) {
  if (req.method != "GET") return ReplyEmpty(res, 405);
  if (!RequireAdmin(srv, req, res)) return;
  // A clone of the state, so the answer is encoded without holding the server's lock.
  const State s = srv.CloneStateShared();
  base::JsonWriter w;
  w.BeginObject();
  w.Key("mode");
  // An empty mode is reported as "insecure".
  w.String(s.security.mode.empty() ? "insecure" : s.security.mode);
  if (s.IsSecureMode()) {
    // Zero counters and an empty hash are left out of the answer rather than written.
    if (s.security.epoch != 0) {
      w.Key("epoch");
      w.Uint(s.security.epoch);
    }
    if (s.security.seq != 0) {
      w.Key("seq");
      w.Uint(s.security.seq);
    }
    if (!s.security.state_hash.empty()) {
      w.Key("state_hash");
      w.String(s.security.state_hash);
    }
  }
  w.Key("committee");
  // Outside secure mode an empty committee is written, whatever the state holds.
  cluster::WriteJson(w, s.IsSecureMode() ? s.security.committee : cluster::Committee{});
  w.EndObject();
  ReplyJson(res, w.Take());
}

void HandleAdminSecureQCSign(Server& srv, const Request& req, Response& res) {
  if (req.method != "POST") return ReplyEmpty(res, 405);
  if (!RequireAdmin(srv, req, res)) return;
  cluster::SecureQCRequest r;
  if (auto d = cluster::DecodeSecureQCRequest(req.Body(), r); !d) {
    return ReplyError(res, 400, "invalid json: " + d.error().message());
  }
  // The shared caller is needed because the agreement's calls may outlive this reply.
  auto signed_by = daemon::SignOperationAsMember(srv, SharedMemberCallerFor(srv), r);
  if (!signed_by) return ReplyRefusal(res, signed_by.error());
  base::JsonWriter w;
  w.BeginObject();
  w.Key("node_id");
  w.String(signed_by->signed_by.node_id);
  w.Key("state_hash");
  w.String(signed_by->signed_by.state_hash);
  w.Key("signature");
  w.String(signed_by->signed_by.signature);
  // An empty result is left out, as in the commit answer below.
  if (!signed_by->result.empty()) {
    w.Key("result");
    cluster::WriteJson(w, signed_by->result);
  }
  // Beyond the member's own: every signature its agreement gathered, so a
  // client that asked one member has the whole certificate.
  if (!signed_by->signatures.empty()) {
    w.Key("signatures");
    w.BeginObject();
    for (const auto& [id, sig] : signed_by->signatures) {
      w.Key(id);
      w.String(sig);
    }
    w.EndObject();
  }
  w.EndObject();
  ReplyJson(res, w.Take());
}

void HandleAdminSecureQCCommit(Server& srv, const Request& req, Response& res) {
  if (req.method != "POST") return ReplyEmpty(res, 405);
  if (!RequireAdmin(srv, req, res)) return;
  cluster::SecureQCRequest r;
  if (auto d = cluster::DecodeSecureQCRequest(req.Body(), r); !d) {
    return ReplyError(res, 400, "invalid json: " + d.error().message());
  }
  // On success the body is "{}" when the operation produced no result.
  auto result = daemon::CommitCertifiedOperation(srv, r);
  if (!result) return ReplyRefusal(res, result.error());
  base::JsonWriter w;
  w.BeginObject();
  if (!result->empty()) {
    w.Key("result");
    cluster::WriteJson(w, *result);
  }
  w.EndObject();
  ReplyJson(res, w.Take());
}

}  // namespace meshkeep::api
