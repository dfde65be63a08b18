/*
 * Checks how the WireGuard peer list and routes are planned for one local node from cluster state.
 * BuildPeersForLocalNode yields a full mesh, the same as BuildFullMeshPeers, unless the local node
 * has no usable endpoint and ComputeRoutingRelayID names a relay. In that case nodes without
 * endpoints and their clients are reached through that relay's allowed IPs.
 * BuildAdvertisedSubnetRoutesForLocalNode lists routes for other nodes' subnets outside the
 * overlay. States are built with MakeNode and MakeClient, and plans are compared as one rendered
 * row per peer. Warnings are checked by capturing stderr around the call that logs them.
 */
#include "daemon/plan.h"
#include "config/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/netaddr.h"
#include "base/time.h"
#include "cluster/state.h"

namespace meshkeep::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A fixed "now" keeps every health window deterministic; a negative argument to SecondsAgo gives a
// time in the future.
const base::Time kNow = base::Time::FromUnix(1'700'000'000, 0);
base::Time SecondsAgo(int64_t s) {
  return kNow.AddNanos(-s * base::kSecond);
}

// The defaults make a plain node: no endpoint, no subnet list at all, not a relay, and a zero
// last_seen, which never counts as healthy.
cluster::Node MakeNode(std::string address, std::string key, std::string endpoint = "",
                       cluster::StringList subnets = std::nullopt, bool relay = false,
                       base::Time last_seen = base::Time()) {
  cluster::Node n;
  n.wg_address = std::move(address);
  n.wg_public_key = std::move(key);
  n.public_endpoint = std::move(endpoint);
  n.advertised_subnets = std::move(subnets);
  n.relay = relay;
  n.last_seen = last_seen;
  return n;
}

cluster::ClientPeer MakeClient(std::string attached, std::string key, std::string ip,
                               cluster::StringList allowed = std::nullopt) {
  cluster::ClientPeer c;
  c.attached_node_id = std::move(attached);
  c.wg_public_key = std::move(key);
  c.assigned_ip = std::move(ip);
  c.allowed_ips = std::move(allowed);
  return c;
}

// One line per peer, so a whole plan compares as a list of readable rows.
std::vector<std::string> Render(const std::vector<wg::PeerConfig>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) {
    std::string line = p.public_key + " ep=" + p.endpoint + " ips=";
    // Allowed IPs are joined with bare commas, so untrimmed or empty entries show up as spaces or
    // as ",," in the row.
    for (size_t i = 0; i < p.allowed_ips.size(); ++i) line += (i ? "," : "") + p.allowed_ips[i];
    line += " ka=" + std::to_string(p.persistent_keepalive_seconds);
    out.push_back(line);
  }
  return out;
}

cluster::State BaseState() {
  cluster::State s;
  s.cluster.id = "c1";
  s.cluster.network_cidr = "10.99.0.0/24";
  return s;
}

// The cluster of the relay examples: A has a public endpoint, B and C have
// none, R is a relay with an endpoint and subnets of its own.
cluster::State RelayCluster() {
  cluster::State s = BaseState();
  s.nodes["a"] = MakeNode("10.99.0.1", "pubA", "198.51.100.1:51820", {{"192.168.10.0/24"}});
  s.nodes["b"] = MakeNode("10.99.0.2", "pubB");
  // C's list mixes padding and an empty entry. Full-mesh rows show it verbatim, while the
  // relay-routed rows show it trimmed and filtered.
  s.nodes["c"] = MakeNode("10.99.0.3", "pubC", "", {{" 172.16.3.0/24 ", "", "10.3.0.0/16"}});
  // Last seen 5 s before kNow, so R is healthy; its blank subnet entry should likewise disappear
  // only in relay-routed rows.
  s.nodes["r"] =
      MakeNode("10.99.0.9", "pubR", "198.51.100.9:51820", {{"10.9.0.0/16", "  "}}, true, SecondsAgo(5));
  s.clients["k1"] = MakeClient("b", "pubK1", "10.99.0.20");
  s.clients["k2"] = MakeClient("a", "pubK2", "10.99.0.21");
  return s;
}

