#include "cluster/network_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace meshkeep::cluster {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Reduces a status to "ok" or its error message, so each table row compares a single string.
std::string Outcome(const base::Status& s) {
  return s ? "ok" : s.error().message();
}

TEST(NetworkRules, EndpointsAndPorts) {
  // Surrounding spaces and a missing host are accepted; ports outside 1..65535, an empty port and
  // a port with leading zeros are refused with the same message.
  const std::vector<std::pair<std::string, std::string>> endpoints = {
      {"192.0.2.4:51820", "ok"},
      {" vpn.example.org:1 ", "ok"},
      {"[2001:db8::1]:65535", "ok"},
      {"192.0.2.4:99999",
       "invalid public_endpoint: address \"192.0.2.4:99999\": port must be a number between 1 and 65535"},
      {"192.0.2.4:0",
       "invalid public_endpoint: address \"192.0.2.4:0\": port must be a number between 1 and 65535"},
      {"192.0.2.4:-1",
       "invalid public_endpoint: address \"192.0.2.4:-1\": port must be a number between 1 and 65535"},
      {"192.0.2.4:",
       "invalid public_endpoint: address \"192.0.2.4:\": port must be a number between 1 and 65535"},
      {"192.0.2.4:0051820",
       "invalid public_endpoint: address \"192.0.2.4:0051820\": port must be a number between 1 and 65535"},
      {":51820", "ok"},
      {"192.0.2.4", "invalid public_endpoint: address 192.0.2.4: missing port in address"},
  };
  for (const auto& [in, want] : endpoints) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Outcome(CheckEndpoint("public_endpoint", in)), want);
  }

  // A listen port of 0 is accepted, meaning the endpoint's port is used; 70000 and -1 are refused.
  for (int64_t port : {0, 1, 51820, 65535}) EXPECT_TRUE(CheckListenPort("wg listen port", port)) << port;
  EXPECT_EQ(Outcome(CheckListenPort("wg listen port", 70000)),
            "invalid wg listen port 70000: must be between 1 and 65535 (0 takes the endpoint's port)");
  EXPECT_FALSE(CheckListenPort("wg listen port", -1));

  EXPECT_TRUE(CheckListenAddress("api listen address", ":51821"));
  EXPECT_TRUE(CheckListenAddress("api listen address", "127.0.0.1:8080"));
  EXPECT_EQ(Outcome(CheckListenAddress("api listen address", ":70000")),
            "invalid api listen address: address \":70000\": port must be a number between 1 and 65535");
}

TEST(NetworkRules, InterfaceNames) {
  // Names may be at most 15 bytes, not empty and not "..", and may use only printable ASCII
  // without blanks, "/" or ":"; a line break is escaped in the message.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"meshkeep0", "ok"},
      {"wg-site_a.1", "ok"},
      {"abcdefghijklmno", "ok"},  // 15 bytes
      {"abcdefghijklmnop", "invalid interface name \"abcdefghijklmnop\": longer than 15 bytes"},
      {"", "invalid interface name \"\": empty"},
      {"..", "invalid interface name \"..\": reserved name"},
      {"wg 0", "invalid interface name \"wg 0\": only printable ASCII without blanks, \"/\" or \":\""},
      {"wg/0", "invalid interface name \"wg/0\": only printable ASCII without blanks, \"/\" or \":\""},
      {"eth0:1", "invalid interface name \"eth0:1\": only printable ASCII without blanks, \"/\" or \":\""},
      {"wg\n0", "invalid interface name \"wg\\n0\": only printable ASCII without blanks, \"/\" or \":\""},
  };
  for (const auto& [in, want] : rows) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Outcome(CheckInterfaceName(in)), want);
  }
}

State ClusterWithGateways() {
  State s;
  s.cluster.network_cidr = "10.99.0.0/24";
  Node a;
  a.hostname = "site-a";
  a.public_endpoint = "192.0.2.1:51820";
  a.advertised_subnets = {{"192.168.77.0/24"}};
  s.nodes.emplace("aaaa", a);
  Node b;
  b.hostname = "site-b";
  b.public_endpoint = "203.0.113.5:51820";
  b.advertised_subnets = {{"172.16.0.0/16", "junk"}};
  s.nodes.emplace("bbbb", b);
  return s;
}

TEST(NetworkRules, AdvertisedSubnetRefusals) {
  const State s = ClusterWithGateways();
  struct Row {
    std::string node_id;
    std::vector<std::string> subnets;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"", {"10.99.0.128/25"}, "advertised subnet 10.99.0.128/25 overlaps the overlay network 10.99.0.0/24"},
      {"", {"10.0.0.0/8"}, "advertised subnet 10.0.0.0/8 overlaps the overlay network 10.99.0.0/24"},
      {"", {"10.99.0.7/32"}, "advertised subnet 10.99.0.7/32 overlaps the overlay network 10.99.0.0/24"},
      {"",
       {"192.168.0.0/16"},
       "advertised subnet 192.168.0.0/16 overlaps 192.168.77.0/24 advertised by node aaaa (\"site-a\")"},
      {"bbbb",
       {"192.168.77.128/25"},
       "advertised subnet 192.168.77.128/25 overlaps 192.168.77.0/24 advertised by node aaaa (\"site-a\")"},
      {"aaaa",
       {"172.16.5.0/24"},
       "advertised subnet 172.16.5.0/24 overlaps 172.16.0.0/16 advertised by node bbbb (\"site-b\")"},
      {"", {"0.0.0.0/0"}, "advertised subnet 0.0.0.0/0 overlaps the overlay network 10.99.0.0/24"},
      {"", {"fd00::/64"}, "invalid advertised_subnet \"fd00::/64\": only IPv4 is supported"},
      {"", {"10.1.0.0/16", " "}, "advertised_subnets contains empty value"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    auto got = CheckAdvertisedSubnets(s, row.node_id, "", StringList(row.subnets));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), row.want);
  }
}

TEST(NetworkRules, AdvertisedSubnetsAcceptedWithWarnings) {
  const State s = ClusterWithGateways();
  // The node's own subnets do not count against it: a gateway may re-state them.
  auto same = CheckAdvertisedSubnets(s, "aaaa", "192.0.2.1:51820", StringList({{"192.168.77.0/24"}}));
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_THAT(*same->subnets, ElementsAre("192.168.77.0/24"));
  EXPECT_THAT(same->warnings, IsEmpty());

  auto got = CheckAdvertisedSubnets(
      s, "", "198.51.100.7:51820",
      StringList({{" 192.168.78.9/24", "192.168.78.0/24", "198.51.100.0/24", "203.0.113.0/28"}}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(*got->subnets, ElementsAre("192.168.78.0/24", "198.51.100.0/24", "203.0.113.0/28"));
  EXPECT_THAT(
      got->warnings,
      ElementsAre("advertised subnet 192.168.78.9/24 has host bits set; using 192.168.78.0/24",
                  "advertised subnet 198.51.100.0/24 contains this node's underlay address 198.51.100.7; "
                  "other nodes will route it into the overlay",
                  "advertised subnet 203.0.113.0/28 contains the underlay address 203.0.113.5 of node "
                  "bbbb; other nodes will route it into the overlay"));

  // An unset list and an empty list both yield no subnets at all rather than an empty list.
  auto none = CheckAdvertisedSubnets(s, "", "", StringList());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->subnets.has_value());
  auto empty = CheckAdvertisedSubnets(s, "", "", StringList(std::vector<std::string>{}));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->subnets.has_value());
}

}  // namespace
}  // namespace meshkeep::cluster
