// Secure mode over HTTP: enablement (coordinator and member), the secure
// join (coordinator and member) and the quorum-certified admin operations.
//
// Coordinators copy the state under the shared lock, gather signatures with
// no lock held, and take the exclusive lock only to check that the head has
// not moved and to commit. Members copy their state, check the proposal
// against it, and sign only after their signing lease has recorded the
// proposal on disk.

#include <openssl/crypto.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "api/access.h"
#include "api/handlers.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/strings.h"
#include "cluster/hash.h"
#include "cluster/ids.h"
#include "daemon/secure.h"
#include "daemon/secure_qc.h"
#include "daemon/server.h"
#include "daemon/signing_lease.h"
#include "daemon/validate.h"

namespace meshkeep::api {

using cluster::State;
using daemon::LeaseHead;
using daemon::SignedProposal;

namespace {

struct Refusal {
  int status;
  std::string message;
};

// What a handler needs from the local node, copied under the shared lock.
struct LocalView {
  State state;
  std::string node_id;
  std::string seed;
  std::string control_public_key;
  std::string api_listen;
};

LocalView CopyLocalView(Server& srv) {
  std::shared_lock lock(srv.mu);
  return {daemon::CloneState(srv.state_locked()), srv.GetLocalNodeID(), srv.node_config().control_key_seed,
          srv.node_config().control_public_key, srv.cluster_config().api_listen};
}

bool TokenMatches(std::string_view token, const std::string& token_hash) {
  // Constant-time: the comparison must not tell how much of a guess matched.
  const std::string presented = cluster::AdminTokenHash(token);
  return presented.size() == token_hash.size() &&
         CRYPTO_memcmp(presented.data(), token_hash.data(), presented.size()) == 0;
}

// Internal endpoints serve only the overlay network and this host.
bool InternalCallerAllowed(const Request& req, const State& s) {
  return IsAllowedByMode("local_or_overlay", req.remote_ip, OverlayNetwork(s.cluster.network_cidr));
}

// Records the promise before the signature leaves this node.
std::optional<Refusal> ReserveLease(Server& srv, const LeaseHead& head, const std::string& next_state_hash) {
  auto granted = srv.signing_lease().Reserve(head, next_state_hash, base::Time::Now());
  if (!granted) return Refusal{500, granted.error().message()};
  if (!*granted) return Refusal{409, std::string(daemon::kLeaseRefusedMessage)};
  return std::nullopt;
}

std::string MemberURL(const cluster::Node& node, int port, std::string_view path) {
  return "http://" + base::JoinHostPort(node.wg_address, std::to_string(port)) + std::string(path);
}

base::Result<base::HttpResponse> PostToMember(const std::string& url, std::string body,
                                              std::vector<std::pair<std::string, std::string>> headers) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  req.headers = std::move(headers);
  req.headers.emplace_back("Content-Type", "application/json");
  req.timeout = daemon::kSecureCallTimeout;
  return base::HttpDo(req);
}

struct AdminSecureEnableRequest {
  std::string admin_spki_sha256;
};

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
  if (req.method != "POST") return ReplyEmpty(res, 405);
  {
    std::string mode, auth;
    std::optional<base::IPNet> overlay;
    bool secure;
    {
      std::shared_lock lock(srv.mu);
      mode = NormalizeAccessMode(srv.cluster_config().admin_access);
      auth = NormalizeAdminAuthMode(srv.cluster_config().admin_auth);
      overlay = OverlayNetwork(srv.state_locked().cluster.network_cidr);
      secure = srv.state_locked().IsSecureMode();
    }
    if (mode != "any" && !IsAllowedByMode(mode, req.remote_ip, overlay)) {
      return ReplyError(res, 403, "admin endpoints are restricted");
    }
    if (!secure && auth == "mtls" && !req.client_cert_verified) {
      return ReplyError(res, 401, "mTLS client certificate is required");
    }
  }
  const std::string token = req.Header("X-Admin-Token");
  if (token.empty()) return ReplyError(res, 401, "missing admin token");
  AdminSecureEnableRequest body;
  if (auto s = DecodeEnableRequest(req.Body(), body); !s) {
    return ReplyError(res, 400, "invalid json: " + s.error().message());
  }
  const std::string spki = daemon::NormalizeSPKIHash(body.admin_spki_sha256);
  if (spki.size() != 64) return ReplyError(res, 400, "admin_spki_sha256 must be 64 hex chars");
  if (!daemon::IsLowerHex64(spki)) return ReplyError(res, 400, "admin_spki_sha256 must be hex");

