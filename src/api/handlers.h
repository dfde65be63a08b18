// Handlers of the route table and the table itself.
#pragma once

#include <string_view>
#include <vector>

#include "api/http_types.h"
#include "cluster/join_messages.h"
#include "cluster/state.h"
#include "daemon/reachability.h"

namespace meshkeep::api {

// Health, state and metrics read only the published snapshot (never the
// daemon lock), so they also answer on the listeners' I/O threads.
void HandleHealth(Server& srv, const Request& req, Response& res);
void HandleState(Server& srv, const Request& req, Response& res);
// The state answer when the snapshot's encoding is already built (or none
// is needed: 304, 403, 405); false otherwise, and res is untouched.
bool HandleStateInline(Server& srv, const Request& req, Response& res);
void HandleControlPubKey(Server& srv, const Request& req, Response& res);
void HandleGossipNotify(Server& srv, const Request& req, Response& res);
inline constexpr std::string_view kGossipNotifyPath = "/api/v1/gossip/notify";
inline constexpr std::string_view kGossipNotifyForNodes = "gossip notify is for cluster nodes";
// POST /api/v1/own_address: a node asks for its own overlay address.
void HandleOwnAddress(Server& srv, const Request& req, Response& res);
void HandleMetrics(Server& srv, const Request& req, Response& res);
void HandleJoin(Server& srv, const Request& req, Response& res);
void HandleNodes(Server& srv, const Request& req, Response& res);
void HandleNodeByID(Server& srv, const Request& req, Response& res);
void HandleReachability(Server& srv, const Request& req, Response& res);
void HandleTopology(Server& srv, const Request& req, Response& res);
// The status page: "/ui" redirects to "/ui/", which with its files passes
// the admin address rule alone; the summary is an admin resource.
void HandleUiRedirect(Server& srv, const Request& req, Response& res);
void HandleUiAsset(Server& srv, const Request& req, Response& res);
void HandleUiSummary(Server& srv, const Request& req, Response& res);

// This node's view of its peers at `now`: a copy of the state and the
// reachability report built from it. The kernel is asked outside the state
// lock, so a slow `wg` never stalls commits.
struct LocalReachability {
  cluster::State state;
  std::string local_id;
  daemon::ReachabilityResponse report;
};
LocalReachability ReadLocalReachability(Server& srv, base::Time now);

using cluster::JoinRequest;
using cluster::JoinResponse;

// Secure mode.
void HandleAdminSecureEnable(Server& srv, const Request& req, Response& res);
void HandleInternalSecureEnableSign(Server& srv, const Request& req, Response& res);
// The secure branch of the join, after the method and body were checked.
void HandleJoinSecure(Server& srv, const JoinRequest& jr, Response& res);
// Adds the cluster authority of this node's base directory to a join answer.
base::Status AttachAuthority(Server& srv, JoinResponse& answer);
// The refusal of a join on the plain listener of a node that holds the
// cluster authority.
inline constexpr std::string_view kPlainJoinRefusal =
    "join over plain HTTP is disabled: use --cluster-ca-sha256";
void HandleInternalSecureJoinSign(Server& srv, const Request& req, Response& res);
// The member side of the signing agreement: /api/v1/_internal/secure/agreement/
// followed by prepare, propose, lock or commit.
void HandleInternalSecureAgreement(Server& srv, const Request& req, Response& res);
void HandleAdminSecureHead(Server& srv, const Request& req, Response& res);
void HandleAdminSecureQCSign(Server& srv, const Request& req, Response& res);
void HandleAdminSecureQCCommit(Server& srv, const Request& req, Response& res);
// Admin resources. The route table puts RequireAdmin in front of them, so
// they assume the caller is an admin.
void HandleTokens(Server& srv, const Request& req, Response& res);
void HandleTokenByID(Server& srv, const Request& req, Response& res);
void HandleClients(Server& srv, const Request& req, Response& res);
void HandleClientByID(Server& srv, const Request& req, Response& res);

// In secure mode every change needs a quorum certificate; the plain admin
// changes are refused with this 409 text.
inline constexpr std::string_view kJoinSignedThroughAgreement =
    "a secure join is signed only through the agreement (/api/v1/_internal/secure/agreement/)";
inline constexpr std::string_view kSecureModeRefusal = "secure mode: use /api/v1/admin/secure/qc/* endpoints";

}  // namespace meshkeep::api
