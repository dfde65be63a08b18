/*
 * Checks ComputeTopology, which turns a cluster State and a time into a report. The report holds a
 * mode of full_mesh or relay, relay candidates and a primary relay, nodes and clients sorted by
 * id, and for each node the peers planned for it with endpoint, allowed IPs and keepalive.
 * WriteJson serializes a built report, WriteTopologyJson streams the same bytes straight from the
 * State, and ComputeTopologySummary is asked here only for the mode and relay fields. Planned
 * peers are compared as one text row each.
 */
#include "daemon/topology.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "cluster/state.h"

namespace meshkeep::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const base::Time kNow = base::Time::FromUnix(1'700'000'000, 0);

// Every node is last seen at kNow, the same time the tests pass to the functions under test.
cluster::Node MakeNode(std::string address, std::string key, std::string endpoint = "", bool relay = false) {
  cluster::Node n;
  n.wg_address = std::move(address);
  n.wg_public_key = std::move(key);
  n.public_endpoint = std::move(endpoint);
  n.relay = relay;
  n.last_seen = kNow;
  return n;
}

cluster::ClientPeer MakeClient(std::string attached, std::string key, std::string ip) {
  cluster::ClientPeer c;
  c.name = "laptop";
  c.attached_node_id = std::move(attached);
  c.wg_public_key = std::move(key);
  c.assigned_ip = std::move(ip);
  return c;
}

cluster::State BaseState() {
  cluster::State s;
  s.cluster.id = "c1";
  s.cluster.name = "test";
  s.cluster.network_cidr = "10.99.0.0/24";
  return s;
}

// One readable row per planned peer: kind, id, endpoint, allowed IPs, keepalive.
std::vector<std::string> Rows(const TopologyNodePeers& np) {
  std::vector<std::string> out;
  for (const TopologyPeer& p : np.peers) {
    std::string line = p.kind + ":" + p.id + " key=" + p.wg_public_key + " ep=" + p.endpoint + " ips=";
    for (size_t i = 0; i < p.allowed_ips.size(); ++i) line += (i ? "," : "") + p.allowed_ips[i];
    line += " ka=" + std::to_string(p.persistent_keepalive_seconds);
    out.push_back(line);
  }
  return out;
}

TEST(ComputeTopologyTest, FullMeshWithoutRelays) {
  cluster::State s = BaseState();
  s.nodes["n2"] = MakeNode("10.99.0.2", "k2", "198.51.100.2:51820");
  s.nodes["n1"] = MakeNode("10.99.0.1", "k1");
  s.nodes["n1"].advertised_subnets = {{"192.168.1.0/24"}};
  s.clients["c1"] = MakeClient("n1", "kc1", "10.99.0.50");
  // c0 hangs off n9, which is not in the state, and has a padded key: it is listed among clients
  // yet appears in no node's peers.
  s.clients["c0"] = MakeClient("n9", " kc0 ", "10.99.0.51");

  const TopologyResponse r = ComputeTopology(kNow, s);
  EXPECT_EQ(r.mode, "full_mesh");
  EXPECT_THAT(r.relay_candidates, IsEmpty());
  EXPECT_EQ(r.primary_relay_id, "");
  // n2 was inserted first, yet n1 comes first: the report orders by id.
  ASSERT_EQ(r.nodes.size(), 2u);
  EXPECT_EQ(r.nodes[0].id, "n1");
  ASSERT_EQ(r.clients.size(), 2u);
  EXPECT_EQ(r.clients[0].id, "c0");
  ASSERT_EQ(r.node_peers.size(), 2u);
  // n1 lists its own client directly, with keepalive 0 and no endpoint; n2 reaches that client
  // through n1, whose row adds the client's /32 after n1's address and subnet.
  EXPECT_EQ(r.node_peers[0].node_id, "n1");
  // Clients sort before nodes ("client" < "node").
  EXPECT_THAT(Rows(r.node_peers[0]), ElementsAre("client:c1 key=kc1 ep= ips=10.99.0.50/32 ka=0",
                                                 "node:n2 key=k2 ep=198.51.100.2:51820 ips=10.99.0.2/32 ka=25"));
  // n1's client is reached through n1; the client of an unknown node nowhere.
  EXPECT_THAT(Rows(r.node_peers[1]),
              ElementsAre("node:n1 key=k1 ep= ips=10.99.0.1/32,192.168.1.0/24,10.99.0.50/32 ka=25"));

  // With no relay both relay keys are left out, and a client entry carries no endpoint or
  // keepalive key at all, as the exact substring below shows.
  base::JsonWriter w;
  WriteJson(w, r);
  const std::string json = w.Take();
  // No relay: neither key is written.
  EXPECT_EQ(json.find("relay_candidates"), std::string::npos);
  EXPECT_EQ(json.find("primary_relay_id"), std::string::npos);
  EXPECT_NE(json.find(R"({"kind":"client","id":"c1","wg_public_key":"kc1","allowed_ips":["10.99.0.50/32"]})"),
            std::string::npos);
  EXPECT_NE(json.find(R"("persistent_keepalive_seconds":25)"), std::string::npos);
}

TEST(ComputeTopologyTest, PrimaryRelayPrefersAPublicOne) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, cluster::Node>> relays;
    std::vector<std::string> want_candidates;
    std::string want_primary;
  };
  // Candidates come out sorted by id whatever the insertion order, and one with a host:port
  // endpoint is preferred. Row two's r2 has a host without a port and does not win, so the first
  // candidate, r1, does. A blank or whitespace-only key or address keeps a relay out of the
  // candidates.
  const Row rows[] = {
      {"r1 without endpoint, r2 public",
       {{"r1", MakeNode("10.99.0.11", "kr1", "", true)}, {"r2", MakeNode("10.99.0.12", "kr2", "203.0.113.2:1", true)}},
       {"r1", "r2"},
       "r2"},
      {"no public relay: the first candidate",
       {{"r2", MakeNode("10.99.0.12", "kr2", "203.0.113.2", true)}, {"r1", MakeNode("10.99.0.11", "kr1", "", true)}},
       {"r1", "r2"},
       "r1"},
      {"blank key or address is not a candidate",
       {{"r1", MakeNode("10.99.0.11", "  ", "203.0.113.1:1", true)},
        {"r2", MakeNode(" ", "kr2", "203.0.113.2:1", true)},
        {"r3", MakeNode("10.99.0.13", "kr3", " 203.0.113.3:1 ", true)}},
       {"r3"},
       "r3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cluster::State s = BaseState();
    s.nodes["n1"] = MakeNode("10.99.0.1", "k1");
    for (const auto& [id, n] : row.relays) s.nodes[id] = n;
    // The mode is relay in every row because some node has the relay flag, even where it is no
    // candidate.
    const TopologyResponse r = ComputeTopologySummary(kNow, s);
    EXPECT_EQ(r.mode, "relay");
    EXPECT_EQ(r.relay_candidates, row.want_candidates);
    EXPECT_EQ(r.primary_relay_id, row.want_primary);
  }
}