TEST(PlanTest, FullMeshWithoutRelays) {
  cluster::State s = BaseState();
  s.nodes["a"] = MakeNode("10.99.0.1", "pubA");
  // Subnets are passed on exactly as stored: untrimmed, unfiltered, repeated.
  s.nodes["b"] =
      MakeNode("10.99.0.2", "pubB", "198.51.100.2:51820", {{" 192.168.1.0/24", "", "192.168.1.0/24"}});
  s.nodes["c"] = MakeNode("10.99.0.3", "pubC");
  s.nodes["nokey"] = MakeNode("10.99.0.4", "");
  s.nodes["noaddr"] = MakeNode("", "pubX");
  // A relay flag on an unusable node does not make a relay node.
  s.nodes["halfrelay"] = MakeNode("10.99.0.5", "", "198.51.100.5:51820", std::nullopt, true, SecondsAgo(1));
  s.clients["k1"] = MakeClient("a", "pubK1", "10.99.0.20");
  s.clients["k2"] = MakeClient("a", "pubK2", "10.99.0.21", {{"10.99.0.21/32", "192.168.77.0/24"}});
  s.clients["k3"] = MakeClient("a", "pubK3", "10.99.0.22", std::vector<std::string>{});
  s.clients["k4"] = MakeClient("b", "pubK4", "10.99.0.23");  // attached elsewhere
  s.clients["k5"] = MakeClient("a", "pubK5", "");            // no address
  s.clients["k6"] = MakeClient("a", "", "10.99.0.25");       // no key

  // Peer order is nodes first, then clients, each in id order. nokey, noaddr and halfrelay are
  // left out for lacking a key or an address; k5 and k6 are left out the same way. k4 is attached
  // to b, so it shows up as a /32 in b's row. k3's empty allowed list falls back to its assigned
  // /32, and k2's list is taken as given.
  const std::vector<std::string> want = {
      "pubB ep=198.51.100.2:51820 ips=10.99.0.2/32, 192.168.1.0/24,,192.168.1.0/24,10.99.0.23/32 ka=25",
      "pubC ep= ips=10.99.0.3/32 ka=25",
      "pubK1 ep= ips=10.99.0.20/32 ka=0",
      "pubK2 ep= ips=10.99.0.21/32,192.168.77.0/24 ka=0",
      "pubK3 ep= ips=10.99.0.22/32 ka=0",
  };
  // No usable relay exists and a has no endpoint, yet the result is still the full mesh, identical
  // to BuildFullMeshPeers.
  EXPECT_EQ(Render(BuildPeersForLocalNode("a", s, kNow)), want);
  EXPECT_EQ(Render(BuildFullMeshPeers("a", s)), want);

  // Seen from c, a carries its clients' addresses; a prefix outside the
  // overlay is never pulled into the tunnel on a client record's word.
  ::testing::internal::CaptureStderr();
  const auto from_c = Render(BuildPeersForLocalNode("c", s, kNow));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(from_c.empty());
  EXPECT_EQ(from_c[0], "pubA ep= ips=10.99.0.1/32,10.99.0.20/32,10.99.0.21/32,10.99.0.22/32 ka=25");
  EXPECT_THAT(
      log, HasSubstr("client k2 allowed ip \"192.168.77.0/24\" is not inside the overlay network, ignoring"));
}

