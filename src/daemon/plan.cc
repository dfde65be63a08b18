/*
 * Builds the local node's WireGuard plan from a cluster state and applies it.
 * BuildPeersForLocalNode either lists every other usable node as a direct peer, or, when this node
 * has no endpoint and is not a relay, folds the prefixes of the other endpoint-less nodes into the
 * allowed IPs of one routing relay picked by ComputeRoutingRelayID. Clients are reached through
 * their attached node: ClientRoutesByNode maps a node id to its clients' overlay prefixes, which
 * join that node's peer or the relay carrying it. ConfigureWireGuardForState applies peers, subnet
 * routes and gateway settings and stores the relay it planned with in routing_relay_id_.
 * MaybeReconfigureWireGuardForRelayRouting compares that stored id with a fresh choice and
 * reapplies only when they differ.
 */
#include "daemon/plan.h"

#include <algorithm>
#include <climits>
#include <map>
#include <set>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "daemon/server.h"
#include "wg/gateway.h"
#include "wg/routes.h"

namespace meshkeep::daemon {

using cluster::Node;
using cluster::State;

namespace {

// A node without a key or an overlay address cannot be a WireGuard peer, so every peer list skips
// it.
bool IsUsable(const Node& n) {
  return !n.wg_public_key.empty() && !n.wg_address.empty();
}
// A relay flag counts only on a usable node, so a keyless relay is never chosen to carry traffic.
bool IsRelayNode(const Node& n) {
  return IsUsable(n) && n.relay;
}
std::string HostPrefix(const std::string& address) {
  return address + "/32";
}

// The node's endpoint when it splits into host and port; otherwise logged
// (log_format names the kind of node) and left out.
std::string EndpointOf(const std::string& id, const Node& n, const char* what) {
  // An empty endpoint is left out without a warning; only an endpoint that is set but cannot be
  // split is logged.
  if (n.public_endpoint.empty()) return "";
  auto hp = base::SplitHostPort(n.public_endpoint);
  // The original text is returned, not a rebuilt host:port.
  if (hp) return n.public_endpoint;
  base::LogWarnf("invalid public_endpoint {} for {} {}, ignoring: {}", base::Quote(n.public_endpoint), what,
                 id, hp.error().message());
  return "";
}

// The attached node id is checked separately by each caller.
bool IsAttachedClient(const cluster::ClientPeer& c) {
  return !c.wg_public_key.empty() && !c.assigned_ip.empty();
}

std::vector<std::string> ClientAllowedIPs(const cluster::ClientPeer& c) {
  if (c.allowed_ips && !c.allowed_ips->empty()) return *c.allowed_ips;
  return {HostPrefix(c.assigned_ip)};
}

// Node id -> the allowed IPs of the clients attached to it, in client map
// order: the other nodes reach a client through its node. Only prefixes
// inside the overlay are taken, so a client record (which any node's state
// may carry) can never pull other traffic into the tunnel.
using ClientRoutes = std::map<std::string, std::vector<std::string>>;

ClientRoutes ClientRoutesByNode(const State& state) {
  ClientRoutes out;
  // With no clients the cluster CIDR is not parsed at all.
  if (state.clients.empty()) return out;
  auto network = base::ParseCIDR(state.cluster.network_cidr);
  // An unparseable cluster CIDR yields no client routes, and nothing is logged.
  if (!network) return out;
  const base::IPNet& overlay = network->network;
  for (const auto& [id, c] : state.clients) {
    if (!IsAttachedClient(c) || c.attached_node_id.empty()) continue;
    for (const std::string& raw : ClientAllowedIPs(c)) {
      auto parsed = base::ParseCIDR(base::TrimSpace(raw));
      if (!parsed || !overlay.Contains(parsed->network.ip()) || parsed->network.Is4() != overlay.Is4() ||
          parsed->network.Bits4() < overlay.Bits4()) {
        base::LogWarnf(
            "client {} allowed ip {} is not inside the overlay network, ignoring: not routed through node {}",
            id, base::Quote(raw), c.attached_node_id);
        continue;
      }
      // The parsed network's String form is stored, not the raw text.
      out[c.attached_node_id].push_back(parsed->network.String());
    }
  }
  return out;
}

const std::vector<std::string>& ClientRoutesOf(const ClientRoutes& routes, const std::string& node_id) {
  // A static empty vector lets a missing node return a reference without inserting into the map,
  // and the reference stays valid.
  static const std::vector<std::string> kNone;
  auto it = routes.find(node_id);
  return it == routes.end() ? kNone : it->second;
}

wg::PeerConfig NodePeer(const std::string& id, const Node& n, const ClientRoutes& clients) {
  wg::PeerConfig p;
  p.public_key = n.wg_public_key;
  p.endpoint = EndpointOf(id, n, "node");
  // The allowed IPs come in this order: the node's /32, then its advertised subnets exactly as
  // stored (neither trimmed nor validated), then its clients' overlay prefixes.
  p.allowed_ips.push_back(HostPrefix(n.wg_address));
  if (n.advertised_subnets) {
    p.allowed_ips.insert(p.allowed_ips.end(), n.advertised_subnets->begin(), n.advertised_subnets->end());
  }
  const auto& via = ClientRoutesOf(clients, id);
  p.allowed_ips.insert(p.allowed_ips.end(), via.begin(), via.end());
  p.persistent_keepalive_seconds = kNodeKeepaliveSeconds;
  return p;
}

void AppendClientPeers(const std::string& local_id, const State& state, std::vector<wg::PeerConfig>& out) {
  for (const auto& [id, c] : state.clients) {
    // Only clients attached to this node become direct peers. They get no endpoint and no
    // keepalive, and their allowed IPs are not limited to the overlay.
    if (c.attached_node_id != local_id || !IsAttachedClient(c)) continue;
    wg::PeerConfig p;
    p.public_key = c.wg_public_key;
    p.allowed_ips = ClientAllowedIPs(c);
    out.push_back(std::move(p));
  }
}

// The node's advertised subnets, trimmed, without empty entries.
void AddTrimmedSubnets(const Node& n, std::set<std::string>& into) {
  if (!n.advertised_subnets) return;
  for (const std::string& s : *n.advertised_subnets) {
    std::string_view t = base::TrimSpace(s);
    // The set removes duplicates between entries that differ only by surrounding spaces.
    if (!t.empty()) into.emplace(t);
  }
}

}  // namespace

bool HasAttachedClients(const std::string& local_id, const State& state) {
  for (const auto& [id, c] : state.clients) {
    // Uses the same test as AppendClientPeers, so this is true exactly when that function adds at
    // least one peer.
    if (c.attached_node_id == local_id && IsAttachedClient(c)) return true;
  }
  return false;
}

bool IsHealthyLastSeen(base::Time last_seen, base::Time now) {
  // A zero time is never healthy. A future time has a negative age and counts as healthy. The
  // bound is inclusive: exactly 120 s old is still healthy.
  if (last_seen.IsZero()) return false;
  return now.Sub(last_seen) <= kRelayHealthyWindow;
}

bool IsValidHostPort(std::string_view endpoint) {
  // A whitespace-only endpoint counts as invalid.
  std::string_view t = base::TrimSpace(endpoint);
  return !t.empty() && base::SplitHostPort(t).has_value();
}

std::string ComputeRoutingRelayID(const std::string& local_id, const State& state, base::Time now) {
  auto local = state.nodes.find(local_id);
  // No relay is chosen for a node missing from the state, a node that is itself a relay, or a node
  // with a non-blank endpoint.
  if (local == state.nodes.end() || local->second.relay ||
      !base::TrimSpace(local->second.public_endpoint).empty()) {
    return "";
  }
  // Map order is already ascending by id.
  std::vector<std::string> candidates, reachable;
  for (const auto& [id, n] : state.nodes) {
    if (!IsRelayNode(n)) continue;
    candidates.push_back(id);
    if (IsValidHostPort(n.public_endpoint)) reachable.push_back(id);
  }
  auto healthy = [&](const std::string& id) { return IsHealthyLastSeen(state.nodes.at(id).last_seen, now); };
  // Preference order: the lowest-id relay with a valid endpoint that is healthy; then the
  // lowest-id relay with a valid endpoint; then the lowest-id healthy relay; then the lowest-id
  // relay. Example: relay "a" has no endpoint and is healthy, relay "b" has an endpoint but was
  // last seen 10 min ago; "b" is chosen, because reachability beats health.
  for (const std::string& id : reachable) {
    if (healthy(id)) return id;
  }
  if (!reachable.empty()) return reachable.front();
  for (const std::string& id : candidates) {
    if (healthy(id)) return id;
  }
  return candidates.empty() ? "" : candidates.front();
}

// Relays appear here like any other node, each with its own endpoint. The local node is never its
// own peer.
std::vector<wg::PeerConfig> BuildFullMeshPeers(const std::string& local_id, const State& state) {
  const ClientRoutes clients = ClientRoutesByNode(state);
  std::vector<wg::PeerConfig> peers;
  for (const auto& [id, n] : state.nodes) {
    if (id == local_id || !IsUsable(n)) continue;
    peers.push_back(NodePeer(id, n, clients));
  }
  AppendClientPeers(local_id, state, peers);
  return peers;
}

std::vector<wg::PeerConfig> BuildPeersForLocalNode(const std::string& local_id, const State& state,
                                                   base::Time now) {
  std::vector<std::string> relay_ids;
  for (const auto& [id, n] : state.nodes) {
    if (IsRelayNode(n)) relay_ids.push_back(id);
  }
  Node local;
  if (auto it = state.nodes.find(local_id); it != state.nodes.end()) local = it->second;
  if (relay_ids.empty() || local.relay || !base::TrimSpace(local.public_endpoint).empty()) {
    return BuildFullMeshPeers(local_id, state);
  }
  const std::string routing_relay = ComputeRoutingRelayID(local_id, state, now);
  if (routing_relay.empty()) return BuildFullMeshPeers(local_id, state);

  const ClientRoutes clients = ClientRoutesByNode(state);
  // A set per relay removes duplicate prefixes and yields them in string order rather than node
  // order.
  std::map<std::string, std::set<std::string>> allowed;  // relay id -> S(R), sorted
  std::map<std::string, wg::PeerConfig> relay_peers;
  // Every relay becomes a peer with its own /32, trimmed subnets and client routes, whether or not
  // it is the routing relay.
  for (const std::string& id : relay_ids) {
    const Node& r = state.nodes.at(id);
    auto& s = allowed[id];
    s.insert(HostPrefix(r.wg_address));
    AddTrimmedSubnets(r, s);
    for (const std::string& c : ClientRoutesOf(clients, id)) s.insert(c);
    wg::PeerConfig p;
    p.public_key = r.wg_public_key;
    p.endpoint = EndpointOf(id, r, "relay node");
    p.persistent_keepalive_seconds = kNodeKeepaliveSeconds;
    relay_peers.emplace(id, std::move(p));
  }

  std::vector<wg::PeerConfig> peers;
  for (const auto& [id, n] : state.nodes) {
    if (id == local_id || !IsUsable(n) || n.relay) continue;
    if (!base::TrimSpace(n.public_endpoint).empty()) {
      peers.push_back(NodePeer(id, n, clients));
    } else {
      auto& s = allowed[routing_relay];
      s.insert(HostPrefix(n.wg_address));
      AddTrimmedSubnets(n, s);
      for (const std::string& c : ClientRoutesOf(clients, id)) s.insert(c);
    }
  }
  for (auto& [id, p] : relay_peers) {
    const auto& s = allowed[id];
    p.allowed_ips.assign(s.begin(), s.end());
    peers.push_back(std::move(p));
  }
  AppendClientPeers(local_id, state, peers);
  return peers;
}

std::vector<std::string> BuildAdvertisedSubnetRoutesForLocalNode(const std::string& local_id,
                                                                 const std::optional<base::IPNet>& network,
                                                                 const State& state) {
  std::vector<std::string> routes;
  // Without an overlay network no route is planned.
  if (!network) return routes;
  std::set<std::string> seen;
  for (const auto& [id, n] : state.nodes) {
    // The node's own subnets are skipped, since they are local to it.
    if (id == local_id || !n.advertised_subnets) continue;
    for (const std::string& raw : *n.advertised_subnets) {
      std::string_view entry = base::TrimSpace(raw);
      if (entry.empty()) continue;
      auto parsed = base::ParseCIDR(entry);
      if (!parsed) {
        base::LogWarnf("invalid advertised subnet {} for node {}, ignoring: {}", base::Quote(entry), id,
                       parsed.error().message());
        continue;
      }
      const base::IPNet& subnet = parsed->network;
      if (network->Contains(subnet.ip()) && subnet.Is4() == network->Is4() &&
          subnet.Bits4() >= network->Bits4()) {
        continue;  // inside the overlay: the interface address routes it already
      }
      std::string canonical = subnet.String();
      if (seen.insert(canonical).second) routes.push_back(std::move(canonical));
    }
  }
  return routes;
}

base::Status Server::ConfigureWireGuardForState(const State& state) {
  const config::NodeConfig& nc = node_config();
  // A node without a WireGuard key or address quietly skips configuration and reports success.
  if (nc.wg_private_key.empty() || nc.wg_address.empty()) return {};
  const base::Time start = clock().Now();
  // Read here: the lock analysis does not follow into the lambda below.
  const std::string local_id = LocalNodeIDLocked();
  std::optional<std::string> relay_id;
  auto result = [&]() -> base::Status {
    auto network = base::ParseCIDR(state.cluster.network_cidr);
    if (!network) return base::Wrap("parse cluster cidr", network.error());
    const std::string address = nc.wg_address + "/" + std::to_string(network->network.bits());
    // The port is clamped into int range before the narrowing cast.
    const int port = static_cast<int>(std::clamp<int64_t>(
        config::EffectiveWGListenPort(nc.wg_listen_port, nc.public_endpoint), INT_MIN, INT_MAX));
    if (local_id.empty()) return base::Fail("cannot determine local node id");
    const base::Time now = clock().Now();
    relay_id = ComputeRoutingRelayID(local_id, state, now);

    const std::string& iface = cluster_config().interface_name;
    MK_TRY(wg::ConfigureInterface(runner(), iface, nc.wg_private_key, port, address,
                                  BuildPeersForLocalNode(local_id, state, now)));
    auto routes = BuildAdvertisedSubnetRoutesForLocalNode(local_id, network->network, state);
    if (auto s = wg::ReconcileRoutes(runner(), iface, routes); !s) {
      metrics()->IncRoutesReconcile("error");
      return base::Wrap("reconcile routes", s.error());
    }
    metrics()->IncRoutesReconcile("ok");
    auto local = state.nodes.find(local_id);
    // By this point the interface and routes are already applied; only the gateway step is refused
    // when the local node is missing.
    if (local == state.nodes.end()) return base::Fail("local node not found in state");
    // Forwarding is on when gateway forwarding or NAT is configured, or when this node is a relay.
    const bool forwarding = nc.gateway_forwarding || nc.gateway_nat || local->second.relay;
    const std::vector<std::string> subnets = local->second.advertised_subnets.value_or(std::vector<std::string>{});
    // Clients attached here reach the other nodes through this node, and a
    // relay carries other nodes' traffic: both forward from the interface
    // back into it.
    const bool overlay_forward = local->second.relay || HasAttachedClients(local_id, state);
    if (auto s =
            wg::ConfigureGateway(runner(), forwarding, nc.gateway_nat, state.cluster.network_cidr, subnets,
                                 nc.gateway_nat_interface, overlay_forward ? iface : std::string());
        !s) {
      metrics()->IncGatewayConfigure("error");
      return base::Wrap("configure gateway", s.error());
    }
    metrics()->IncGatewayConfigure("ok");
    return {};
  }();
  // The relay recorded here is compared by MaybeReconfigureWireGuardForRelayRouting.
  if (relay_id) routing_relay_id_ = std::move(*relay_id);
  const base::Time end = clock().Now();
  // The measured duration covers the whole attempt, including the early returns.
  metrics()->ObserveWGApply(result ? "ok" : "error", end.Sub(start), end);
  return result;
}

void Server::MaybeReconfigureWireGuardForRelayRouting() {
  {
    base::ReaderLock lock(mu_);
    if (ComputeRoutingRelayID(LocalNodeIDLocked(), state_, clock().Now()) == routing_relay_id_) return;
  }
  base::WriterLock lock(mu_);
  // This is checked again under the exclusive lock, because the state or routing_relay_id_ may
  // have changed between releasing the reader lock and taking the writer lock.
  if (ComputeRoutingRelayID(LocalNodeIDLocked(), state_, clock().Now()) == routing_relay_id_) return;
  // A failure is only logged; the next call will compare and retry.
  if (auto s = ConfigureWireGuardForState(state_); !s) {
    base::LogErrorf("reconfigure wireguard for relay routing: {}", s.error().message());
  }
}

}  // namespace meshkeep::daemon
