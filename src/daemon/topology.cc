/*
 * Builds the cluster topology report from one state: the cluster, whether it runs as a full mesh
 * or through relays, which relay is primary, the nodes and clients, and each node's WireGuard
 * peers. Those peers come from the plan BuildPeersForLocalNode computes, and each is named by the
 * node or client owning its key. ComputeTopology holds the whole report in memory, while
 * WriteTopologyJson streams the same JSON, handing each node's peer list to the writer once it is
 * built. Both share WriteSummaryMembers, so their outputs match for the same time and state.
 */
#include "daemon/topology.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "base/strings.h"
#include "daemon/plan.h"

namespace meshkeep::daemon {

namespace {

// A node counts as a relay only when it is flagged and both its key and address are non-blank
// after trimming.
bool IsRelayCandidate(const cluster::Node& n) {
  return n.relay && !base::TrimSpace(n.wg_public_key).empty() && !base::TrimSpace(n.wg_address).empty();
}

// Who owns each WireGuard key. Keys are looked up exactly as the plan
// writes them (untrimmed) against the trimmed keys of the records.
struct KeyOwners {
  std::unordered_map<std::string, std::string> nodes, clients;

  // emplace keeps the first record seen for a key, so a later record with the same key is not
  // listed as its owner.
  explicit KeyOwners(const cluster::State& state) {
    nodes.reserve(state.nodes.size());
    for (const auto& [id, n] : state.nodes) {
      std::string_view key = base::TrimSpace(n.wg_public_key);
      if (!key.empty()) nodes.emplace(key, id);
    }
    clients.reserve(state.clients.size());
    for (const auto& [id, c] : state.clients) {
      std::string_view key = base::TrimSpace(c.wg_public_key);
      if (!key.empty()) clients.emplace(key, id);
    }
  }

