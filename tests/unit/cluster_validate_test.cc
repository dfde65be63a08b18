/*
 * Tests the cluster validation helpers: choosing the next free overlay address from a state's
 * network and the addresses its nodes and clients hold, converting between IPv4 addresses and
 * 32-bit integers, checking WireGuard public keys, and normalising advertised subnet lists. Each
 * table case builds its input, runs one helper, and compares either the value or the exact or
 * leading error text.
 */
#include "cluster/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"

namespace meshkeep::cluster {
namespace {

// Nodes and clients draw their ids from one counter, so ids never collide across the two maps. An
// empty address string is stored as given.
cluster::State StateWith(const std::string& cidr, const std::vector<std::string>& node_ips,
                         const std::vector<std::string>& client_ips = {}) {
  cluster::State s;
  s.cluster.network_cidr = cidr;
  int i = 0;
  for (const std::string& ip : node_ips) {
    cluster::Node n;
    n.id = "node" + std::to_string(i++);
    n.wg_address = ip;
    s.nodes.emplace(n.id, n);
  }
  for (const std::string& ip : client_ips) {
    cluster::ClientPeer c;
    c.id = "client" + std::to_string(i++);
    c.assigned_ip = ip;
    s.clients.emplace(c.id, c);
  }
  return s;
}

std::vector<std::string> Range(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST(AllocateNextIP, Table) {
  struct Case {
    std::string name;
    std::string cidr;
    std::vector<std::string> nodes;
    std::vector<std::string> clients;
    std::string want;  // the address, or the error message
    bool ok;
  } cases[] = {
      {"first joiner after init", "10.0.0.0/24", {"10.0.0.1"}, {}, "10.0.0.2", true},
      {"lowest freed address is reused", "10.0.0.0/24", {"10.0.0.1", "10.0.0.3"}, {}, "10.0.0.2", true},
      {"empty addresses take nothing", "10.0.0.0/24", {"", "10.0.0.1"}, {""}, "10.0.0.2", true},
      {"/30 skips network and broadcast", "10.0.0.0/30", {"10.0.0.1"}, {}, "10.0.0.2", true},
      {"/30 full",
       "10.0.0.0/30",
       {"10.0.0.1", "10.0.0.2"},
       {},
       "no free IPs available in 10.0.0.0/30",
       false},
      {"/30 full though its edges are free",
       "10.0.0.0/30",
       {"10.0.0.2"},
       {"10.0.0.1"},
       "no free IPs available in 10.0.0.0/30",
       false},
      {"/31 hands out both addresses", "10.0.0.0/31", {}, {}, "10.0.0.0", true},
      {"/31 second address", "10.0.0.0/31", {"10.0.0.0"}, {}, "10.0.0.1", true},
      {"/31 full",
       "10.0.0.0/31",
       {"10.0.0.0", "10.0.0.1"},
       {},
       "no free IPs available in 10.0.0.0/31",
       false},
      {"/32 never has room", "10.0.0.5/32", {}, {}, "no free IPs available in 10.0.0.5/32", false},
      {"/0 starts at 0.0.0.1", "0.0.0.0/0", {}, {}, "0.0.0.1", true},
      {"/0 past a taken address", "0.0.0.0/0", {"0.0.0.1"}, {"0.0.0.2"}, "0.0.0.3", true},
      {"host bits of the stored text do not matter", "10.0.0.7/24", {}, {}, "10.0.0.1", true},
      {"host bits kept in the error text", "10.0.0.7/24", Range("10.0.0.", 1, 200),
       Range("10.0.0.", 201, 254), "no free IPs available in 10.0.0.7/24", false},
      {"a client address is taken for nodes", "10.0.0.0/24", {"10.0.0.1"}, {"10.0.0.2"}, "10.0.0.3", true},
      {"a node address is taken for clients", "10.0.0.0/24", {"10.0.0.2"}, {"10.0.0.1"}, "10.0.0.3", true},
      {"comparison is by exact text", "10.0.0.0/24", {"10.0.0.1/32", "010.0.0.1"}, {}, "10.0.0.1", true},
      {"IPv6 network", "fd00::/64", {}, {}, "only IPv4 is supported for now", false},
      {"unparsable network", "10.0.0.0", {}, {}, "parse cidr: invalid CIDR address: 10.0.0.0", false},
      {"empty network", "", {}, {}, "parse cidr: invalid CIDR address: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = AllocateNextIP(StateWith(c.cidr, c.nodes, c.clients));
    // On failure this prints whichever of the address or the error came back.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().message());
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

TEST(AllocateNextIP, FillsASmallNetworkInOrderWithoutEdges) {
  cluster::State s = StateWith("192.168.7.0/29", {});
  std::vector<std::string> handed;
  // Each handed address is fed back as a node until allocation fails, and the size check stops a
  // loop that never fails. A /29 has eight addresses; .0 and .7 are skipped, leaving .1 to .6.
  for (;;) {
    auto ip = AllocateNextIP(s);
    if (!ip) {
      EXPECT_EQ(ip.error().message(), "no free IPs available in 192.168.7.0/29");
      break;
    }
    handed.push_back(*ip);
    cluster::Node n;
    n.id = *ip;
    n.wg_address = *ip;
    s.nodes.emplace(n.id, n);
    ASSERT_LE(handed.size(), 8u);
  }
  EXPECT_EQ(handed, Range("192.168.7.", 1, 6));
}

TEST(IPv4Conversions, FourAndSixteenByteForms) {
  // 0x0A010203 holds the bytes 10, 1, 2 and 3, most significant first. The ::ffff: mapped form
  // converts as well. A plain IPv6 address, the ::a01:203 form without the ffff marker, and an
  // empty IP all give nullopt.
  EXPECT_EQ(IPv4ToUint32(*base::IP::Parse("10.1.2.3")), 0x0A010203u);
  EXPECT_EQ(IPv4ToUint32(*base::IP::Parse("::ffff:10.1.2.3")), 0x0A010203u);
  EXPECT_EQ(IPv4ToUint32(*base::IP::Parse("255.255.255.255")), 0xFFFFFFFFu);
  EXPECT_EQ(IPv4ToUint32(*base::IP::Parse("fd00::1")), std::nullopt);
  EXPECT_EQ(IPv4ToUint32(*base::IP::Parse("::a01:203")), std::nullopt);
  EXPECT_EQ(IPv4ToUint32(base::IP()), std::nullopt);

  // 0xC0000201 splits into 0xC0, 0x00, 0x02 and 0x01, which is 192.0.2.1. The result is a 4-byte
  // address, not a 16-byte one.
  const base::IP ip = Uint32ToIPv4(0xC0000201u);
  EXPECT_EQ(ip.String(), "192.0.2.1");
  EXPECT_EQ(ip.len(), 4);
  EXPECT_EQ(Uint32ToIPv4(0).String(), "0.0.0.0");
}

// Base64 of n identical bytes. For 32 bytes that is 11 four-character groups, 44 characters,
// ending in one = because 32 leaves 2 over after dividing by 3.
std::string KeyOfBytes(size_t n) {
  return base::Base64Encode(std::string(n, '\x5a'));
}

TEST(ValidateWGPublicKey, Table) {
  const std::string good = KeyOfBytes(32);
  ASSERT_EQ(good.size(), 44u);
  ASSERT_EQ(good.back(), '=');
  // Blanks around the key are trimmed before checking. A blank inside the key, a missing pad, the
  // URL-safe alphabet, or a decoded length other than 32 bytes is refused.
  struct Case {
    std::string name;
    std::string key;
    std::string want_prefix;  // empty: accepted
  } cases[] = {
      {"32 bytes", good, ""},
      {"surrounding blanks are trimmed", " \t" + good + "\n", ""},
      {"empty", "", "wg_public_key is required"},
      {"only blanks", " \t\n", "wg_public_key is required"},
      {"43 characters without the final =", good.substr(0, 43), "invalid wg_public_key: "},
      {"31 bytes", KeyOfBytes(31), "invalid wg_public_key: "},
      {"33 bytes", KeyOfBytes(33), "invalid wg_public_key: "},
      {"64 bytes", KeyOfBytes(64), "invalid wg_public_key: "},
      {"URL-safe alphabet", std::string(43, '_') + "=", "invalid wg_public_key: "},
      {"blank inside", good.substr(0, 20) + " " + good.substr(21), "invalid wg_public_key: "},
      {"garbage", "not a key!", "invalid wg_public_key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ValidateWGPublicKey(c.key);
    if (c.want_prefix.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().message();
      continue;
    }
    ASSERT_FALSE(s.has_value());
    const std::string& msg = s.error().message();
    EXPECT_EQ(msg.substr(0, c.want_prefix.size()), c.want_prefix) << msg;
    // A prefix ending in a blank comes before a cause, so the message must be longer than the
    // prefix alone.
    if (c.want_prefix.back() == ' ') {
      EXPECT_GT(msg.size(), c.want_prefix.size()) << "the cause is kept";
    }
  }
}

TEST(ValidateWGPublicKey, WrongSizeNamesTheSize) {
  auto s = ValidateWGPublicKey(KeyOfBytes(31));
  ASSERT_FALSE(s.has_value());
  // The size error includes the decoded length, here 31.
  EXPECT_NE(s.error().message().find("31"), std::string::npos) << s.error().message();
}

TEST(NormalizeAdvertisedSubnets, Table) {
  using List = cluster::StringList;
  struct Case {
    std::string name;
    List in;
    List want;
    std::string error;  // empty: success
  } cases[] = {
      {"no list", std::nullopt, std::nullopt, ""},
      {"empty list gives no list", List(std::vector<std::string>{}), std::nullopt, ""},
      {"canonical and deduplicated in input order", List({"10.1.2.3/16", "10.1.0.0/16", "192.168.1.0/24"}),
       List({"10.1.0.0/16", "192.168.1.0/24"}), ""},
      {"not sorted", List({"192.168.1.0/24", "10.0.0.0/8"}), List({"192.168.1.0/24", "10.0.0.0/8"}), ""},
      {"trimmed", List({" 10.0.0.0/8\t"}), List({"10.0.0.0/8"}), ""},
      {"same network, different prefix lengths stay", List({"10.0.0.0/8", "10.0.0.0/16"}),
       List({"10.0.0.0/8", "10.0.0.0/16"}), ""},
      {"host route", List({"10.9.8.7/32"}), List({"10.9.8.7/32"}), ""},
      {"only blanks", List({"10.0.0.0/8", "   "}), std::nullopt, "advertised_subnets contains empty value"},
      {"empty entry", List({""}), std::nullopt, "advertised_subnets contains empty value"},
      {"IPv6", List({"fd00::/64"}), std::nullopt,
       "invalid advertised_subnet \"fd00::/64\": only IPv4 is supported"},
      {"no prefix length", List({"10.0.0.1"}), std::nullopt,
       "invalid advertised_subnet \"10.0.0.1\": invalid CIDR address: 10.0.0.1"},
      {"first failure wins", List({" bad ", "  "}), std::nullopt,
       "invalid advertised_subnet \"bad\": invalid CIDR address: bad"},
  };
  // Entries are checked in order, so " bad " fails before the blank entry is reached, and the
  // message quotes the trimmed text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NormalizeAdvertisedSubnets(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace meshkeep::cluster
