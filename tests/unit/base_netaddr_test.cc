/*
 * Checks base/netaddr's address text handling: IP parsing and canonical printing, CIDR parsing
 * with the network masked, prefix containment, and host:port splitting and joining. An IP carries
 * the byte length it was written with (4 or 16) and exposes 16 bytes via bytes16. An IPv4-mapped
 * IPv6 address reports Is4 and prints as dotted IPv4. Errors come back as messages that quote the
 * input text.
 */
#include "base/netaddr.h"

#include <gtest/gtest.h>

namespace meshkeep::base {
namespace {

TEST(IPTest, ParsesAndPrintsCanonicalForms) {
  struct Row {
    const char* in;
    int len;
    bool is4;
    const char* canonical;
  };
  const Row rows[] = {
      {"10.0.0.1", 4, true, "10.0.0.1"},
      {"0.0.0.0", 4, true, "0.0.0.0"},
      {"255.255.255.255", 4, true, "255.255.255.255"},
      {"::", 16, false, "::"},
      {"::1", 16, false, "::1"},
      {"2001:DB8::1", 16, false, "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", 16, false, "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", 16, false, "2001:db8::1:0:0:1"},  // first of two equal runs
      {"2001:db8:0:1:0:0:0:1", 16, false, "2001:db8:0:1::1"},    // the longer run wins
      {"1:0:1:0:1:0:1:0", 16, false, "1:0:1:0:1:0:1:0"},         // single zero groups stay
      {"1:2:3:4:5:6:7::", 16, false, "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", 16, false, "0:2:3:4:5:6:7:8"},
      {"fe80::", 16, false, "fe80::"},
      {"::ffff:10.1.2.3", 16, true, "10.1.2.3"},
      {"::FFFF:a01:203", 16, true, "10.1.2.3"},
      {"::1.2.3.4", 16, false, "::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", 16, false, "1:2:3:4:5:6:102:304"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    auto ip = IP::Parse(r.in);
    ASSERT_TRUE(ip.has_value());
    EXPECT_TRUE(ip->valid());
    EXPECT_EQ(ip->len(), r.len);
    EXPECT_EQ(ip->Is4(), r.is4);
    EXPECT_EQ(ip->String(), r.canonical);
    // The canonical form parses back to the same address.
    auto again = IP::Parse(ip->String());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->bytes16(), ip->bytes16());
  }
}

TEST(IPTest, RejectsMalformedAddresses) {
  // IPv4 octets with leading zeros, surrounding spaces, zone suffixes, brackets and prefix lengths
  // are all refused. Embedded IPv4 counts as two groups, so seven groups plus a dotted tail is too
  // many.
  for (const char* in : {
           "",
           "1.2.3",
           "1.2.3.4.5",
           "256.1.1.1",
           "1.2.3.-4",
           "01.2.3.4",
           "1.2.3.04",
           "1.2.3.4 ",
           " 1.2.3.4",
           "1..2.3",
           "1.2.3.4/8",
           "a.b.c.d",
           "1234.1.1.1",
           ":",
           ":::",
           "1:",
           ":1",
           "1::2::3",
           "12345::",
           "1:2:3:4:5:6:7:8:9",
           "::1:2:3:4:5:6:7:8",
           "1:2:3:4:5:6:7:8::",
           "::1:2:3:4:5:6:7:8:",
           "1:2:3:4:5:6:7",
           "g::1",
           "fe80::1%eth0",
           "1:2:3:4:5:6:7:1.2.3.4",
           "::ffff:1.2.3",
           "::ffff:1.2.3.4.5",
           "[::1]",
       }) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(IP::Parse(in).has_value());
  }
}

TEST(IPTest, V4HelpersAndLoopback) {
  // V4 takes the address as a 32-bit number with the first octet in the high byte.
  const IP ip = IP::V4(0x0a000102);
  EXPECT_EQ(ip.String(), "10.0.1.2");
  EXPECT_EQ(ip.To4(), 0x0a000102u);
  // To4 gives a value for mapped addresses too, and nothing for other IPv6 addresses.
  EXPECT_EQ(IP::Parse("::ffff:10.0.1.2")->To4(), 0x0a000102u);
  EXPECT_FALSE(IP::Parse("2001:db8::1")->To4().has_value());
  // A default IP is invalid and prints as "<nil>".
  EXPECT_EQ(IP().String(), "<nil>");
  EXPECT_FALSE(IP().valid());

  // Any address in 127/8 is loopback, whether written as IPv4 or mapped; for IPv6 only ::1 is.
  EXPECT_TRUE(IP::Parse("127.0.0.1")->IsLoopback());
  EXPECT_TRUE(IP::Parse("127.255.1.2")->IsLoopback());
  EXPECT_TRUE(IP::Parse("::1")->IsLoopback());
  EXPECT_TRUE(IP::Parse("::ffff:127.0.0.1")->IsLoopback());
  EXPECT_FALSE(IP::Parse("128.0.0.1")->IsLoopback());
  EXPECT_FALSE(IP::Parse("::2")->IsLoopback());
}

TEST(CIDRTest, ParsesAddressAndMaskedNetwork) {
  struct Row {
    const char* in;
    const char* address;
    const char* network;
    bool is4;
  };
  // address keeps the host bits while network clears them. For example, 200 in /25 keeps only its
  // top bit and gives 128, and ffff at /33 keeps one bit of the third group and gives 8000. A
  // mapped /104 turns into the IPv4 /8, since 104 − 96 = 8.
  const Row rows[] = {
      {"10.0.0.0/16", "10.0.0.0", "10.0.0.0/16", true},
      {"10.0.5.9/24", "10.0.5.9", "10.0.5.0/24", true},
      {"10.1.0.5/24", "10.1.0.5", "10.1.0.0/24", true},
      {"192.168.1.200/25", "192.168.1.200", "192.168.1.128/25", true},
      {"10.0.0.7/32", "10.0.0.7", "10.0.0.7/32", true},
      {"172.16.9.9/0", "172.16.9.9", "0.0.0.0/0", true},
      {"2001:db8::1/64", "2001:db8::1", "2001:db8::/64", false},
      {"2001:db8:ffff::1/33", "2001:db8:ffff::1", "2001:db8:8000::/33", false},
      {"::/0", "::", "::/0", false},
      {"10.1.2.3/0024", "10.1.2.3", "10.1.2.0/24", true},  // leading zeros in the length
      // A mapped network written as IPv6 prints as the IPv4 network it is.
      {"::ffff:10.9.8.7/104", "10.9.8.7", "10.0.0.0/8", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    auto c = ParseCIDR(r.in);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->address.String(), r.address);
    EXPECT_EQ(c->network.String(), r.network);
    EXPECT_EQ(c->network.Is4(), r.is4);
  }
  // Bits4 reports the prefix in IPv4 terms.
  EXPECT_EQ(ParseCIDR("::ffff:10.9.8.7/104")->network.Bits4(), 8);
  EXPECT_EQ(ParseCIDR("10.9.8.7/12")->network.Bits4(), 12);
}

TEST(CIDRTest, ErrorsNameTheText) {
  // Leading zeros in the length are allowed ("0024"), but the value is still range-checked, so
  // "00000129" and a 20-digit number both fail. A sign, a space, a zone or a second slash also
  // fail.
  for (const char* in :
       {"10.0.0.0/33", "10.0.0.0", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0/a", "10.0.0.0/8/8",
        "10.0.0.256/8", "/8", "", "::/129", "10.0.0.0/ 8", " 10.0.0.0/8", "fe80::1%eth0/64", "10.0.0.0/1000",
        "::/00000129", "10.0.0.0/99999999999999999999"}) {
    SCOPED_TRACE(in);
    auto c = ParseCIDR(in);
    ASSERT_FALSE(c);
    // The whole input is quoted after the fixed prefix, even when it is empty.
    EXPECT_EQ(c.error().message(), std::string("invalid CIDR address: ") + in);
  }
}

TEST(CIDRTest, Contains) {
  struct Row {
    const char* net;
    const char* ip;
    bool want;
  };
  const Row rows[] = {
      {"10.0.0.0/16", "10.0.255.255", true},
      {"10.0.0.0/16", "10.1.0.0", false},
      {"10.0.0.0/16", "::ffff:10.0.3.4", true},
      {"10.0.5.9/24", "10.0.5.0", true},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"192.168.1.128/25", "192.168.1.129", true},
      {"10.0.0.7/32", "10.0.0.7", true},
      {"10.0.0.7/32", "10.0.0.8", false},
      {"0.0.0.0/0", "203.0.113.1", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"2001:db8::/32", "2001:db8:1::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/32", "10.0.0.1", false},
      {"::/0", "10.0.0.1", false},
      {"::ffff:10.0.0.0/104", "10.200.0.1", true},
      {"::ffff:10.0.0.0/104", "11.0.0.1", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.net) + " " + r.ip);
    auto net = ParseCIDR(r.net);
    auto ip = IP::Parse(r.ip);
    ASSERT_TRUE(net);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(net->network.Contains(*ip), r.want);
  }
  // An invalid IP is outside even the all-covering IPv4 network.
  EXPECT_FALSE(ParseCIDR("0.0.0.0/0")->network.Contains(IP()));
}