  LocalView local = CopyLocalView(srv);
  const State& s = local.state;
  const std::string h0 = cluster::StatePayloadHashHex(s);
  if (s.IsSecureMode()) return ReplyError(res, 409, "cluster is already in secure mode");
  if (s.cluster.admin_token_hash.empty()) return ReplyError(res, 403, "admin token not configured");
  if (!TokenMatches(token, s.cluster.admin_token_hash)) return ReplyError(res, 403, "invalid admin token");
  auto ids = daemon::SelectCommitteeNodeIDs(daemon::kCommitteeSize, s);
  if (!ids) return ReplyError(res, 400, "need at least 4 nodes to enable secure mode");
  auto port = daemon::ParseListenPort(local.api_listen);
  if (!port) return ReplyError(res, 500, "parse api_listen port: " + port.error().message());

  cluster::Committee committee;
  committee.threshold = daemon::kCommitteeThreshold;
  committee.members.emplace();
  for (const std::string& id : *ids) {
    auto node = s.nodes.find(id);
    if (node == s.nodes.end() || node->second.wg_address.empty()) {
      return ReplyError(res, 500, "committee node missing wg_address: " + id);
    }
    std::string key;
    if (id == local.node_id) {
      key = local.control_public_key;
    } else {
      auto fetched = daemon::FetchControlPubKey(node->second.wg_address, *port);
      if (!fetched)
        return ReplyError(res, 500, "fetch control pubkey from " + id + ": " + fetched.error().message());
      key = std::move(*fetched);
    }
    if (key.empty()) return ReplyError(res, 500, "missing control public key for " + id);
    committee.members->push_back({id, std::move(key)});
  }

  const daemon::SecureEnableSignRequest proposal{spki, base::Time::Now().UTC(), committee};
  const std::string proposal_json = daemon::EncodeSecureEnableSignRequest(proposal);
  std::map<std::string, std::string> signatures;
  std::string agreed;
  for (const std::string& id : *ids) {
    SignedProposal signed_by;
    if (id == local.node_id) {
      auto mine =
          daemon::SignSecureEnableProposal(local.node_id, local.seed, local.control_public_key, s, proposal);
      if (!mine) return ReplyError(res, 500, "local sign: " + mine.error().message());
      if (auto r = ReserveLease(srv, LeaseHead::OpenMode(), mine->state_hash)) {
        return ReplyError(res, 500, "local sign: " + r->message);
      }
      signed_by = std::move(*mine);
    } else {
      const cluster::Node& node = s.nodes.at(id);
      auto resp = PostToMember(MemberURL(node, *port, "/api/v1/_internal/secure/enable/sign"), proposal_json,
                               {{"X-Admin-Token", token}});
      if (!resp)
        return ReplyError(res, 500, "committee sign request to " + id + " failed: " + resp.error().message());
      if (resp->status != 200) {
        return ReplyError(res, 500, "committee sign request to " + id + " returned " + resp->status_line);
      }
      if (auto d = daemon::DecodeSignedProposal(resp->body, signed_by); !d) {
        return ReplyError(res, 500, "decode sign response from " + id + ": " + d.error().message());
      }
      if (signed_by.node_id != id) {
        return ReplyError(res, 500, "unexpected node_id in sign response: " + signed_by.node_id);
      }
    }
    signatures[id] = signed_by.signature;
    if (agreed.empty()) {
      agreed = signed_by.state_hash;
    } else if (signed_by.state_hash != agreed) {
      return ReplyError(res, 500, "committee returned mismatched state_hash");
    }
  }
  if (signatures.size() < static_cast<size_t>(daemon::kCommitteeThreshold)) {
    return ReplyError(res, 500, "not enough committee signatures");
  }

  State committed;
  {
    std::unique_lock lock(srv.mu);
    const State& current = srv.state_locked();
    if (current.IsSecureMode()) return ReplyError(res, 409, "cluster is already in secure mode");
    if (cluster::StatePayloadHashHex(current) != h0)
      return ReplyError(res, 409, "cluster state changed; retry enable");
    State next = daemon::BuildGenesisProposal(s, spki, proposal.admin_enrolled_at, committee);
    next.security.state_hash = cluster::StatePayloadHashHex(next);
    next.security.signatures = signatures;
    next.version = cluster::NewVersionNow();
    if (auto v = cluster::VerifyQC(next); !v)
      return ReplyError(res, 500, "invalid QC: " + v.error().message());
    committed = next;
    if (auto c = srv.CommitStateLocked(std::move(next)); !c) return ReplyError(res, 500, c.error().message());
  }
  base::JsonWriter w;
  w.BeginObject();
  w.Key("admin_spki_sha256");
  w.String(spki);
  w.Key("committee");
  cluster::WriteJson(w, committee);
  w.Key("state");
  cluster::WriteJson(w, committed);
  w.EndObject();
  ReplyJson(res, w.Take());
}