  // Nodes are looked up before clients, so a key held by both is reported as the node. A key
  // neither owns is unknown and keeps an empty id, which the writer then omits.
  void Identify(TopologyPeer& p) const {
    if (auto it = nodes.find(p.wg_public_key); it != nodes.end()) {
      p.kind = "node";
      p.id = it->second;
    } else if (auto c = clients.find(p.wg_public_key); c != clients.end()) {
      p.kind = "client";
      p.id = c->second;
    } else {
      p.kind = "unknown";
    }
  }
};

// Empty values are left out of the JSON rather than written as empty strings.
void OptString(base::JsonWriter& w, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  w.Key(key);
  w.String(value);
}

void WriteStrings(base::JsonWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

// Every member of the report except node_peers, which the callers add.
void WriteSummaryMembers(base::JsonWriter& w, const TopologyResponse& r) {
  w.Key("generated_at");
  w.Time(r.generated_at);
  w.Key("cluster");
  w.BeginObject();
  OptString(w, "id", r.cluster.id);
  OptString(w, "name", r.cluster.name);
  OptString(w, "network_cidr", r.cluster.network_cidr);
  w.EndObject();
  w.Key("mode");
  w.String(r.mode);
  if (!r.relay_candidates.empty()) {
    w.Key("relay_candidates");
    WriteStrings(w, r.relay_candidates);
  }
  OptString(w, "primary_relay_id", r.primary_relay_id);
  w.Key("nodes");
  w.BeginArray();
  for (const TopologyNode& n : r.nodes) {
    w.BeginObject();
    w.Key("id");
    w.String(n.id);
    OptString(w, "hostname", n.hostname);
    OptString(w, "wg_address", n.wg_address);
    OptString(w, "public_endpoint", n.public_endpoint);
    OptString(w, "wg_public_key", n.wg_public_key);
    if (n.relay) {
      w.Key("relay");
      w.Bool(true);
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("clients");
  w.BeginArray();
  for (const TopologyClient& c : r.clients) {
    w.BeginObject();
    w.Key("id");
    w.String(c.id);
    OptString(w, "name", c.name);
    OptString(w, "assigned_ip", c.assigned_ip);
    OptString(w, "attached_node_id", c.attached_node_id);
    OptString(w, "wg_public_key", c.wg_public_key);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

TopologyResponse ComputeTopologySummary(base::Time now, const cluster::State& state) {
  TopologyResponse r;
  r.generated_at = now;
  r.cluster = {state.cluster.id, state.cluster.name, state.cluster.network_cidr};

  // The node map is ordered by id, so both lists come out sorted.
  std::vector<std::string> public_relays;
  // Only relay candidates are scanned here; those whose public endpoint passes IsValidHostPort
  // also go to public_relays.
  for (const auto& [id, n] : state.nodes) {
    if (!IsRelayCandidate(n)) continue;
    r.relay_candidates.push_back(id);
    if (IsValidHostPort(n.public_endpoint)) public_relays.push_back(id);
  }
  if (r.relay_candidates.empty()) {
    r.mode = "full_mesh";
  } else {
    r.mode = "relay";
    // The primary relay is the first candidate with a valid public endpoint, else the first
    // candidate. With candidates a (no endpoint) and b (endpoint), b is chosen; with neither
    // public, a is.
    r.primary_relay_id = public_relays.empty() ? r.relay_candidates.front() : public_relays.front();
  }

  r.nodes.reserve(state.nodes.size());
  for (const auto& [id, n] : state.nodes) {
    r.nodes.push_back({id, n.hostname, n.wg_address, n.public_endpoint, n.wg_public_key, n.relay});
  }
  r.clients.reserve(state.clients.size());
  for (const auto& [id, c] : state.clients) {
    r.clients.push_back({id, c.name, c.assigned_ip, c.attached_node_id, c.wg_public_key});
  }
  return r;
}

void ForEachTopologyNodePeers(base::Time now, const cluster::State& state,
                              const std::function<void(TopologyNodePeers&&)>& sink) {
  const KeyOwners owners(state);
  for (const auto& [id, n] : state.nodes) {
    TopologyNodePeers np;
    np.node_id = id;
    // The peer list is the plan computed from the state for that node at now.
    std::vector<wg::PeerConfig> plan = BuildPeersForLocalNode(id, state, now);
    np.peers.reserve(plan.size());
    for (wg::PeerConfig& pc : plan) {
      TopologyPeer p;
      p.wg_public_key = std::move(pc.public_key);
      owners.Identify(p);
      p.endpoint = std::move(pc.endpoint);
      p.allowed_ips = std::move(pc.allowed_ips);
      p.persistent_keepalive_seconds = pc.persistent_keepalive_seconds;
      np.peers.push_back(std::move(p));
    }
    // Sorting by kind, then id, then key gives an order that does not depend on the plan's. Kinds
    // compare as strings, so client peers come first, then node peers, then unknown ones.
    std::sort(np.peers.begin(), np.peers.end(), [](const TopologyPeer& a, const TopologyPeer& b) {
      return std::tie(a.kind, a.id, a.wg_public_key) < std::tie(b.kind, b.id, b.wg_public_key);
    });
    // Each node's list is moved to the sink as soon as it is complete, so the streaming writer
    // never holds all the lists at once.
    sink(std::move(np));
  }
}

TopologyResponse ComputeTopology(base::Time now, const cluster::State& state) {
  TopologyResponse r = ComputeTopologySummary(now, state);
  r.node_peers.reserve(state.nodes.size());
  ForEachTopologyNodePeers(now, state, [&](TopologyNodePeers&& np) { r.node_peers.push_back(std::move(np)); });
  return r;
}

void WriteJson(base::JsonWriter& w, const TopologyNodePeers& np) {
  w.BeginObject();
  w.Key("node_id");
  w.String(np.node_id);
  w.Key("peers");
  w.BeginArray();
  for (const TopologyPeer& p : np.peers) {
    w.BeginObject();
    w.Key("kind");
    w.String(p.kind);
    OptString(w, "id", p.id);
    w.Key("wg_public_key");
    w.String(p.wg_public_key);
    OptString(w, "endpoint", p.endpoint);
    if (!p.allowed_ips.empty()) {
      w.Key("allowed_ips");
      WriteStrings(w, p.allowed_ips);
    }
    // A zero keepalive is omitted, like an empty allowed IPs list.
    if (p.persistent_keepalive_seconds != 0) {
      w.Key("persistent_keepalive_seconds");
      w.Int(p.persistent_keepalive_seconds);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const TopologyResponse& r) {
  w.BeginObject();
  WriteSummaryMembers(w, r);
  w.Key("node_peers");
  w.BeginArray();
  for (const TopologyNodePeers& np : r.node_peers) WriteJson(w, np);
  w.EndArray();
  w.EndObject();
}

// Produces the same JSON as WriteJson of ComputeTopology for the same time and state, without
// keeping every node_peers list in a report.
void WriteTopologyJson(base::JsonWriter& w, base::Time now, const cluster::State& state) {
  w.BeginObject();
  WriteSummaryMembers(w, ComputeTopologySummary(now, state));
  w.Key("node_peers");
  w.BeginArray();
  ForEachTopologyNodePeers(now, state, [&](TopologyNodePeers&& np) { WriteJson(w, np); });
  w.EndArray();
  w.EndObject();
}

}  // namespace meshkeep::daemon
