/*
 * Decides whether an API request may go on, from its source address, the SHA-256 of its client
 * certificate's public key, an admin token header or the owner of its socket. Mode strings from
 * the cluster config are normalized first. IsAllowedByMode then tests the remote IP for loopback
 * or membership in the overlay, which is parsed from the state's network CIDR. RequireAdmin copies
 * what it needs from the state inside one srv.Read and decides after it returns. The Require
 * functions write the error answer and return false on refusal, while RefuseStaticClient returns
 * true when it has written its 403.
 */
#include "api/access.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <shared_mutex>

#include "api/socket_owner.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cluster/clients.h"
#include "cluster/ids.h"
#include "daemon/server.h"

namespace meshkeep::api {

// Hashing only the SubjectPublicKeyInfo means a certificate reissued for the same key keeps the
// same fingerprint, which is what the secure-mode admin map is keyed by.
std::string SpkiSHA256Hex(X509* cert) {
  if (!cert) return "";
  unsigned char* der = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  // A failed encoding gives "", the same answer as a null certificate.
  if (len <= 0) return "";
  unsigned char digest[32];
  unsigned int dlen = 0;
  EVP_Digest(der, static_cast<size_t>(len), digest, &dlen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), dlen));
}

// ---- access ----

std::string NormalizeAccessMode(std::string_view mode) {
  // Trimmed and lowercased, so " Overlay " normalizes to "overlay".
  std::string m = base::ToLower(base::TrimSpace(mode));
  // A config.json written by hand without the key must not serve the state,
  // join tokens included, to every address: absent means what init writes.
  if (m.empty()) return "local_or_overlay";
  if (m == "any" || m == "local" || m == "overlay" || m == "local_or_overlay") return m;
  // Any other non-empty text, such as "lan", normalizes to "any".
  return "any";
}

std::string NormalizeAdminAuthMode(std::string_view mode) {
  std::string m = base::ToLower(base::TrimSpace(mode));
  if (m == "mtls" || m == "token" || m == "token_or_mtls") return m;
  // Everything else, the empty text included, falls back to "token".
  return "token";
}

std::string ClusterNodeAtAddress(const cluster::State& state, const std::optional<base::IP>& ip) {
  if (!ip) return "";
  const std::optional<uint32_t> v4 = ip->To4();
  for (const auto& [id, n] : state.nodes) {
    // Nodes without a recorded or parsable address are skipped instead of failing the lookup.
    if (n.wg_address.empty()) continue;
    const std::optional<base::IP> addr = base::IP::Parse(n.wg_address);
    if (!addr) continue;
    // For an IPv4 remote, a node address with no IPv4 form gives nullopt, which never equals the
    // engaged v4. The first matching node in map order wins.
    if (v4 ? addr->To4() == v4 : *addr == *ip) return id;
  }
  return "";
}

bool IsClusterNodeAddress(const cluster::State& state, const std::optional<base::IP>& ip) {
  return !ClusterNodeAtAddress(state, ip).empty();
}

bool IsAllowedByMode(std::string_view mode, const std::optional<base::IP>& ip,
                     const std::optional<base::IPNet>& overlay) {
  if (mode == "any") return true;
  // Callers pass normalized modes, so this only mirrors the "any" fallback.
  if (mode != "local" && mode != "overlay" && mode != "local_or_overlay") return true;
  // Without a parsed remote IP, every restricted mode refuses.
  if (!ip) return false;
  const bool local = ip->IsLoopback();
  // An unparsable CIDR leaves overlay empty, so "overlay" refuses everyone and "local_or_overlay"
  // reduces to loopback.
  const bool in_overlay = overlay && overlay->Contains(*ip);
  if (mode == "local") return local;
  if (mode == "overlay") return in_overlay;
  return local || in_overlay;
}

std::optional<base::IPNet> OverlayNetwork(std::string_view network_cidr) {
  auto parsed = base::ParseCIDR(network_cidr);
  if (!parsed) return std::nullopt;
  return parsed->network;
}

std::optional<base::IP> RemoteIPFromAddress(std::string_view remote_addr) {
  std::string host(remote_addr);
  if (auto hp = base::SplitHostPort(remote_addr)) host = hp->first;
  auto ip = base::IP::Parse(host);
  if (!ip) return std::nullopt;
  return ip;
}

