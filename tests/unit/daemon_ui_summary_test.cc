/*
 * Checks BuildUiSummary, which condenses a State for the page into nodes in id order. Peers,
 * routing relay, clients and committee members all refer to nodes by index into that list, and
 * token statuses and the security head come with them. The first test derives its expectations
 * from the nodes' own plans, BuildPeersForLocalNode and ComputeRoutingRelayID, so the summary is
 * held to what each node configures. WriteJson packs each peer list as a hex bit row, escapes
 * markup characters and leaves token ids out, and a size test bounds a 300-node summary.
 */
#include "daemon/ui_summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/time.h"
#include "cluster/state.h"
#include "daemon/plan.h"

namespace meshkeep::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const base::Time kNow = base::Time::FromUnix(1'700'000'000, 0);

cluster::Node MakeNode(std::string host, std::string address, std::string key, std::string endpoint = "",
                       bool relay = false) {
  cluster::Node n;
  n.hostname = std::move(host);
  n.wg_address = std::move(address);
  n.wg_public_key = std::move(key);
  n.public_endpoint = std::move(endpoint);
  n.relay = relay;
  n.last_seen = kNow;
  return n;
}

cluster::State BaseState() {
  cluster::State s;
  s.cluster.id = "c1";
  s.cluster.name = "test";
  s.cluster.network_cidr = "10.99.0.0/24";
  return s;
}

// Whether a's own plan lists b's key.
bool PlanLists(const cluster::State& s, const std::string& a, const std::string& b) {
  const std::string& key = s.nodes.at(b).wg_public_key;
  // A node with no key yet counts as listed by nobody, so it gets no peering.
  if (key.empty()) return false;
  for (const wg::PeerConfig& p : BuildPeersForLocalNode(a, s, kNow)) {
    if (p.public_key == key) return true;
  }
  return false;
}

// The summary's peerings and routing relays must be exactly what the nodes'
// own plans make: a peering where each plan lists the other.
TEST(UiSummaryTest, PeeringsAndRelayPathsFollowEveryNodesPlan) {
  struct Row {
    const char* name;
    cluster::State state;
  };
  cluster::State mixed = BaseState();
  mixed.nodes["a"] = MakeNode("a", "10.99.0.1", "kA", "198.51.100.1:51820");
  mixed.nodes["b"] = MakeNode("b", "10.99.0.2", "kB");
  mixed.nodes["c"] = MakeNode("c", "10.99.0.3", "kC", "   ");
  mixed.nodes["d"] = MakeNode("d", "10.99.0.4", "");  // no key yet: nobody's peer
  mixed.nodes["r1"] = MakeNode("r1", "10.99.0.9", "kR1", "198.51.100.9:51820", true);
  mixed.nodes["r0"] = MakeNode("r0", "10.99.0.8", "kR0", "", true);
  mixed.nodes["r0"].last_seen = base::Time();  // stale: r1 is preferred anyway
  cluster::State no_relays = BaseState();
  no_relays.nodes["a"] = MakeNode("a", "10.99.0.1", "kA");
  no_relays.nodes["b"] = MakeNode("b", "10.99.0.2", "kB");
  no_relays.nodes["c"] = MakeNode("c", "10.99.0.3", "kC", "198.51.100.3:1");
  cluster::State only_hidden_relay = BaseState();
  only_hidden_relay.nodes["a"] = MakeNode("a", "10.99.0.1", "kA");
  only_hidden_relay.nodes["b"] = MakeNode("b", "10.99.0.2", "kB");
  only_hidden_relay.nodes["r"] = MakeNode("r", "10.99.0.9", "kR", "", true);
  const Row rows[] = {{"relays, public and hidden nodes", mixed},
                      {"full mesh", no_relays},
                      {"a relay without endpoint", only_hidden_relay}};

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const cluster::State& s = row.state;
    const UiSummary sum = BuildUiSummary(kNow, s, "a", ReachabilityResponse{});
    std::vector<std::string> ids;
    // Map iteration yields the ids in the order the summary's indices refer to.
    for (const auto& [id, n] : s.nodes) ids.push_back(id);
    ASSERT_EQ(sum.nodes.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(ids[i]);
      std::vector<int> want;
      for (size_t j = 0; j < ids.size(); ++j) {
        // Only mutual listing makes a peering, and j ascends, so want follows the summary's sorted
        // index order.
        if (i != j && PlanLists(s, ids[i], ids[j]) && PlanLists(s, ids[j], ids[i])) want.push_back(int(j));
      }
      EXPECT_EQ(sum.nodes[i].peers, want);
      const std::string relay = ComputeRoutingRelayID(ids[i], s, kNow);
      // via is an index into nodes or empty; no relay compares as "" against
      // ComputeRoutingRelayID.
      EXPECT_EQ(sum.nodes[i].via ? ids[size_t(*sum.nodes[i].via)] : "", relay);
    }
  }

  const UiSummary sum = BuildUiSummary(kNow, mixed, "a", ReachabilityResponse{});
  EXPECT_EQ(sum.routing, "relay");
  // Hidden b and c reach each other only through r1: no peering between them.
  EXPECT_THAT(sum.nodes[1].peers, ElementsAre(0, 4, 5));  // b: a, r0, r1
  base::JsonWriter w;
  // Peer bits fill each byte from its most significant bit: indices 0, 4 and 5 give 0x80 + 0x08 +
  // 0x04 = 0x8c, one byte for six nodes.
  WriteJson(w, sum);
  // Nodes by id: a b c d r0 r1. b's row: a=bit 0, r0=bit 4, r1=bit 5 -> "8c".
  EXPECT_THAT(w.Take(),
              HasSubstr(R"("hostname":"b","wg_address":"10.99.0.2","wg_public_key":"kB",)"
                        R"("last_seen":"2023-11-14T22:13:20Z","reach":"unknown","via":5,"peers":"8c"})"));
}