TEST(PlanTest, RelayRoutedAndFullMeshShapes) {
  struct Case {
    std::string name;
    std::string local;
    cluster::State state;
    std::vector<std::string> want;
  };
  cluster::State two_relays = RelayCluster();
  two_relays.nodes["q"] =
      MakeNode("10.99.0.8", "pubQ", "198.51.100.8:51820", {{"10.8.0.0/16"}}, true, SecondsAgo(5));
  cluster::State blank_endpoint = RelayCluster();
  blank_endpoint.nodes["b"].public_endpoint = " \t";
  cluster::State relay_without_key = RelayCluster();
  relay_without_key.nodes["r"].wg_public_key = "";
  cluster::State relay_without_endpoint = RelayCluster();
  relay_without_endpoint.nodes["r"].public_endpoint = "";

  std::vector<Case> cases = {
      {"B routes C through R; R's allowed IPs sorted",
       "b",
       RelayCluster(),
       {
           "pubA ep=198.51.100.1:51820 ips=10.99.0.1/32,192.168.10.0/24,10.99.0.21/32 ka=25",
           "pubR ep=198.51.100.9:51820 ips=10.3.0.0/16,10.9.0.0/16,10.99.0.3/32,10.99.0.9/32,172.16.3.0/24 "
           "ka=25",
           "pubK1 ep= ips=10.99.0.20/32 ka=0",
       }},
      {"A has an endpoint: full mesh, B and C without endpoint",
       "a",
       RelayCluster(),
       {
           "pubB ep= ips=10.99.0.2/32,10.99.0.20/32 ka=25",
           "pubC ep= ips=10.99.0.3/32, 172.16.3.0/24 ,,10.3.0.0/16 ka=25",
           "pubR ep=198.51.100.9:51820 ips=10.99.0.9/32,10.9.0.0/16,   ka=25",
           "pubK2 ep= ips=10.99.0.21/32 ka=0",
       }},
      {"R is a relay: full mesh",
       "r",
       RelayCluster(),
       {
           "pubA ep=198.51.100.1:51820 ips=10.99.0.1/32,192.168.10.0/24,10.99.0.21/32 ka=25",
           "pubB ep= ips=10.99.0.2/32,10.99.0.20/32 ka=25",
           "pubC ep= ips=10.99.0.3/32, 172.16.3.0/24 ,,10.3.0.0/16 ka=25",
       }},
      {"two relays: Q is the routing relay (smallest id), R keeps only its own",
       "b",
       two_relays,
       {
           "pubA ep=198.51.100.1:51820 ips=10.99.0.1/32,192.168.10.0/24,10.99.0.21/32 ka=25",
           "pubQ ep=198.51.100.8:51820 ips=10.3.0.0/16,10.8.0.0/16,10.99.0.3/32,10.99.0.8/32,172.16.3.0/24 "
           "ka=25",
           "pubR ep=198.51.100.9:51820 ips=10.9.0.0/16,10.99.0.9/32 ka=25",
           "pubK1 ep= ips=10.99.0.20/32 ka=0",
       }},
      {"an endpoint of blanks counts as none",
       "b",
       blank_endpoint,
       {
           "pubA ep=198.51.100.1:51820 ips=10.99.0.1/32,192.168.10.0/24,10.99.0.21/32 ka=25",
           "pubR ep=198.51.100.9:51820 ips=10.3.0.0/16,10.9.0.0/16,10.99.0.3/32,10.99.0.9/32,172.16.3.0/24 "
           "ka=25",
           "pubK1 ep= ips=10.99.0.20/32 ka=0",
       }},
      {"a relay without key is no relay: full mesh",
       "b",
       relay_without_key,
       {
           "pubA ep=198.51.100.1:51820 ips=10.99.0.1/32,192.168.10.0/24,10.99.0.21/32 ka=25",
           "pubC ep= ips=10.99.0.3/32, 172.16.3.0/24 ,,10.3.0.0/16 ka=25",
           "pubK1 ep= ips=10.99.0.20/32 ka=0",
       }},
      {"a relay without endpoint still routes",
       "b",
       relay_without_endpoint,
       {
           "pubA ep=198.51.100.1:51820 ips=10.99.0.1/32,192.168.10.0/24,10.99.0.21/32 ka=25",
           "pubR ep= ips=10.3.0.0/16,10.9.0.0/16,10.99.0.3/32,10.99.0.9/32,172.16.3.0/24 ka=25",
           "pubK1 ep= ips=10.99.0.20/32 ka=0",
       }},
  };
  cluster::State client_of_c = RelayCluster();
  client_of_c.clients["k3"] = MakeClient("c", "pubK3", "10.99.0.30");
  // k3 is attached to C, so its /32 goes into R's sorted list next to C's address and is not given
  // a peer row.
  cases.push_back({"a client of C is reached through R, like C",
                   "b",
                   client_of_c,
                   {
                       "pubA ep=198.51.100.1:51820 ips=10.99.0.1/32,192.168.10.0/24,10.99.0.21/32 ka=25",
                       "pubR ep=198.51.100.9:51820 ips=10.3.0.0/16,10.9.0.0/16,10.99.0.3/32,10.99.0.30/32,"
                       "10.99.0.9/32,172.16.3.0/24 ka=25",
                       "pubK1 ep= ips=10.99.0.20/32 ka=0",
                   }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render(BuildPeersForLocalNode(c.local, c.state, kNow)), c.want);
  }
}