bool RefuseStaticClient(Server& srv, const Request& req, Response& res) {
  // No parsed remote IP means no refusal here; the handler decides.
  if (!req.remote_ip) return false;
  bool from_client = false;
  srv.Read([&](const Server::View& v) {
    from_client = cluster::IsStaticClientAddress(v.state(), *req.remote_ip);
  });
  if (!from_client) return false;
  ReplyError(res, 403, "endpoint is for cluster nodes, not static clients");
  return true;
}

bool RequireAdmin(Server& srv, const Request& req, Response& res) {
  // These are filled inside one Read so that the checks below run without the state lock.
  std::string mode, auth, token_hash;
  std::optional<base::IPNet> overlay;
  bool secure;
  std::map<std::string, cluster::IdentityRecord> admins;
  srv.Read([&](const Server::View& v) {
    const cluster::State& st = v.state();
    mode = NormalizeAccessMode(srv.cluster_config().admin_access);
    overlay = OverlayNetwork(st.cluster.network_cidr);
    secure = st.IsSecureMode();
    // The admin map is copied only in secure mode, the only branch that reads it.
    if (secure) admins = st.security.admins;
    token_hash = st.cluster.admin_token_hash;
    auth = NormalizeAdminAuthMode(srv.cluster_config().admin_auth);
  });
  // The address rule comes first: a refused address gets 403 even with valid credentials.
  if (mode != "any" && !IsAllowedByMode(mode, req.remote_ip, overlay)) {
    ReplyError(res, 403, "admin endpoints are restricted");
    return false;
  }
  // Secure mode ignores admin_auth and tokens: only an enrolled, unrevoked key fingerprint passes.
  if (secure) {
    if (req.client_spki_sha256.empty()) {
      ReplyError(res, 401, "mTLS client certificate is required");
      return false;
    }
    if (admins.empty()) {
      ReplyError(res, 403, "no admin identities enrolled");
      return false;
    }
    auto it = admins.find(req.client_spki_sha256);
    // A revoked identity gets the same answer as an unknown one.
    if (it != admins.end() && !it->second.revoked_at) return true;
    ReplyError(res, 403, "admin identity is not enrolled");
    return false;
  }
  // With "token_or_mtls", a verified certificate passes; without one, control falls through to the
  // token check.
  if (auth == "mtls" || auth == "token_or_mtls") {
    if (req.client_cert_verified) return true;
    if (auth == "mtls") {
      ReplyError(res, 401, "mTLS client certificate is required");
      return false;
    }
  }
  const std::string token = req.Header("X-Admin-Token");
  if (token.empty()) {
    ReplyError(res, 401, "missing admin token");
    return false;
  }
  // An empty stored hash refuses every token rather than comparing against it.
  if (token_hash.empty()) {
    ReplyError(res, 403, "admin token not configured");
    return false;
  }
  if (cluster::AdminTokenMatches(token, token_hash)) return true;
  ReplyError(res, 403, "invalid admin token");
  return false;
}

bool RequireAdminAddress(Server& srv, const Request& req, Response& res) {
  std::string mode;
  std::optional<base::IPNet> overlay;
  srv.Read([&](const Server::View& v) {
    mode = NormalizeAccessMode(srv.cluster_config().admin_access);
    overlay = OverlayNetwork(v.state().cluster.network_cidr);
  });
  // Same address rule as the first step of RequireAdmin, with no credential check.
  if (mode == "any" || IsAllowedByMode(mode, req.remote_ip, overlay)) return true;
  ReplyError(res, 403, "admin endpoints are restricted");
  return false;
}

bool RequireMetrics(Server& srv, const Request& req, Response& res) {
  // Read from the published snapshot: the metrics answer never waits for
  // the daemon lock.
  const std::string mode = NormalizeAccessMode(srv.cluster_config().metrics_access);
  if (mode == "any" || IsAllowedByMode(mode, req.remote_ip,
                                       OverlayNetwork(srv.SnapshotShared()->state().cluster.network_cidr))) {
    return true;
  }
  ReplyError(res, 403, "metrics endpoint is restricted");
  return false;
}

bool StatePeerMayRead(const Request& req) {
  auto owner = PeerSocketOwner(req.remote_addr, req.local_addr);
  if (!owner) {
    base::LogWarnf("state request from {} refused: owner of its socket unknown: {}",
                   base::Quote(req.remote_addr), owner.error().message());
    return false;
  }
  // Owner lookup error refuses. An empty optional, meaning no owner was found on this host,
  // allows. A found owner must be uid 0.
  return !owner->has_value() || **owner == 0;
}

}  // namespace meshkeep::api