TEST(ComputeTopologyTest, RelayRoutedNodesShowTheirRoutingRelay) {
  cluster::State s = BaseState();
  s.nodes["a"] = MakeNode("10.99.0.1", "kA", "198.51.100.1:51820");
  s.nodes["b"] = MakeNode("10.99.0.2", "kB");
  s.nodes["c"] = MakeNode("10.99.0.3", "kC");
  s.nodes["r"] = MakeNode("10.99.0.9", "kR", "198.51.100.9:51820", true);
  s.clients["k1"] = MakeClient("b", "kK1", "10.99.0.20");

  const TopologyResponse r = ComputeTopology(kNow, s);
  EXPECT_EQ(r.mode, "relay");
  EXPECT_EQ(r.primary_relay_id, "r");
  // Ids sort as a, b, c, r, so index 1 is b and index 3 the relay.
  ASSERT_EQ(r.node_peers.size(), 4u);
  // b has no endpoint: a direct, c through r, its client.
  EXPECT_EQ(r.node_peers[1].node_id, "b");
  // b and c both lack an endpoint, so neither lists the other directly; each puts the other's
  // addresses, and b's client's, on the relay's row beside the relay's own /32.
  EXPECT_THAT(Rows(r.node_peers[1]),
              ElementsAre("client:k1 key=kK1 ep= ips=10.99.0.20/32 ka=0",
                          "node:a key=kA ep=198.51.100.1:51820 ips=10.99.0.1/32 ka=25",
                          "node:r key=kR ep=198.51.100.9:51820 ips=10.99.0.3/32,10.99.0.9/32 ka=25"));
  // a has an endpoint: full mesh, r an ordinary peer, b's client through b.
  EXPECT_THAT(Rows(r.node_peers[0]),
              ElementsAre("node:b key=kB ep= ips=10.99.0.2/32,10.99.0.20/32 ka=25",
                          "node:c key=kC ep= ips=10.99.0.3/32 ka=25",
                          "node:r key=kR ep=198.51.100.9:51820 ips=10.99.0.9/32 ka=25"));
  // c reaches b, and so b's client, through the relay.
  EXPECT_THAT(
      Rows(r.node_peers[2]),
      ElementsAre("node:a key=kA ep=198.51.100.1:51820 ips=10.99.0.1/32 ka=25",
                  "node:r key=kR ep=198.51.100.9:51820 ips=10.99.0.2/32,10.99.0.20/32,10.99.0.9/32 ka=25"));
  // The relay itself is in full mesh and sends the client's traffic to b.
  EXPECT_THAT(Rows(r.node_peers[3]), ElementsAre("node:a key=kA ep=198.51.100.1:51820 ips=10.99.0.1/32 ka=25",
                                                 "node:b key=kB ep= ips=10.99.0.2/32,10.99.0.20/32 ka=25",
                                                 "node:c key=kC ep= ips=10.99.0.3/32 ka=25"));
}