TEST(HostPortTest, Splits) {
  struct Row {
    const char* in;
    const char* host;
    const char* port;
  };
  // The port is not checked, so service names, an empty port and out-of-range numbers pass
  // through. The brackets are removed and the host may be empty.
  const Row rows[] = {
      {"203.0.113.7:51820", "203.0.113.7", "51820"},
      {":51820", "", "51820"},
      {"[::1]:80", "::1", "80"},
      {"[2001:db8::1]:51820", "2001:db8::1", "51820"},
      {"example.com:http", "example.com", "http"},
      {"host:", "host", ""},
      {":", "", ""},
      {"[]:1", "", "1"},
      {"[::1]:", "::1", ""},
      {"[a:b]:99999999", "a:b", "99999999"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    auto hp = SplitHostPort(r.in);
    ASSERT_TRUE(hp) << hp.error().message();
    EXPECT_EQ(hp->first, r.host);
    EXPECT_EQ(hp->second, r.port);
  }
}

TEST(HostPortTest, ErrorsQuoteTheAddressAndTheReason) {
  struct Row {
    const char* in;
    const char* want;
  };
  // Every message is "address <input>: <reason>", except for empty input, which gives the bare
  // reason. A second colon outside brackets and any stray bracket each have their own reason.
  const Row rows[] = {
      {"203.0.113.7", "address 203.0.113.7: missing port in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"::1", "address ::1: too many colons in address"},
      {"1:2:3", "address 1:2:3: too many colons in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"[a[b]:80", "address [a[b]:80: unexpected '[' in address"},
      {"a]b:80", "address a]b:80: unexpected ']' in address"},
      {"[a]:8]0", "address [a]:8]0: unexpected ']' in address"},
      {"", "missing port in address"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    auto hp = SplitHostPort(r.in);
    ASSERT_FALSE(hp);
    EXPECT_EQ(hp.error().message(), r.want);
  }
}

TEST(HostPortTest, JoinBracketsHostsWithColons) {
  // Only hosts that contain a colon get brackets, so the result always splits back into the same
  // pair.
  EXPECT_EQ(JoinHostPort("203.0.113.7", "51820"), "203.0.113.7:51820");
  EXPECT_EQ(JoinHostPort("", "51821"), ":51821");
  EXPECT_EQ(JoinHostPort("2001:db8::1", "80"), "[2001:db8::1]:80");
  auto back = SplitHostPort(JoinHostPort("::1", "443"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, "::1");
  EXPECT_EQ(back->second, "443");
}

}  // namespace
}  // namespace meshkeep::base
