// The local node's WireGuard plan: which peers, with which allowed IPs and
// endpoints, and which subnet routes. Pure functions of a state (and the
// clock, for relay health); applying the plan is Server::ConfigureWireGuardForState.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/netaddr.h"
#include "base/time.h"
#include "cluster/state.h"
#include "wg/interface.h"

namespace meshkeep::daemon {

inline constexpr int64_t kNodeKeepaliveSeconds = 25;
inline constexpr base::Duration kRelayHealthyWindow = 120 * base::kSecond;

// Full mesh, or relay-routed when this node has no endpoint and the cluster
// has a routing relay for it. A client is reached through its attached
// node: its allowed IPs (those inside the overlay) join that node's peer, or
// the allowed IPs of the relay that carries that node.
std::vector<wg::PeerConfig> BuildPeersForLocalNode(const std::string& local_id, const cluster::State& state,
                                                   base::Time now);
std::vector<wg::PeerConfig> BuildFullMeshPeers(const std::string& local_id, const cluster::State& state);
// Canonical prefixes of other nodes' subnets that lie outside the overlay.
std::vector<std::string> BuildAdvertisedSubnetRoutesForLocalNode(const std::string& local_id,
                                                                 const std::optional<base::IPNet>& network,
                                                                 const cluster::State& state);

// Whether a client with a key and an address is attached to the node.
bool HasAttachedClients(const std::string& local_id, const cluster::State& state);

// Relay selection.
bool IsHealthyLastSeen(base::Time last_seen, base::Time now);
bool IsValidHostPort(std::string_view endpoint);
std::string ComputeRoutingRelayID(const std::string& local_id, const cluster::State& state, base::Time now);

}  // namespace meshkeep::daemon