TEST(PlanTest, DuplicateSubnetsCollapseInTheRelaysAllowedIPs) {
  cluster::State s = RelayCluster();
  s.nodes["c"].advertised_subnets = {{"10.9.0.0/16", "10.9.0.0/16"}};  // same as R's own
  auto peers = BuildPeersForLocalNode("b", s, kNow);
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_THAT(peers[1].allowed_ips, ElementsAre("10.9.0.0/16", "10.99.0.3/32", "10.99.0.9/32"));
}

TEST(PlanTest, InvalidEndpointsAreLoggedAndLeftOut) {
  cluster::State s = BaseState();
  s.nodes["a"] = MakeNode("10.99.0.1", "pubA");
  s.nodes["b"] = MakeNode("10.99.0.2", "pubB", "203.0.113.7");
  s.nodes["c"] = MakeNode("10.99.0.3", "pubC", " 203.0.113.8:51820");  // untrimmed text is what splits
  ::testing::internal::CaptureStderr();
  auto peers = BuildPeersForLocalNode("a", s, kNow);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // b's endpoint has no port, so it is logged and sent as empty. c's padded endpoint still splits
  // into a host and a port, so it is passed on exactly as written, leading space included.
  EXPECT_EQ(Render(peers), (std::vector<std::string>{
                               "pubB ep= ips=10.99.0.2/32 ka=25",
                               "pubC ep= 203.0.113.8:51820 ips=10.99.0.3/32 ka=25",
                           }));
  EXPECT_THAT(log,
              HasSubstr("invalid public_endpoint \"203.0.113.7\" for node b, ignoring: address 203.0.113.7: "
                        "missing port in address\n"));

  // A relay's bad endpoint is named as a relay's in the relay-routed plan.
  cluster::State r = RelayCluster();
  r.nodes["r"].public_endpoint = "[2001:db8::1";
  ::testing::internal::CaptureStderr();
  peers = BuildPeersForLocalNode("b", r, kNow);
  const std::string relay_log = ::testing::internal::GetCapturedStderr();
  // R keeps its place in the plan, but its unparsable endpoint is left empty.
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[1].public_key, "pubR");
  EXPECT_EQ(peers[1].endpoint, "");
  EXPECT_THAT(relay_log, HasSubstr("invalid public_endpoint \"[2001:db8::1\" for relay node r, ignoring: "));
}

TEST(PlanTest, AdvertisedSubnetRoutes) {
  struct Case {
    std::string name;
    std::string network;
    std::vector<std::string> subnets;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"inside the overlay: no route", "10.99.0.0/16", {"10.99.5.0/24"}, {}},
      {"the overlay itself: no route", "10.99.0.0/16", {"10.99.0.0/16"}, {}},
      {"containing the overlay: route", "10.99.0.0/16", {"10.0.0.0/8"}, {"10.0.0.0/8"}},
      {"outside: route", "10.99.0.0/16", {"192.168.50.0/24"}, {"192.168.50.0/24"}},
      {"trimmed, canonical, once, empty skipped",
       "10.99.0.0/16",
       {" 192.168.50.7/24 ", "", "  ", "192.168.50.0/24", "172.16.0.0/12"},
       {"192.168.50.0/24", "172.16.0.0/12"}},
      {"unparsable skipped", "10.99.0.0/16", {"banana", "10.1.0.0/33", "10.1.0.0/16"}, {"10.1.0.0/16"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cluster::State s = BaseState();
    s.cluster.network_cidr = c.network;
    s.nodes["a"] = MakeNode("10.99.0.1", "pubA", "", {{"10.50.0.0/16"}});  // the local node's own: no route
    s.nodes["b"] = MakeNode("10.99.0.2", "pubB", "", c.subnets);
    auto net = base::ParseCIDR(c.network);
    ASSERT_TRUE(net.has_value());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(BuildAdvertisedSubnetRoutesForLocalNode("a", net->network, s), c.want);
    ::testing::internal::GetCapturedStderr();
  }
}

TEST(PlanTest, SubnetRoutesComeFromEveryOtherNodeAndNeedANetwork) {
  cluster::State s = BaseState();
  s.nodes["a"] = MakeNode("10.99.0.1", "pubA");
  s.nodes["b"] = MakeNode("", "", "", {{"192.168.2.0/24", "192.168.1.0/24"}});  // unusable still counts
  s.nodes["c"] = MakeNode("10.99.0.3", "pubC", "", {{"192.168.1.0/24", "192.168.3.0/24"}});
  auto net = base::ParseCIDR("10.99.0.0/24");
  EXPECT_THAT(BuildAdvertisedSubnetRoutesForLocalNode("a", net->network, s),
              ElementsAre("192.168.2.0/24", "192.168.1.0/24", "192.168.3.0/24"));
  // Without an overlay network, no routes are produced at all.
  EXPECT_THAT(BuildAdvertisedSubnetRoutesForLocalNode("a", std::nullopt, s), IsEmpty());

  s.nodes["c"].advertised_subnets = {{"not-a-cidr"}};
  ::testing::internal::CaptureStderr();
  BuildAdvertisedSubnetRoutesForLocalNode("a", net->network, s);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("invalid advertised subnet \"not-a-cidr\" for node c, ignoring: "));
}

