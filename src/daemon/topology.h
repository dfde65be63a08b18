// The whole cluster's shape as this node's state describes it: relays, the
// primary relay, every node and client, and the WireGuard peers that the plan
// gives each node.
//
// The peer lists grow with the square of the cluster, so the report can be
// produced node by node: ForEachTopologyNodePeers hands each node's peers to
// a sink as soon as they are planned, and WriteTopologyJson encodes them straight
// into the answer, which is then the only copy in memory. Pure functions of
// their arguments; callers pass a copy of the state, not the live one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "cluster/state.h"

namespace meshkeep::daemon {

struct TopologyCluster {
  std::string id;
  std::string name;
  std::string network_cidr;
};

struct TopologyNode {
  std::string id;
  std::string hostname;
  std::string wg_address;
  std::string public_endpoint;
  std::string wg_public_key;
  bool relay = false;
};

struct TopologyClient {
  std::string id;
  std::string name;
  std::string assigned_ip;
  std::string attached_node_id;
  std::string wg_public_key;
};

struct TopologyPeer {
  std::string kind;  // "node", "client" or "unknown"
  std::string id;    // owner of the key; empty for "unknown"
  std::string wg_public_key;
  std::string endpoint;
  std::vector<std::string> allowed_ips;
  int64_t persistent_keepalive_seconds = 0;
};

struct TopologyNodePeers {
  std::string node_id;
  std::vector<TopologyPeer> peers;  // by kind, then id, then key
};

struct TopologyResponse {
  base::Time generated_at;
  TopologyCluster cluster;
  std::string mode;  // "relay" or "full_mesh"
  std::vector<std::string> relay_candidates;
  std::string primary_relay_id;
  std::vector<TopologyNode> nodes;      // by id
  std::vector<TopologyClient> clients;  // by id
  std::vector<TopologyNodePeers> node_peers;  // by node id
};

// Everything but node_peers.
TopologyResponse ComputeTopologySummary(base::Time now, const cluster::State& state);
// Plans each node's peers, in ascending node id, and hands them to `sink`
// one node at a time.
void ForEachTopologyNodePeers(base::Time now, const cluster::State& state,
                              const std::function<void(TopologyNodePeers&&)>& sink);
// The whole report, node_peers included.
TopologyResponse ComputeTopology(base::Time now, const cluster::State& state);

void WriteJson(base::JsonWriter& w, const TopologyNodePeers& p);
void WriteJson(base::JsonWriter& w, const TopologyResponse& r);

// Computes and encodes the report in one pass, holding one node's peers at a
// time besides the output.
void WriteTopologyJson(base::JsonWriter& w, base::Time now, const cluster::State& state);

}  // namespace meshkeep::daemon
