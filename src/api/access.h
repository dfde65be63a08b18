// Who may call what: address-based access modes, the admin check and the
// metrics check, and the certificate helpers they rest on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "api/http_types.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "base/pem.h"
#include "cluster/state.h"

namespace meshkeep::api {

// Access modes ("any", "local", "overlay", "local_or_overlay"); the empty
// text is "local_or_overlay", anything else "any".
std::string NormalizeAccessMode(std::string_view mode);
// Admin authentication modes ("mtls", "token", "token_or_mtls"); anything
// else is "token".
std::string NormalizeAdminAuthMode(std::string_view mode);
bool IsAllowedByMode(std::string_view mode, const std::optional<base::IP>& ip,
                     const std::optional<base::IPNet>& overlay);
std::optional<base::IPNet> OverlayNetwork(std::string_view network_cidr);
std::optional<base::IP> RemoteIPFromAddress(std::string_view remote_addr);

// The PEM helpers live in base/ so that the command line shares them.
using base::LoadCertPoolFromFile;
using base::ReadPemCertificates;
using base::X509Ptr;
// SHA-256 (hex) of the certificate's DER SubjectPublicKeyInfo; "" for none.
std::string SpkiSHA256Hex(X509* cert);

// Whether ip is the overlay address of a node of state (IPv4 compared by
// value, so the mapped form counts). No address is no node. Loopback, the
// underlay and static clients are not nodes.
bool IsClusterNodeAddress(const cluster::State& state, const std::optional<base::IP>& ip);
// The id of the node whose overlay address ip is, or "" (same comparison).
std::string ClusterNodeAtAddress(const cluster::State& state, const std::optional<base::IP>& ip);

// What the internal signing endpoints answer (403) to anyone but a node.
inline constexpr std::string_view kInternalEndpointRestricted =
    "internal endpoint is restricted to the overlay addresses of cluster nodes";

// The two access checks: true when the request may go on; otherwise the
// error answer has been written.
bool RequireAdmin(Server& srv, const Request& req, Response& res);
// The address half of RequireAdmin alone (admin_access), for what only
// admins need but that carries no cluster data: the status page's files.
bool RequireAdminAddress(Server& srv, const Request& req, Response& res);
bool RequireMetrics(Server& srv, const Request& req, Response& res);

// True (and a 403 written) when the request comes from the overlay address
// of a static client of the current state.
bool RefuseStaticClient(Server& srv, const Request& req, Response& res);

// Whether a client that the state endpoint's address rule admitted may read
// the state: a client on another host may; one on this host (its socket is
// in this network namespace, whatever address it used) only when root owns
// its socket, since "local" must not mean "any local user". When the owner
// cannot be found the answer is no.
bool StatePeerMayRead(const Request& req);

}  // namespace meshkeep::api