TEST(RelayTest, ComputeRoutingRelayID) {
  struct Relay {
    std::string id;
    std::string endpoint;
    base::Time last_seen;
    bool relay = true;
  };
  struct Case {
    std::string name;
    std::vector<Relay> relays;
    std::string want;
  };
  const base::Time zero;
  // Choice order, as these cases show: first a relay that is both reachable (its trimmed endpoint
  // is a valid host:port) and healthy. Failing that, a reachable one; then a healthy one; then the
  // first by id. Healthy means seen within 120 s inclusive, or in the future, and never with a
  // zero last_seen. Within each tier, the smallest id wins.
  const std::vector<Case> cases = {
      {"both seen 30 s ago: r1",
       {{"r1", "198.51.100.1:51820", SecondsAgo(30)}, {"r2", "198.51.100.2:51820", SecondsAgo(30)}},
       "r1"},
      {"r1 seen 121 s ago: r2",
       {{"r1", "198.51.100.1:51820", SecondsAgo(121)}, {"r2", "198.51.100.2:51820", SecondsAgo(30)}},
       "r2"},
      {"r1 seen exactly 120 s ago: still r1",
       {{"r1", "198.51.100.1:51820", SecondsAgo(120)}, {"r2", "198.51.100.2:51820", SecondsAgo(1)}},
       "r1"},
      {"both long ago: r1",
       {{"r1", "198.51.100.1:51820", SecondsAgo(9000)}, {"r2", "198.51.100.2:51820", SecondsAgo(8000)}},
       "r1"},
      {"zero last_seen is never healthy",
       {{"r1", "198.51.100.1:51820", zero}, {"r2", "198.51.100.2:51820", SecondsAgo(60)}},
       "r2"},
      {"healthy without endpoint loses to unhealthy with one",
       {{"r1", "", SecondsAgo(1)}, {"r2", "198.51.100.2:51820", SecondsAgo(9000)}},
       "r2"},
      {"trimmed endpoint counts as reachable",
       {{"r1", "203.0.113.9", SecondsAgo(1)}, {"r2", " 203.0.113.9:51820 ", SecondsAgo(9000)}},
       "r2"},
      {"none reachable: first healthy", {{"r1", "", SecondsAgo(500)}, {"r2", "bad", SecondsAgo(10)}}, "r2"},
      {"none reachable, none healthy: first", {{"r1", "", zero}, {"r2", "bad", zero}}, "r1"},
      {"future last_seen counts as healthy",
       {{"r1", "198.51.100.1:51820", SecondsAgo(9000)}, {"r2", "198.51.100.2:51820", SecondsAgo(-60)}},
       "r2"},
      {"not flagged relay: no candidate", {{"r1", "198.51.100.1:51820", SecondsAgo(1), false}}, ""},
      {"no relays", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cluster::State s = BaseState();
    s.nodes["local"] = MakeNode("10.99.0.1", "pubL");
    int i = 10;
    for (const Relay& r : c.relays) {
      s.nodes[r.id] = MakeNode("10.99.0." + std::to_string(i++), "pub" + r.id, r.endpoint, std::nullopt,
                               r.relay, r.last_seen);
    }
    EXPECT_EQ(ComputeRoutingRelayID("local", s, kNow), c.want);
  }
}

TEST(RelayTest, NodesThatNeedNoRoutingRelay) {
  cluster::State s = BaseState();
  s.nodes["r1"] = MakeNode("10.99.0.10", "pubR1", "198.51.100.1:51820", std::nullopt, true, SecondsAgo(1));
  s.nodes["plain"] = MakeNode("10.99.0.2", "pubP");
  s.nodes["withendpoint"] = MakeNode("10.99.0.3", "pubE", "198.51.100.3:51820");
  s.nodes["blank"] = MakeNode("10.99.0.4", "pubB", "   ");
  // A node whose endpoint is only spaces counts as having none, so it needs a relay just like one
  // with no endpoint. A node with a real endpoint, an unknown id, or an empty id gets "".
  EXPECT_EQ(ComputeRoutingRelayID("plain", s, kNow), "r1");
  EXPECT_EQ(ComputeRoutingRelayID("blank", s, kNow), "r1");
  EXPECT_EQ(ComputeRoutingRelayID("r1", s, kNow), "") << "a relay routes for itself";
  EXPECT_EQ(ComputeRoutingRelayID("withendpoint", s, kNow), "");
  EXPECT_EQ(ComputeRoutingRelayID("missing", s, kNow), "");
  EXPECT_EQ(ComputeRoutingRelayID("", s, kNow), "");
}

TEST(RelayTest, HealthAndHostPort) {
  EXPECT_FALSE(IsHealthyLastSeen(base::Time(), kNow));
  EXPECT_TRUE(IsHealthyLastSeen(SecondsAgo(120), kNow));
  // The window is inclusive to the nanosecond: exactly 120 s ago is healthy, and 1 ns older is
  // not.
  EXPECT_FALSE(IsHealthyLastSeen(kNow.AddNanos(-120 * base::kSecond - 1), kNow));
  EXPECT_TRUE(IsHealthyLastSeen(SecondsAgo(-3600), kNow));
  // Centuries ago: the difference saturates instead of wrapping into the future.
  EXPECT_FALSE(IsHealthyLastSeen(base::Time::FromUnix(-40'000'000'000, 1), kNow));

  struct Case {
    std::string endpoint;
    bool want;
  };
  // A port-only endpoint and a host with an empty port are both accepted, and padding is trimmed.
  // A bare IPv6 address with a port but no brackets is refused, as is a missing port or a missing
  // ']'.
  const std::vector<Case> cases = {
      {"203.0.113.9:51820", true},
      {" 203.0.113.9:51820 ", true},
      {"[2001:db8::1]:51820", true},
      {"example.org:51820", true},
      {"host:", true},
      {":51820", true},
      {"", false},
      {"   ", false},
      {"203.0.113.9", false},
      {"2001:db8::1:51820", false},
      {"[2001:db8::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.endpoint + "\"");
    EXPECT_EQ(IsValidHostPort(c.endpoint), c.want);
  }
}

TEST(PlanTest, EffectiveListenPort) {
  struct Case {
    int64_t configured;
    std::string endpoint;
    int want;
  };
  // A nonzero configured port always wins, including -1. When none is configured, the endpoint's
  // port is used if it parses to a nonzero number. Otherwise the result is 51820, as for the ":0",
  // ":abc" and portless endpoints. A bracketed IPv6 endpoint yields its port too.
  const std::vector<Case> cases = {
      {0, "", 51820},
      {0, "203.0.113.7:51999", 51999},
      {51830, "203.0.113.7:51999", 51830},
      {-1, "203.0.113.7:51999", -1},  // passed on; the interface then sets no port
      {0, "203.0.113.7:0", 51820},
      {0, "203.0.113.7:abc", 51820},
      {0, "203.0.113.7", 51820},
      {0, "[2001:db8::1]:40000", 40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.configured) + " \"" + c.endpoint + "\"");
    EXPECT_EQ(meshkeep::config::EffectiveWGListenPort(c.configured, c.endpoint), c.want);
  }
}

}  // namespace
}  // namespace meshkeep::daemon
