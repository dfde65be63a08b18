/*
 * Tests the client-side helpers: rendering a WireGuard client configuration from a node's record,
 * refusing values that could inject lines into it, building a client peer record and its JSON,
 * adding and removing clients in a state copy, and recognising a client's static address. The two
 * keys are used as opaque strings and appear unchanged in the expected text.
 */
#include "base/clock.h"
#include "cluster/client_config.h"
#include "cluster/clients.h"

#include <gtest/gtest.h>

namespace meshkeep::cluster {
namespace {

constexpr std::string_view kPriv = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";
constexpr std::string_view kNodeKey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";

// A node whose advertised subnet must never reach the client text; only its endpoint varies
// between cases.
cluster::Node NodeWith(std::string endpoint) {
  cluster::Node n;
  n.id = "n1";
  n.wg_address = "10.0.0.1";
  n.wg_public_key = std::string(kNodeKey);
  n.public_endpoint = std::move(endpoint);
  n.advertised_subnets = std::vector<std::string>{"192.168.1.0/24"};
  return n;
}

TEST(ClientConfigText, Forms) {
  struct Case {
    std::string name;
    std::string endpoint;
    std::string network;
    std::string want;
  } cases[] = {
      {"with an endpoint", "203.0.113.7:51820", "10.0.0.0/24",
       "[Interface]\n"
       "PrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
       "Address = 10.0.0.5/32\n"
       "\n"
       "[Peer]\n"
       "PublicKey = HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=\n"
       "AllowedIPs = 10.0.0.0/24\n"
       "Endpoint = 203.0.113.7:51820\n"
       "PersistentKeepalive = 25\n"},
      // The line stays, empty after the blank; advertised subnets never appear
      // and the network is written as stored.
      {"without an endpoint", "", "10.0.0.7/24",
       "[Interface]\n"
       "PrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
       "Address = 10.0.0.5/32\n"
       "\n"
       "[Peer]\n"
       "PublicKey = HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=\n"
       "AllowedIPs = 10.0.0.7/24\n"
       "Endpoint = \n"
       "PersistentKeepalive = 25\n"},
      {"host name endpoint", "vpn.example.org:443", "10.0.0.0/24",
       "[Interface]\n"
       "PrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
       "Address = 10.0.0.5/32\n"
       "\n"
       "[Peer]\n"
       "PublicKey = HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=\n"
       "AllowedIPs = 10.0.0.0/24\n"
       "Endpoint = vpn.example.org:443\n"
       "PersistentKeepalive = 25\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client's address is written with /32, AllowedIPs is the network exactly as passed, and
    // PersistentKeepalive is always 25 in the expected texts.
    auto text = ClientConfigText(kPriv, "10.0.0.5", NodeWith(c.endpoint), c.network);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text, c.want);
  }
}

// Values from the replicated state must not add lines of their own.
TEST(ClientConfigText, RefusesControlCharacters) {
  struct Case {
    std::string name;
    cluster::Node node;
    std::string network;
    std::string want;
  } cases[] = {
      {"endpoint with a line break", NodeWith("1.2.3.4:5\nPostUp = rm -rf /"), "10.0.0.0/24",
       "invalid public_endpoint for client config: \"1.2.3.4:5\\nPostUp = rm -rf /\""},
      {"endpoint with a carriage return", NodeWith("1.2.3.4:5\r"), "10.0.0.0/24",
       "invalid public_endpoint for client config: \"1.2.3.4:5\\r\""},
      {"network with a line break", NodeWith(""), "10.0.0.0/24\nDNS = 1.1.1.1",
       "invalid network_cidr for client config: \"10.0.0.0/24\\nDNS = 1.1.1.1\""},
      {"key with a tab",
       [] {
         // An otherwise valid node whose public key ends in a tab.
         cluster::Node n = NodeWith("");
         n.wg_public_key = "abc\t";
         return n;
       }(),
       "10.0.0.0/24", "invalid wg_public_key for client config: \"abc\\t\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = ClientConfigText(kPriv, "10.0.0.5", c.node, c.network);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message(), c.want);
  }
}

TEST(NewClientPeer, Record) {
  // The expected created_at keeps the 42 nanoseconds and ends in Z, while the default name uses
  // only the Unix seconds.
  const base::Time now = base::Time::FromUnix(1765700000, 42, 3600);
  EXPECT_EQ(DefaultClientName(now), "client-1765700000");
  const cluster::ClientPeer c = NewClientPeer("id1", "phone", "PUB", "10.0.0.5", now, "n1");
  // allowed_ips is derived from the assigned address with /32.
  EXPECT_EQ(cluster::EncodeJson(c),
            "{\"id\":\"id1\",\"name\":\"phone\",\"wg_public_key\":\"PUB\",\"assigned_ip\":\"10.0.0.5\","
            "\"allowed_ips\":[\"10.0.0.5/32\"],\"created_at\":\"2025-12-14T08:13:20.000000042Z\","
            "\"attached_node_id\":\"n1\"}");
}

TEST(StateWithoutClient, AnEmptiedMapIsWrittenAsAnObject) {
  cluster::State s;
  s.clients.emplace("a", NewClientPeer("a", "x", "PUB", "10.0.0.5", base::SystemClock().Now(), "n1"));
  // Returns a new state with version 9; the input state keeps its client.
  const cluster::State next = StateWithoutClient(s, "a", 9);
  EXPECT_EQ(s.clients.size(), 1u) << "the current state is not touched";
  EXPECT_TRUE(next.clients.empty());
  EXPECT_EQ(next.version, 9);
  // An emptied client map must encode as {} rather than null or a missing key.
  EXPECT_NE(cluster::EncodeState(next, false).find("\"clients\":{}"), std::string::npos)
      << cluster::EncodeState(next, false);
  const cluster::State added =
      StateWithClient(next, NewClientPeer("b", "y", "K", "10.0.0.6", base::SystemClock().Now(), "n1"), 10);
  EXPECT_EQ(added.clients.size(), 1u);
  EXPECT_TRUE(next.clients.empty());
}

TEST(IsStaticClientAddress, MatchesClientAddressesOnly) {
  cluster::State s;
  cluster::Node n = NodeWith("");
  s.nodes.emplace("n1", n);
  s.clients.emplace("c", NewClientPeer("c", "x", "PUB", "10.0.0.5", base::SystemClock().Now(), "n1"));
  cluster::ClientPeer blank;
  blank.id = "blank";
  // A client with no assigned address, which must match neither ::1 nor anything else.
  s.clients.emplace("blank", blank);
  struct Case {
    std::string ip;
    bool want;
  } cases[] = {
      {"10.0.0.5", true}, {"::ffff:10.0.0.5", true}, {"10.0.0.1", false}, {"10.0.0.6", false}, {"::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(IsStaticClientAddress(s, base::IP::Parse(c.ip).value()), c.want);
  }
}

}  // namespace
}  // namespace meshkeep::cluster