void HandleInternalSecureEnableSign(Server& srv, const Request& req, Response& res) {
  if (req.method != "POST") return ReplyEmpty(res, 405);
  const std::string token = req.Header("X-Admin-Token");
  if (token.empty()) return ReplyError(res, 401, "missing admin token");
  daemon::SecureEnableSignRequest proposal;
  if (auto s = daemon::DecodeSecureEnableSignRequest(req.Body(), proposal); !s) {
    return ReplyError(res, 400, "invalid json: " + s.error().message());
  }
  LocalView local = CopyLocalView(srv);
  const State& s = local.state;
  if (!InternalCallerAllowed(req, s)) return ReplyError(res, 403, "internal endpoint is restricted");
  if (s.IsSecureMode()) return ReplyError(res, 409, "already secure");
  if (s.cluster.admin_token_hash.empty()) return ReplyError(res, 403, "admin token not configured");
  if (!TokenMatches(token, s.cluster.admin_token_hash)) return ReplyError(res, 403, "invalid admin token");
  auto ids = daemon::SelectCommitteeNodeIDs(daemon::kCommitteeSize, s);
  if (!ids) return ReplyError(res, 400, "need at least 4 nodes");
  const auto& members = proposal.committee.members;
  if (proposal.committee.threshold != daemon::kCommitteeThreshold || !members ||
      members->size() != static_cast<size_t>(daemon::kCommitteeSize)) {
    return ReplyError(res, 400, "invalid committee");
  }
  std::vector<cluster::CommitteeMember> sorted = *members;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.node_id < b.node_id; });
  for (size_t j = 0; j < sorted.size(); ++j) {
    if (sorted[j].node_id != (*ids)[j]) return ReplyError(res, 400, "committee selection mismatch");
    if (sorted[j].public_key.empty()) return ReplyError(res, 400, "committee member public_key is required");
  }
  auto signed_by =
      daemon::SignSecureEnableProposal(local.node_id, local.seed, local.control_public_key, s, proposal);
  if (!signed_by) return ReplyError(res, 400, signed_by.error().message());
  if (auto r = ReserveLease(srv, LeaseHead::OpenMode(), signed_by->state_hash)) {
    return ReplyError(res, r->status, r->message);
  }
  ReplyJson(res, daemon::EncodeSignedProposal(*signed_by));
}

// ---- secure join ----

