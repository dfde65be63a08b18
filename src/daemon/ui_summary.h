// What the status page draws: the cluster, its nodes with this node's view
// of their reachability, the WireGuard peerings and relay paths that each
// node's plan makes, clients and join tokens, in a form small enough to
// fetch every few seconds (the full topology report is megabytes at a few
// hundred nodes).
//
// Peerings are rows of a bit matrix instead of lists of pairs: a full mesh of
// 300 nodes has 44 850 pairs, which as pairs would dominate the answer.
//
// Pure functions of their arguments; callers pass a copy of the state, not
// the live one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "cluster/state.h"
#include "daemon/reachability.h"

namespace meshkeep::daemon {

// What the page calls the reachability of the node it is served by.
inline constexpr std::string_view kUiReachSelf = "self";
// Token ids are secrets: the page shows this many of their last characters.
inline constexpr size_t kUiTokenIdVisibleChars = 4;

struct UiNode {
  std::string id;
  std::string hostname;
  std::string wg_address;
  std::string public_endpoint;
  std::string wg_public_key;
  bool relay = false;
  base::Time last_seen;
  std::vector<std::string> advertised_subnets;
  // This node's classification ("direct_ok", "suspect", "unreachable"), or
  // kUiReachSelf for the serving node, "unknown" without a report entry.
  std::string reach;
  std::string reach_reason;
  // Index of the routing relay this node's plan sends the traffic for
  // endpoint-less nodes through; absent in a full-mesh plan.
  std::optional<int> via;
  // Indices of the nodes it has a WireGuard peering with: each side's plan
  // holds the other.
  std::vector<int> peers;
};

struct UiClient {
  std::string name;
  std::string assigned_ip;
  std::optional<int> node;  // index of the attached node, if it is one
};

struct UiToken {
  std::string id_tail;  // the last kUiTokenIdVisibleChars characters only
  std::string status;   // cluster::TokenStateAt
  base::Time created_at;
  base::Time expires_at;
};

struct UiSummary {
  base::Time generated_at;
  std::string cluster_name;
  std::string network_cidr;
  std::string mode;     // "open" or "secure"
  std::string routing;  // "relay" when relay candidates exist, else "full_mesh"
  uint64_t epoch = 0;   // secure mode only, like seq and committee
  uint64_t seq = 0;
  std::vector<int> committee;     // node indices
  std::optional<int> self;        // index of the serving node
  std::vector<UiNode> nodes;      // by id
  std::vector<UiClient> clients;  // by id
  std::vector<UiToken> tokens;    // by creation time, then id
  std::string wg_status_error;
};

// The summary of state as the node local_id sees it at `now`, with the
// reachability classes of `reach` (a report built for the same state).
UiSummary BuildUiSummary(base::Time now, const cluster::State& state, const std::string& local_id,
                         const ReachabilityResponse& reach);

// Compact JSON: peers as a hexadecimal bit row per node (bit j of the row,
// most significant first within each digit, is node j).
void WriteJson(base::JsonWriter& w, const UiSummary& s);

}  // namespace meshkeep::daemon