TEST(ComputeTopologyTest, UnknownKindAndStreamedJsonMatchesTheWholeReport) {
  cluster::State s = BaseState();
  s.nodes["n1"] = MakeNode("10.99.0.1", "k1");
  s.nodes["n2"] = MakeNode("10.99.0.2", " k2 ");  // trimmed for ownership, planned as stored
  s.clients["c1"] = MakeClient("n1", "kc1", "10.99.0.50");
  // n2's padded key stays as stored in its row, but the row gets kind unknown and an empty id.
  const TopologyResponse r = ComputeTopology(kNow, s);
  EXPECT_THAT(Rows(r.node_peers[0]), ElementsAre("client:c1 key=kc1 ep= ips=10.99.0.50/32 ka=0",
                                                 "unknown: key= k2  ep= ips=10.99.0.2/32 ka=25"));

  base::JsonWriter whole, streamed;
  WriteJson(whole, r);
  // Streaming from the State must give byte for byte what building the report and writing it
  // gives.
  WriteTopologyJson(streamed, kNow, s);
  EXPECT_EQ(streamed.str(), whole.str());
  EXPECT_TRUE(whole.str().starts_with(
      R"({"generated_at":"2023-11-14T22:13:20Z","cluster":{"id":"c1","name":"test","network_cidr":"10.99.0.0/24"},)"
      R"("mode":"full_mesh","nodes":[{"id":"n1","wg_address":"10.99.0.1","wg_public_key":"k1"},)"))
      << whole.str();
}

TEST(ComputeTopologyTest, EmptyStateHasEmptyArrays) {
  base::JsonWriter w;
  // An empty State still writes every array, while the cluster object is empty and no relay key
  // appears.
  WriteTopologyJson(w, kNow, cluster::State{});
  EXPECT_EQ(w.str(),
            R"({"generated_at":"2023-11-14T22:13:20Z","cluster":{},"mode":"full_mesh","nodes":[],"clients":[],)"
            R"("node_peers":[]})");
}

}  // namespace
}  // namespace meshkeep::daemon