void HandleJoinSecure(Server& srv, const JoinRequest& jr, Response& res) {
  const std::string c(base::TrimSpace(jr.control_public_key));
  if (c.empty()) return ReplyError(res, 400, "control_public_key is required in secure mode");
  if (!daemon::IsBase64Key32(c)) return ReplyError(res, 400, "invalid control_public_key");
  if (auto v = daemon::ValidateWGPublicKey(jr.wg_public_key); !v)
    return ReplyError(res, 400, v.error().message());
  if (!jr.public_endpoint.empty()) {
    if (auto hp = base::SplitHostPort(jr.public_endpoint); !hp) {
      return ReplyError(res, 400, "invalid public_endpoint: " + hp.error().message());
    }
  }
  auto subnets = daemon::NormalizeAdvertisedSubnets(jr.advertised_subnets);
  if (!subnets) return ReplyError(res, 400, subnets.error().message());

  // One join at a time from this node: two of our own proposals on one head
  // would split the members between them and both fail.
  std::lock_guard coordinating(srv.secure_join_mu);
  LocalView local = CopyLocalView(srv);
  const State& s = local.state;
  if (!s.IsSecureMode()) return ReplyError(res, 409, "not in secure mode");
  if (auto v = cluster::VerifyQC(s); !v)
    return ReplyError(res, 500, "invalid local QC: " + v.error().message());
  auto tok = s.tokens.find(jr.token);
  if (tok == s.tokens.end()) return ReplyError(res, 400, "invalid join token");
  if (!tok->second.used_at.IsZero() || !tok->second.revoked_at.IsZero()) {
    return ReplyError(res, 400, "token already used or revoked");
  }
  auto ip = daemon::AllocateNextIP(s);
  if (!ip) return ReplyError(res, 500, "allocate ip: " + ip.error().message());
  const std::string id = cluster::NewRandomID();
  std::string hostname(base::TrimSpace(jr.hostname));
  if (hostname.empty()) hostname = id;
  const base::Time now = base::Time::Now().UTC();
  if (!tok->second.expires_at.IsZero() && now > tok->second.expires_at)
    return ReplyError(res, 400, "token expired");
  auto port = daemon::ParseListenPort(local.api_listen);
  if (!port) return ReplyError(res, 500, "parse api_listen port: " + port.error().message());

  const daemon::SecureJoinProposal proposal{
      s.security.epoch, s.security.seq,     s.security.state_hash, jr.token, now, id,
      hostname,         jr.public_endpoint, jr.wg_public_key,      *subnets, *ip, c};
  const std::string proposal_json = daemon::EncodeSecureJoinProposal(proposal);
  std::vector<std::string> signers;
  if (s.security.committee.members) {
    for (const auto& m : *s.security.committee.members) signers.push_back(m.node_id);
  }
  std::sort(signers.begin(), signers.end());
  const size_t threshold = static_cast<size_t>(std::max<int64_t>(s.security.committee.threshold, 0));
  std::map<std::string, std::string> signatures;
  std::string agreed;
  auto agree = [&](const SignedProposal& p) {
    if (agreed.empty()) agreed = p.state_hash;
    return p.state_hash == agreed;
  };
  for (const std::string& signer : signers) {
    auto node = s.nodes.find(signer);
    if (node == s.nodes.end() || node->second.wg_address.empty()) {
      return ReplyError(res, 500, "committee node missing wg_address: " + signer);
    }
    if (signer == local.node_id) {
      auto mine = daemon::SignSecureJoinProposalWithState(local.node_id, local.seed, local.control_public_key,
                                                          s, proposal);
      if (!mine) return ReplyError(res, 500, "local sign: " + mine.error().message());
      if (auto r = ReserveLease(srv, LeaseHead::Of(s), mine->state_hash)) {
        return ReplyError(res, 500, "local sign: " + r->message);
      }
      signatures[signer] = mine->signature;
      if (!agree(*mine)) return ReplyError(res, 500, "committee returned mismatched state_hash");
      continue;
    }
    // A member that cannot or will not sign is passed over; only the count
    // at the end decides.
    auto resp =
        PostToMember(MemberURL(node->second, *port, "/api/v1/_internal/secure/join/sign"), proposal_json, {});
    if (!resp || resp->status != 200) continue;
    SignedProposal theirs;
    if (auto d = daemon::DecodeSignedProposal(resp->body, theirs); !d || theirs.node_id != signer) continue;
    signatures[signer] = theirs.signature;
    if (!agree(theirs)) return ReplyError(res, 500, "committee returned mismatched state_hash");
    if (signatures.size() >= threshold) break;
  }
  if (signatures.size() < threshold) return ReplyError(res, 500, "not enough committee signatures");

  JoinResponse answer;
  if (auto a = AttachAuthority(srv, answer); !a) return ReplyError(res, 500, a.error().message());
  {
    std::unique_lock lock(srv.mu);
    const State& current = srv.state_locked();
    if (!current.IsSecureMode()) return ReplyError(res, 409, "not in secure mode");
    if (current.security.epoch != s.security.epoch || current.security.seq != s.security.seq ||
        current.security.state_hash != s.security.state_hash) {
      return ReplyError(res, 409, "cluster head changed; retry join");
    }
    State next = daemon::BuildSecureJoinNextState(s, proposal);
    next.security.signatures = signatures;
    next.security.state_hash = cluster::StatePayloadHashHex(next);
    next.version = cluster::NewVersionNow();
    if (auto v = cluster::VerifyQC(next); !v)
      return ReplyError(res, 500, "invalid QC: " + v.error().message());
    answer.state = next;
    if (auto cmt = srv.CommitStateWithWireGuardLocked(std::move(next)); !cmt) {
      return ReplyError(res, 500, cmt.error().message());
    }
    answer.api_listen = srv.cluster_config().api_listen;
    answer.interface_name = srv.cluster_config().interface_name;
  }
  answer.node_id = id;
  answer.assigned_wg_ip = *ip;
  ReplyJson(res, cluster::EncodeJoinResponse(answer));
}