TEST(UiSummaryTest, NamesReachabilityClientsTokensAndSecureHead) {
  cluster::State s = BaseState();
  s.nodes["n1"] = MakeNode("<img src=x onerror=alert(1)>", "10.99.0.1", "k1", "198.51.100.1:1");
  s.nodes["n2"] = MakeNode("two", "10.99.0.2", "k2", "198.51.100.2:1");
  s.nodes["n3"] = MakeNode("three", "10.99.0.3", "k3", "198.51.100.3:1");
  // The padded subnet comes back trimmed and the empty one dropped.
  s.nodes["n2"].advertised_subnets = {{" 192.168.5.0/24 ", ""}};
  s.clients["c1"].name = "laptop";
  s.clients["c1"].assigned_ip = "10.99.0.50";
  s.clients["c1"].attached_node_id = "n3";
  s.clients["c2"].name = "orphan";
  // c2 points at a node not in the state, so its node index is empty and its JSON object holds
  // only the name.
  s.clients["c2"].attached_node_id = "gone";
  struct TokenRow {
    std::string id;
    base::Time used, revoked, expires;
    std::string want;
  };
  // Each row sets a single time, so the status follows from that field alone; a zero expires_at
  // means no expiry, and one second in the past is already expired. The three-character id has no
  // tail.
  const TokenRow tokens[] = {
      {"0123456789abcdef0123456789abc001", {}, {}, {}, "active"},
      {"0123456789abcdef0123456789abc002", kNow, {}, {}, "used"},
      {"0123456789abcdef0123456789abc003", {}, kNow, {}, "revoked"},
      {"0123456789abcdef0123456789abc004", {}, {}, base::Time::FromUnix(kNow.Unix() - 1, 0), "expired"},
      {"abc", {}, {}, {}, "active"},
  };
  int64_t created = 1;
  for (const TokenRow& t : tokens) {
    cluster::JoinToken& jt = s.tokens[t.id];
    jt.id = t.id;
    jt.created_at = base::Time::FromUnix(kNow.Unix() - 1000 + created++, 0);
    jt.used_at = t.used;
    jt.revoked_at = t.revoked;
    jt.expires_at = t.expires;
  }
  s.security.mode = "secure";
  s.security.epoch = 3;
  s.security.seq = 17;
  // Committee order is kept as given, n3 before n1, and the member that is no node drops out,
  // giving indices 2 and 0.
  s.security.committee.members = {{{"n3", "p3"}, {"n1", "p1"}, {"ghost", "pg"}}};

  ReachabilityResponse reach;
  PeerReachability two;
  two.node_id = "n2";
  // The first entry of klass becomes reach and the second reach_reason.
  two.klass = {"suspect", "state_error_recent"};
  reach.peers.push_back(two);
  const UiSummary sum = BuildUiSummary(kNow, s, "n1", reach);

  // n1 is self at index 0; n3, with no reachability entry, is unknown.
  EXPECT_EQ(sum.self, 0);
  EXPECT_EQ(sum.nodes[0].reach, "self");
  EXPECT_EQ(sum.nodes[1].reach, "suspect");
  EXPECT_EQ(sum.nodes[1].reach_reason, "state_error_recent");
  EXPECT_EQ(sum.nodes[2].reach, "unknown");
  EXPECT_THAT(sum.nodes[1].advertised_subnets, ElementsAre("192.168.5.0/24"));
  ASSERT_EQ(sum.clients.size(), 2u);
  EXPECT_EQ(sum.clients[0].node, 2);
  EXPECT_EQ(sum.clients[1].node, std::nullopt);
  ASSERT_EQ(sum.tokens.size(), std::size(tokens));
  for (size_t i = 0; i < std::size(tokens); ++i) {
    SCOPED_TRACE(tokens[i].id);
    EXPECT_EQ(sum.tokens[i].status, tokens[i].want);
    EXPECT_EQ(sum.tokens[i].id_tail,
              tokens[i].id.size() > 4 ? tokens[i].id.substr(tokens[i].id.size() - 4) : "");
  }
  EXPECT_EQ(sum.mode, "secure");
  EXPECT_EQ(sum.epoch, 3u);
  EXPECT_EQ(sum.seq, 17u);
  EXPECT_THAT(sum.committee, ElementsAre(2, 0));

  base::JsonWriter w;
  WriteJson(w, sum);
  const std::string json = w.Take();
  // No token id may appear, not even the three-character one as a quoted string.
  for (const TokenRow& t : tokens) EXPECT_THAT(json, Not(HasSubstr(t.id)));
  EXPECT_THAT(json, Not(HasSubstr("abc\"")));
  EXPECT_THAT(json, HasSubstr(R"("hostname":"\u003cimg src=x onerror=alert(1)\u003e")"));
  // No node is a relay, so routing is full_mesh beside the secure mode.
  EXPECT_THAT(json,
              HasSubstr(R"("mode":"secure","routing":"full_mesh","epoch":3,"seq":17,"committee":[2,0]})"));
  EXPECT_THAT(json, HasSubstr(R"({"name":"orphan"})"));
}

