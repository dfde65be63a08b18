// /api/v1/reachability and /api/v1/topology: read-only views of the mesh from
// this node's point of view.

#include <algorithm>
#include <shared_mutex>

#include "api/access.h"
#include "api/handlers.h"
#include "base/json.h"
#include "daemon/reachability.h"
#include "daemon/server.h"
#include "daemon/topology.h"
#include "wg/peer_status.h"

namespace meshkeep::api {

namespace {

// Reserving more than this up front could itself fail on a host without
// overcommit; past it the answer grows the ordinary way.
constexpr size_t kTopologyReserveCap = size_t{64} << 20;

}  // namespace

LocalReachability ReadLocalReachability(Server& srv, base::Time now) {
  LocalReachability out;
  std::string iface;
  std::map<std::string, daemon::PeerFetchInfo> peer_fetch;
  srv.Read([&](const Server::View& v) {
    out.state = cluster::CloneState(v.state());
    out.local_id = srv.node_config().node_id;
    iface = srv.cluster_config().interface_name;
    peer_fetch = v.peer_fetch();
  });
  const auto statuses = wg::GetPeerStatuses(srv.runner(), iface);
  out.report = daemon::BuildReachabilityReport(now, out.state, out.local_id, peer_fetch, statuses);
  return out;
}

void HandleReachability(Server& srv, const Request& req, Response& res) {
  if (req.method != "GET") return ReplyEmpty(res, 405);
  if (!RequireAdmin(srv, req, res)) return;
  base::JsonWriter w;
  daemon::WriteJson(w, ReadLocalReachability(srv, srv.clock().Now()).report);
  ReplyJson(res, w.Take());
}

void HandleTopology(Server& srv, const Request& req, Response& res) {
  if (req.method != "GET") return ReplyEmpty(res, 405);
  if (!RequireAdmin(srv, req, res)) return;
  const cluster::State state = srv.CloneStateShared();
  base::JsonWriter w;
  // Every node's peer list is written straight into the answer. A large
  // reservation costs no memory until it is written to, and spares the
  // answer from being copied as it grows (about 200 bytes per planned peer).
  const size_t n = state.nodes.size();
  w.str().reserve(std::min(kTopologyReserveCap, 4096 + n * (n + state.clients.size()) * 200 + n * 512));
  daemon::WriteTopologyJson(w, srv.clock().Now(), state);
  ReplyJson(res, w.Take());
}

}  // namespace meshkeep::api