void HandleInternalSecureJoinSign(Server& srv, const Request& req, Response& res) {
  if (req.method != "POST") return ReplyEmpty(res, 405);
  daemon::SecureJoinProposal p;
  if (auto d = daemon::DecodeSecureJoinProposal(req.Body(), p); !d) {
    return ReplyError(res, 400, "invalid json: " + d.error().message());
  }
  LocalView local = CopyLocalView(srv);
  const State& s = local.state;
  if (!InternalCallerAllowed(req, s)) return ReplyError(res, 403, "internal endpoint is restricted");
  if (!s.IsSecureMode()) return ReplyError(res, 409, "not in secure mode");
  if (auto v = cluster::VerifyQC(s); !v)
    return ReplyError(res, 500, "invalid local QC: " + v.error().message());
  if (p.parent_epoch != s.security.epoch || p.parent_seq != s.security.seq ||
      p.parent_state_hash != s.security.state_hash) {
    return ReplyError(res, 409, "stale base");
  }
  auto tok = s.tokens.find(p.join_token);
  if (tok == s.tokens.end()) return ReplyError(res, 400, "invalid join token");
  if (!tok->second.used_at.IsZero() || !tok->second.revoked_at.IsZero()) {
    return ReplyError(res, 400, "token already used or revoked");
  }
  // The coordinator's clock is judged, not ours.
  if (!tok->second.expires_at.IsZero() && p.used_at > tok->second.expires_at) {
    return ReplyError(res, 400, "token expired");
  }
  auto ip = daemon::AllocateNextIP(s);
  if (!ip) return ReplyError(res, 500, "allocate ip: " + ip.error().message());
  if (base::TrimSpace(p.assigned_wg_ip) != *ip) return ReplyError(res, 400, "assigned_wg_ip mismatch");
  if (s.nodes.contains(p.node_id)) return ReplyError(res, 400, "node_id already exists");
  if (auto v = daemon::ValidateWGPublicKey(p.wg_public_key); !v)
    return ReplyError(res, 400, v.error().message());
  if (!p.public_endpoint.empty()) {
    if (auto hp = base::SplitHostPort(p.public_endpoint); !hp) {
      return ReplyError(res, 400, "invalid public_endpoint: " + hp.error().message());
    }
  }
  auto subnets = daemon::NormalizeAdvertisedSubnets(p.advertised_subnets);
  if (!subnets) return ReplyError(res, 400, subnets.error().message());
  const std::string c(base::TrimSpace(p.control_public_key));
  if (c.empty()) return ReplyError(res, 400, "control_public_key is required");
  if (!daemon::IsBase64Key32(c)) return ReplyError(res, 400, "invalid control_public_key");

  p.hostname = std::string(base::TrimSpace(p.hostname));
  p.assigned_wg_ip = std::string(base::TrimSpace(p.assigned_wg_ip));
  p.control_public_key = c;
  p.advertised_subnets = std::move(*subnets);
  auto signed_by =
      daemon::SignSecureJoinProposalWithState(local.node_id, local.seed, local.control_public_key, s, p);
  if (!signed_by) return ReplyError(res, 400, signed_by.error().message());
  if (auto r = ReserveLease(srv, LeaseHead::Of(s), signed_by->state_hash)) {
    return ReplyError(res, r->status, r->message);
  }
  ReplyJson(res, daemon::EncodeSignedProposal(*signed_by));
}

// ---- quorum-certified admin operations ----