// The page fetches the summary every few seconds: at 300 nodes it must stay
// far below the megabytes of the topology report.
TEST(UiSummaryTest, ThreeHundredNodesFitInTwoHundredKilobytes) {
  cluster::State s = BaseState();
  s.cluster.network_cidr = "10.64.0.0/16";
  for (int i = 0; i < 300; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", 0x5eed0000 + i);
    const std::string addr = "10.64." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
    // A tenth are relays with endpoints, half of the rest have no endpoint.
    const bool relay = i % 10 == 0;
    // Thirty nodes, every tenth, are relays with endpoints, and so are all odd-numbered nodes.
    const std::string endpoint = relay || i % 2 ? "198.51.100." + std::to_string(i % 250) + ":51820" : "";
    cluster::Node n = MakeNode("node-" + std::to_string(i) + ".dc1.example.net", addr,
                               std::string(43, 'A' + char(i % 26)) + "=", endpoint, relay);
    n.advertised_subnets = {{"172.16." + std::to_string(i % 250) + ".0/24"}};
    s.nodes[id] = n;
    cluster::ClientPeer c;
    c.name = "laptop-" + std::to_string(i);
    c.assigned_ip = "10.64.2." + std::to_string(i % 250);
    c.attached_node_id = id;
    // Every node gets one client, filed under the node id with a "c" suffix.
    s.clients[std::string(id) + "c"] = c;
  }
  for (int i = 0; i < 20; ++i) {
    cluster::JoinToken t;
    t.id = std::string(28, 'f') + std::to_string(1000 + i);
    t.created_at = kNow;
    // An hour is 3600 s times 1e9 ns.
    t.expires_at = kNow.AddNanos(3600'000'000'000);
    s.tokens[t.id] = t;
  }
  base::JsonWriter w;
  WriteJson(w, BuildUiSummary(kNow, s, s.nodes.begin()->first, ReachabilityResponse{}));
  // 200 KiB is 204,800 bytes.
  EXPECT_LT(w.str().size(), 200u * 1024);
}

}  // namespace
}  // namespace meshkeep::daemon
