/*
 * Builds the status page's summary from a copy of cluster state and a reachability report, then
 * encodes it as compact JSON. BuildUiSummary numbers nodes by their position in state.nodes, and
 * every cross-reference (self, via, peers, a client's node, committee) is such an index, so the
 * encoded rows only make sense against that one ordering. Peerings are worked out pair by pair
 * from each node's routing relay, without building full plans. Token ids are cut to their tail
 * before they reach the summary.
 */
#include "daemon/ui_summary.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "base/strings.h"
#include "cluster/tokens.h"
#include "daemon/plan.h"

namespace meshkeep::daemon {

namespace {

// A node without a key or an address cannot be a WireGuard peer. A relay that is not usable does
// not switch routing to "relay" either.
bool IsUsable(const cluster::Node& n) {
  return !n.wg_public_key.empty() && !n.wg_address.empty();
}

// Whether node a's plan (relay-routed through `a_via`, or full mesh when
// empty) holds node b as a peer. This is BuildPeersForLocalNode's choice of
// peers without building them: the page is refreshed every few seconds, and
// planning every node costs the square of the cluster in allocations.
bool PlanHolds(const std::string& a_via, const cluster::Node& b) {
  if (!IsUsable(b)) return false;
  // A full-mesh plan (a_via empty) holds every usable node. A relay-routed plan keeps only relays
  // and nodes with a non-blank public endpoint.
  if (a_via.empty()) return true;
  return b.relay || !base::TrimSpace(b.public_endpoint).empty();
}

// An empty value leaves the key out entirely, so the reader must treat a missing key as empty.
void OptString(base::JsonWriter& w, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  w.Key(key);
  w.String(value);
}

// Writes ceil(n/4) hex digits, with bit j in digit j/4 at weight 8 >> (j % 4). For example, n = 6
// and set {0, 5} give nibbles 8 and 4, the row "84". Every index must lie in [0, n).
std::string BitRow(const std::vector<int>& set, size_t n) {
  std::string row((n + 3) / 4, '0');
  std::vector<uint8_t> nibbles(row.size(), 0);
  for (int j : set) nibbles[static_cast<size_t>(j) / 4] |= static_cast<uint8_t>(8 >> (j % 4));
  for (size_t i = 0; i < row.size(); ++i) row[i] = "0123456789abcdef"[nibbles[i]];
  return row;
}

}  // namespace

UiSummary BuildUiSummary(base::Time now, const cluster::State& state, const std::string& local_id,
                         const ReachabilityResponse& reach) {
  UiSummary s;
  s.generated_at = now;
  s.cluster_name = state.cluster.name;
  s.network_cidr = state.cluster.network_cidr;
  s.mode = state.IsSecureMode() ? "secure" : "open";
  s.wg_status_error = reach.wg_status_error;

  // Both loops walk the same map in the same order, so position i names the same node in records,
  // via and s.nodes.
  std::unordered_map<std::string, int> index;
  index.reserve(state.nodes.size());
  std::vector<const cluster::Node*> records;
  records.reserve(state.nodes.size());
  for (const auto& [id, n] : state.nodes) {
    index.emplace(id, static_cast<int>(records.size()));
    records.push_back(&n);
  }
  auto index_of = [&](const std::string& id) -> std::optional<int> {
    auto it = index.find(id);
    if (it == index.end()) return std::nullopt;
    return it->second;
  };
  // Absent when local_id is not among the nodes.
  s.self = index_of(local_id);

  std::unordered_map<std::string, const ReachabilityClass*> classes;
  classes.reserve(reach.peers.size());
  // Holds pointers into reach.peers. If a node id appears twice, emplace keeps the first entry.
  for (const PeerReachability& p : reach.peers) classes.emplace(p.node_id, &p.klass);

  s.routing = "full_mesh";
  std::vector<std::string> via(records.size());
  s.nodes.reserve(records.size());
  for (const auto& [id, n] : state.nodes) {
    // One usable relay anywhere switches the whole cluster to "relay".
    if (n.relay && IsUsable(n)) s.routing = "relay";
    UiNode u;
    u.id = id;
    u.hostname = n.hostname;
    u.wg_address = n.wg_address;
    u.public_endpoint = n.public_endpoint;
    u.wg_public_key = n.wg_public_key;
    u.relay = n.relay;
    u.last_seen = n.last_seen;
    if (n.advertised_subnets) {
      for (const std::string& subnet : *n.advertised_subnets) {
        // Blank entries are dropped and the rest are trimmed.
        if (!base::TrimSpace(subnet).empty()) u.advertised_subnets.emplace_back(base::TrimSpace(subnet));
      }
    }
    if (id == local_id) {
      u.reach = kUiReachSelf;
    } else if (auto c = classes.find(id); c != classes.end()) {
      u.reach = c->second->classification;
      u.reach_reason = c->second->reason;
    } else {
      u.reach = "unknown";
    }
    // via keeps the relay id at each position for PlanHolds below. u.via is absent for a full-mesh
    // plan or when the relay id names no node.
    via[s.nodes.size()] = ComputeRoutingRelayID(id, state, now);
    u.via = via[s.nodes.size()].empty() ? std::nullopt : index_of(via[s.nodes.size()]);
    s.nodes.push_back(std::move(u));
  }

  // A peering needs both sides: a full-mesh node lists a relay-routed one,
  // but only the relay-routed one's plan decides whether it answers.
  for (size_t a = 0; a < records.size(); ++a) {
    for (size_t b = a + 1; b < records.size(); ++b) {
      // Each unordered pair is checked once in both directions and recorded on both sides, so peer
      // lists stay symmetric, at n(n-1)/2 checks per call.
      if (!PlanHolds(via[a], *records[b]) || !PlanHolds(via[b], *records[a])) continue;
      s.nodes[a].peers.push_back(static_cast<int>(b));
      s.nodes[b].peers.push_back(static_cast<int>(a));
    }
  }
  for (UiNode& u : s.nodes) std::sort(u.peers.begin(), u.peers.end());

  s.clients.reserve(state.clients.size());
  for (const auto& [id, c] : state.clients) {
    // The node index is absent when the attached id is not a node.
    s.clients.push_back({c.name, c.assigned_ip, index_of(c.attached_node_id)});
  }

  s.tokens.reserve(state.tokens.size());
  for (const auto& [id, t] : state.tokens) {
    // With 4 visible characters, "abcdefgh" shows "efgh" and "abcd" shows nothing.
    const size_t keep = std::min(id.size(), kUiTokenIdVisibleChars);
    // An id of four characters or fewer would be shown whole: show none of it.
    std::string tail = id.size() > kUiTokenIdVisibleChars ? id.substr(id.size() - keep) : "";
    s.tokens.push_back(
        {std::move(tail), std::string(cluster::TokenStateAt(t, now)), t.created_at, t.expires_at});
  }
  std::sort(s.tokens.begin(), s.tokens.end(), [](const UiToken& a, const UiToken& b) {
    // Tokens with equal creation times fall back to their tails, which may also tie.
    return std::tie(a.created_at, a.id_tail) < std::tie(b.created_at, b.id_tail);
  });

  if (state.IsSecureMode()) {
    s.epoch = state.security.epoch;
    s.seq = state.security.seq;
    if (state.security.committee.members) {
      for (const cluster::CommitteeMember& m : *state.security.committee.members) {
        // Members that are not nodes are skipped, so this list can be shorter than the committee.
        if (auto i = index_of(m.node_id)) s.committee.push_back(*i);
      }
    }
  }
  return s;
}

void WriteJson(base::JsonWriter& w, const UiSummary& s) {
  // Every row is this wide, however few peers a node has.
  const size_t n = s.nodes.size();
  w.BeginObject();
  w.Key("generated_at");
  w.Time(s.generated_at);
  w.Key("cluster");
  w.BeginObject();
  OptString(w, "name", s.cluster_name);
  OptString(w, "network_cidr", s.network_cidr);
  w.Key("mode");
  w.String(s.mode);
  w.Key("routing");
  w.String(s.routing);
  if (s.mode == "secure") {
    w.Key("epoch");
    w.Uint(s.epoch);
    w.Key("seq");
    w.Uint(s.seq);
    w.Key("committee");
    w.BeginArray();
    for (int i : s.committee) w.Int(i);
    w.EndArray();
  }
  w.EndObject();
  if (s.self) {
    w.Key("self");
    w.Int(*s.self);
  }
  w.Key("nodes");
  w.BeginArray();
  for (const UiNode& u : s.nodes) {
    w.BeginObject();
    w.Key("id");
    w.String(u.id);
    OptString(w, "hostname", u.hostname);
    OptString(w, "wg_address", u.wg_address);
    OptString(w, "public_endpoint", u.public_endpoint);
    OptString(w, "wg_public_key", u.wg_public_key);
    if (u.relay) {
      w.Key("relay");
      w.Bool(true);
    }
    if (!u.last_seen.IsZero()) {
      w.Key("last_seen");
      w.Time(u.last_seen);
    }
    if (!u.advertised_subnets.empty()) {
      w.Key("subnets");
      w.BeginArray();
      for (const std::string& subnet : u.advertised_subnets) w.String(subnet);
      w.EndArray();
    }
    w.Key("reach");
    w.String(u.reach);
    OptString(w, "reach_reason", u.reach_reason);
    if (u.via) {
      w.Key("via");
      w.Int(*u.via);
    }
    w.Key("peers");
    w.String(BitRow(u.peers, n));
    w.EndObject();
  }
  w.EndArray();
  w.Key("clients");
  w.BeginArray();
  for (const UiClient& c : s.clients) {
    w.BeginObject();
    OptString(w, "name", c.name);
    OptString(w, "assigned_ip", c.assigned_ip);
    if (c.node) {
      w.Key("node");
      w.Int(*c.node);
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("tokens");
  w.BeginArray();
  for (const UiToken& t : s.tokens) {
    w.BeginObject();
    w.Key("id_tail");
    w.String(t.id_tail);
    w.Key("status");
    w.String(t.status);
    w.Key("created_at");
    w.Time(t.created_at);
    if (!t.expires_at.IsZero()) {
      w.Key("expires_at");
      w.Time(t.expires_at);
    }
    w.EndObject();
  }
  w.EndArray();
  OptString(w, "wg_status_error", s.wg_status_error);
  w.EndObject();
}

}  // namespace meshkeep::daemon