void HandleAdminSecureHead(Server& srv, const Request& req, Response& res) {
  if (req.method != "GET") return ReplyEmpty(res, 405);
  if (!RequireAdmin(srv, req, res)) return;
  const State s = srv.CloneStateShared();
  base::JsonWriter w;
  w.BeginObject();
  w.Key("mode");
  w.String(s.security.mode.empty() ? "insecure" : s.security.mode);
  if (s.IsSecureMode()) {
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
  cluster::WriteJson(w, s.IsSecureMode() ? s.security.committee : cluster::Committee{});
  w.EndObject();
  ReplyJson(res, w.Take());
}

namespace {

bool SameHead(const daemon::SecureQCRequest& r, const State& s) {
  return r.parent_epoch == s.security.epoch && r.parent_seq == s.security.seq &&
         r.parent_state_hash == s.security.state_hash;
}

}  // namespace

void HandleAdminSecureQCSign(Server& srv, const Request& req, Response& res) {
  if (req.method != "POST") return ReplyEmpty(res, 405);
  if (!RequireAdmin(srv, req, res)) return;
  daemon::SecureQCRequest r;
  if (auto d = daemon::DecodeSecureQCRequest(req.Body(), r); !d) {
    return ReplyError(res, 400, "invalid json: " + d.error().message());
  }
  LocalView local = CopyLocalView(srv);
  const State& s = local.state;
  if (!s.IsSecureMode()) return ReplyError(res, 409, "not in secure mode");
  if (auto v = cluster::VerifyQC(s); !v)
    return ReplyError(res, 500, "invalid local QC: " + v.error().message());
  if (!SameHead(r, s)) return ReplyError(res, 409, "stale base");
  if (auto v = daemon::ValidateSecureQCOperation(r.op); !v) return ReplyError(res, 400, v.error().message());
  const cluster::CommitteeMember* self = nullptr;
  if (s.security.committee.members) {
    for (const auto& m : *s.security.committee.members) {
      if (m.node_id == local.node_id) {
        self = &m;
        break;
      }
    }
  }
  if (!self) return ReplyError(res, 400, "node is not in committee");
  if (base::TrimSpace(self->public_key) != base::TrimSpace(local.control_public_key)) {
    return ReplyError(res, 400, "committee pubkey mismatch");
  }
  auto next = daemon::ApplySecureQCOperation(r.op, s);
  if (!next) return ReplyError(res, 400, next.error().message());
  const std::string h = cluster::StatePayloadHashHex(next->next);
  auto sig = daemon::SignDigest(
      local.seed, cluster::CommitDigest(s.security.epoch, s.security.seq + 1, s.security.state_hash, h),
      "invalid control_key_seed");
  if (!sig) return ReplyError(res, 500, sig.error().message());
  if (auto refused = ReserveLease(srv, LeaseHead::Of(s), h))
    return ReplyError(res, refused->status, refused->message);
  base::JsonWriter w;
  w.BeginObject();
  w.Key("node_id");
  w.String(local.node_id);
  w.Key("state_hash");
  w.String(h);
  w.Key("signature");
  w.String(*sig);
  if (!next->result.empty()) {
    w.Key("result");
    daemon::WriteJson(w, next->result);
  }
  w.EndObject();
  ReplyJson(res, w.Take());
}

void HandleAdminSecureQCCommit(Server& srv, const Request& req, Response& res) {
  if (req.method != "POST") return ReplyEmpty(res, 405);
  if (!RequireAdmin(srv, req, res)) return;
  daemon::SecureQCRequest r;
  if (auto d = daemon::DecodeSecureQCRequest(req.Body(), r); !d) {
    return ReplyError(res, 400, "invalid json: " + d.error().message());
  }
  if (auto v = daemon::ValidateSecureQCOperation(r.op); !v) return ReplyError(res, 400, v.error().message());
  const std::string type = daemon::SecureQCOpType(r.op);
  daemon::SecureQCResult result;
  {
    std::unique_lock lock(srv.mu);
    const State s = daemon::CloneState(srv.state_locked());
    if (!s.IsSecureMode()) return ReplyError(res, 409, "not in secure mode");
    if (auto v = cluster::VerifyQC(s); !v)
      return ReplyError(res, 500, "invalid local QC: " + v.error().message());
    if (!SameHead(r, s)) return ReplyError(res, 409, "stale base");
    auto next = daemon::ApplySecureQCOperation(r.op, s);
    if (!next) return ReplyError(res, 400, next.error().message());
    State n = std::move(next->next);
    n.security.state_hash = cluster::StatePayloadHashHex(n);
    n.security.epoch = s.security.epoch;
    n.security.seq = s.security.seq + 1;
    n.security.prev_state_hash = s.security.state_hash;
    n.security.signatures = r.signatures;
    n.version = cluster::NewVersionNow();
    if (auto v = cluster::VerifyQC(n); !v) return ReplyError(res, 400, "invalid QC: " + v.error().message());
    const bool changes_peers = type == "client_create" || type == "client_delete";
    auto committed = changes_peers ? srv.CommitStateWithWireGuardLocked(std::move(n))
                                   : srv.CommitStateLocked(std::move(n));
    if (!committed) return ReplyError(res, 500, committed.error().message());
    result = std::move(next->result);
  }
  base::JsonWriter w;
  w.BeginObject();
  if (!result.empty()) {
    w.Key("result");
    daemon::WriteJson(w, result);
  }
  w.EndObject();
  ReplyJson(res, w.Take());
}

}  // namespace meshkeep::api
