/*
 * Tests host gateway setup through a FakeCommandRunner that scripts answers by command prefix and
 * records every call, so most assertions compare exact command transcripts. ConfigureGateway
 * enables IPv4 forwarding when needed, builds or removes the MESHKEEP_NAT masquerade chain for
 * advertised subnets through ReconcileNAT, and builds or removes the MESHKEEP_FWD chain for an
 * overlay interface. Egress devices come from DetectEgressDevForCIDR before the host is changed,
 * and every CIDR is normalised and validated before any command runs. A failure tears down
 * whatever was built. kCleanup and kFwdCleanup are the teardown sequences that end most expected
 * transcripts.
 */
#include "wg/gateway.h"

#include <gtest/gtest.h>

#include <functional>

#include "fakes/fake_runner.h"

namespace meshkeep::wg {
namespace {

using fakes::FakeCommandRunner;

// Teardown in the order iptables needs: drop the POSTROUTING jump, flush the chain, then delete
// it, since a chain that is still referenced or holds rules cannot be deleted.
constexpr char kCleanup[] =
    "iptables -t nat -D POSTROUTING -j MESHKEEP_NAT\n"
    "iptables -t nat -F MESHKEEP_NAT\n"
    "iptables -t nat -X MESHKEEP_NAT\n";
// The same three steps for the filter-table chain hooked into FORWARD.
constexpr char kFwdCleanup[] =
    "iptables -t filter -D FORWARD -j MESHKEEP_FWD\n"
    "iptables -t filter -F MESHKEEP_FWD\n"
    "iptables -t filter -X MESHKEEP_FWD\n";

// A host where the chain and jump do not exist yet and forwarding is off.
void FreshHost(FakeCommandRunner& fake) {
  fake.On({"sysctl", "-n", "net.ipv4.ip_forward"}).Return("0");
  fake.On({"iptables", "-t", "nat", "-S", "MESHKEEP_NAT"})
      .FailExit(1, "iptables: No chain/target/match by that name.");
  fake.On({"iptables", "-t", "nat", "-C", "POSTROUTING"}).FailExit(1, "iptables: Bad rule.");
  fake.On({"ip", "route", "get", "192.168.50.1"})
      .Return("192.168.50.1 dev eth1 src 192.168.50.2 uid 0\n    cache");
  fake.On({"ip", "route", "get", "10.8.0.1"}).Return("10.8.0.1 via 192.168.50.254 dev eth2 src 192.168.50.2");
}

TEST(ConfigureGateway, NothingWantedOnlyCleansUp) {
  FakeCommandRunner fake;
  // With both flags false and no overlay interface, no sysctl or route probe runs; both chains are
  // only removed. Commands with no scripted answer succeed.
  ASSERT_TRUE(ConfigureGateway(fake, false, false, "10.99.0.0/24", {"192.168.50.0/24"}, ""));
  EXPECT_EQ(fake.CallsText(), std::string(kCleanup) + kFwdCleanup);
}

TEST(ConfigureGateway, CleanupIgnoresEveryFailure) {
  FakeCommandRunner fake;
  // A one-word prefix makes every iptables call fail, yet the call still succeeds, so teardown
  // errors are ignored.
  fake.On({"iptables"}).FailExit(1, "iptables: No chain/target/match by that name.");
  ASSERT_TRUE(ConfigureGateway(fake, false, true, "10.99.0.0/24", {}, ""));
  // The unscripted sysctl read is not "1", so forwarding is written; with no subnets the NAT chain
  // is only removed.
  EXPECT_EQ(fake.CallsText(),
            std::string("sysctl -n net.ipv4.ip_forward\nsysctl -w net.ipv4.ip_forward=1\n") + kCleanup +
                kFwdCleanup);
}

TEST(ConfigureGateway, NatWithoutSubnetsEnablesForwardingThenCleansUp) {
  FakeCommandRunner fake;
  // Forwarding already reads 1, so nothing is written. With no subnets, NAT is removed even though
  // an egress interface is named.
  fake.On({"sysctl", "-n"}).Return("1");
  ASSERT_TRUE(ConfigureGateway(fake, false, true, "10.99.0.0/24", {}, "eth1"));
  EXPECT_EQ(fake.CallsText(), std::string("sysctl -n net.ipv4.ip_forward\n") + kCleanup + kFwdCleanup);
}

TEST(ConfigureGateway, FirstBuildCreatesChainJumpAndOneRulePerDistinctSubnet) {
  FakeCommandRunner fake;
  FreshHost(fake);
  ASSERT_TRUE(ConfigureGateway(fake, true, true, " 10.99.0.9/24 ",
                               {"192.168.50.7/24", "10.8.0.0/16", " 192.168.50.0/24"}, ""));
  // Every egress is found before the host changes.
  EXPECT_EQ(
      fake.CallsText(),
      std::string("ip route get 192.168.50.1\n"
                  "ip route get 10.8.0.1\n"
                  "sysctl -n net.ipv4.ip_forward\n"
                  "sysctl -w net.ipv4.ip_forward=1\n"
                  "iptables -t nat -S MESHKEEP_NAT\n"
                  "iptables -t nat -N MESHKEEP_NAT\n"
                  "iptables -t nat -C POSTROUTING -j MESHKEEP_NAT\n"
                  "iptables -t nat -A POSTROUTING -j MESHKEEP_NAT\n"
                  "iptables -t nat -F MESHKEEP_NAT\n"
                  "iptables -t nat -A MESHKEEP_NAT -s 10.99.0.0/24 -d 192.168.50.0/24 -o eth1 -j MASQUERADE\n"
                  "iptables -t nat -A MESHKEEP_NAT -s 10.99.0.0/24 -d 10.8.0.0/16 -o eth2 -j MASQUERADE\n") +
          kFwdCleanup);
}

TEST(ConfigureGateway, RebuildWithExistingChainAndFixedEgress) {
  FakeCommandRunner fake;
  // "1\n" still counts as enabled, and " eth1\t" is trimmed and used for every subnet, so no route
  // probe runs. Unscripted -S and -C succeed, so neither the chain nor the jump is created again.
  fake.On({"sysctl", "-n", "net.ipv4.ip_forward"}).Return("1\n");
  ASSERT_TRUE(
      ConfigureGateway(fake, true, true, "10.99.0.0/24", {"192.168.50.0/24", "10.8.0.0/16"}, " eth1\t"));
  EXPECT_EQ(
      fake.CallsText(),
      std::string("sysctl -n net.ipv4.ip_forward\n"
                  "iptables -t nat -S MESHKEEP_NAT\n"
                  "iptables -t nat -C POSTROUTING -j MESHKEEP_NAT\n"
                  "iptables -t nat -F MESHKEEP_NAT\n"
                  "iptables -t nat -A MESHKEEP_NAT -s 10.99.0.0/24 -d 192.168.50.0/24 -o eth1 -j MASQUERADE\n"
                  "iptables -t nat -A MESHKEEP_NAT -s 10.99.0.0/24 -d 10.8.0.0/16 -o eth1 -j MASQUERADE\n") +
          kFwdCleanup);
}

// The owner of 192.168.77.1 gets `local ... dev lo` for its own LAN's .1;
// a subnet without any route must not stop the node or the other subnets.
TEST(ConfigureGateway, UndetectableEgressSkipsOnlyThatSubnetWithAWarning) {
  FakeCommandRunner fake;
  FreshHost(fake);
  // The probe of the LAN's .1 gets a local route through lo, so the detector lists addresses in
  // the subnet and finds lan0. The backslash mirrors how ip -o joins continuation text onto one
  // line.
  fake.On({"ip", "route", "get", "192.168.77.1"})
      .Return("local 192.168.77.1 dev lo src 192.168.77.1 uid 0\n cache <local>");
  fake.On({"ip", "-o", "-4", "addr", "show", "to", "192.168.77.0/24"})
      .Return(
          "3: lan0    inet 192.168.77.1/24 scope global lan0\\       valid_lft forever preferred_lft "
          "forever");
  fake.On({"ip", "route", "get", "10.8.0.1"}).FailExit(2, "RTNETLINK answers: Network is unreachable");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(ConfigureGateway(fake, false, true, "10.99.0.0/24", {"192.168.77.0/24", "10.8.0.0/16"}, ""));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(
      log.find("gateway nat for 10.8.0.0/16 skipped until the next apply: detect nat egress interface: ip "
               "route get 10.8.0.1 failed: exit status 2 (output: RTNETLINK answers: Network is unreachable) "
               "(name the interface with --gateway-nat-interface"),
      std::string::npos)
      << log;
  // Exactly one masquerade rule is appended, for the LAN through lan0.
  EXPECT_EQ(fake.CallsStartingWith({"iptables", "-t", "nat", "-A", "MESHKEEP_NAT"}).size(), 1u);
  EXPECT_NE(fake.CallsText().find("-d 192.168.77.0/24 -o lan0 -j MASQUERADE\n"), std::string::npos)
      << fake.CallsText();
}

TEST(ConfigureGateway, NoDetectableEgressAtAllLeavesNoChain) {
  FakeCommandRunner fake;
  FreshHost(fake);
  // This shorter prefix, registered after FreshHost, takes over every route probe, so the only
  // subnet has no egress. The call still succeeds, forwarding is still enabled, and both chains
  // are removed instead of leaving an empty NAT chain.
  fake.On({"ip", "route", "get"}).FailExit(2, "RTNETLINK answers: Network is unreachable");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(ConfigureGateway(fake, false, true, "10.99.0.0/24", {"192.168.50.0/24"}, ""));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(fake.CallsText(), std::string("ip route get 192.168.50.1\n"
                                          "sysctl -n net.ipv4.ip_forward\n"
                                          "sysctl -w net.ipv4.ip_forward=1\n") +
                                  kCleanup + kFwdCleanup);
}

TEST(ConfigureGateway, AttachedClientsForwardThroughTheOverlayInterface) {
  FakeCommandRunner fake;
  FreshHost(fake);
  // Also makes the filter chain and the FORWARD jump look missing.
  fake.On({"iptables", "-t", "filter", "-S", "MESHKEEP_FWD"})
      .FailExit(1, "No chain/target/match by that name.");
  fake.On({"iptables", "-t", "filter", "-C", "FORWARD"}).FailExit(1, "Bad rule.");
  // The extra interface argument asks for the forward chain. Its jump is inserted at position 1 of
  // FORWARD so it precedes existing rules, and its single rule accepts traffic that both enters
  // and leaves meshkeep0. With no subnets, NAT is only removed.
  ASSERT_TRUE(ConfigureGateway(fake, false, false, "10.99.0.0/24", {}, "", "meshkeep0"));
  EXPECT_EQ(fake.CallsText(), std::string("sysctl -n net.ipv4.ip_forward\n"
                                          "sysctl -w net.ipv4.ip_forward=1\n") +
                                  kCleanup +
                                  "iptables -t filter -S MESHKEEP_FWD\n"
                                  "iptables -t filter -N MESHKEEP_FWD\n"
                                  "iptables -t filter -C FORWARD -j MESHKEEP_FWD\n"
                                  "iptables -t filter -I FORWARD 1 -j MESHKEEP_FWD\n"
                                  "iptables -t filter -F MESHKEEP_FWD\n"
                                  "iptables -t filter -A MESHKEEP_FWD -i meshkeep0 -o meshkeep0 -j ACCEPT\n");

  // A failed rule leaves no half-built chain behind.
  FakeCommandRunner failing;
  failing.On({"sysctl", "-n"}).Return("1");
  // Only the ACCEPT rule fails. The error names the overlay interface, and the transcript must end
  // with the forward-chain teardown.
  failing.On({"iptables", "-t", "filter", "-A", "MESHKEEP_FWD"}).Fail("boom");
  auto st = ConfigureGateway(failing, false, false, "10.99.0.0/24", {}, "", "meshkeep0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "iptables add overlay forward rule for meshkeep0: boom");
  EXPECT_TRUE(failing.CallsText().ends_with(kFwdCleanup)) << failing.CallsText();
}

TEST(EnableIPv4Forwarding, WritesUnlessAlreadyOne) {
  struct Row {
    const char* name;
    std::function<void(FakeCommandRunner&)> arrange;
    bool writes;
    std::string error;
  };
  // Only output that trims to exactly "1" skips the write. "0", "1 1" and a failed read all lead
  // to a write. Only a failed write is an error, with the command, exit status and output wrapped
  // in a context message.
  const std::vector<Row> rows = {
      {"already 1",
       [](FakeCommandRunner& f) {
         f.On({"sysctl", "-n"}).Return("1");
       },
       false, ""},
      {"0",
       [](FakeCommandRunner& f) {
         f.On({"sysctl", "-n"}).Return("0");
       },
       true, ""},
      {"odd text",
       [](FakeCommandRunner& f) {
         f.On({"sysctl", "-n"}).Return("1 1");
       },
       true, ""},
      {"read fails",
       [](FakeCommandRunner& f) {
         f.On({"sysctl", "-n"}).Fail("boom");
       },
       true, ""},
      {"write fails",
       [](FakeCommandRunner& f) {
         f.On({"sysctl", "-w"}).FailExit(255, "sysctl: permission denied on key \"net.ipv4.ip_forward\"");
       },
       true,
       "enable ip_forward (required for relay/gateway): sysctl -w net.ipv4.ip_forward=1 failed: exit status "
       "255 "
       "(output: sysctl: permission denied on key \"net.ipv4.ip_forward\")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeCommandRunner fake;
    row.arrange(fake);
    auto st = EnableIPv4Forwarding(fake);
    // An empty expected error stands for success.
    EXPECT_EQ(st ? "" : st.error().message(), row.error);
    EXPECT_EQ(fake.CallsText(), std::string("sysctl -n net.ipv4.ip_forward\n") +
                                    (row.writes ? "sysctl -w net.ipv4.ip_forward=1\n" : ""));
  }
}

TEST(ReconcileNAT, BadInputFailsBeforeAnyCommand) {
  struct Row {
    std::string overlay;
    std::vector<std::string> subnets;
    std::string want;
  };
  // A subnet error quotes the raw entry, padding included, while the inner CIDR message shows it
  // trimmed ("lan"). A blank entry counts as empty, a /33 or a missing prefix as invalid, and IPv6
  // as unsupported. A bad entry after a good one still fails the whole call.
  const std::vector<Row> rows = {
      {"10.99.0.0/24",
       {"192.168.50.0/24", "10.0.0.0/33"},
       "invalid advertised subnet \"10.0.0.0/33\": invalid CIDR address: 10.0.0.0/33"},
      {"10.99.0.0/24", {"fd00:1::/64"}, "invalid advertised subnet \"fd00:1::/64\": only IPv4 is supported"},
      {"10.99.0.0/24", {" "}, "invalid advertised subnet \" \": empty CIDR"},
      {"10.99.0.0/24", {" lan "}, "invalid advertised subnet \" lan \": invalid CIDR address: lan"},
      {"", {"192.168.50.0/24"}, "invalid overlay cidr: empty CIDR"},
      {"fd00::/64", {"192.168.50.0/24"}, "invalid overlay cidr: only IPv4 is supported"},
      {"10.99.0.0", {"192.168.50.0/24"}, "invalid overlay cidr: invalid CIDR address: 10.99.0.0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    FakeCommandRunner fake;
    auto st = ReconcileNAT(fake, true, row.overlay, row.subnets, "eth1");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), row.want);
    // Validation failures run no command at all, so the host is left untouched.
    EXPECT_EQ(fake.CallsText(), "");
  }
}

TEST(ConfigureGateway, BadSubnetFailsBeforeAnyCommand) {
  FakeCommandRunner fake;
  // ConfigureGateway validates subnets before its forwarding check, so not even the sysctl read
  // runs.
  auto st = ConfigureGateway(fake, true, true, "10.99.0.0/24", {"fd00:1::/64"}, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid advertised subnet \"fd00:1::/64\": only IPv4 is supported");
  EXPECT_EQ(fake.CallsText(), "");
}

TEST(ReconcileNAT, FailingCommandStopsWithItsMessage) {
  struct Row {
    const char* name;
    std::function<void(FakeCommandRunner&)> arrange;
    std::string want;
    std::string last_call;
  };
  const std::vector<Row> rows = {
      {"create chain",
       [](FakeCommandRunner& f) {
         f.On({"iptables", "-t", "nat", "-N"}).Fail("boom");
       },
       "iptables create chain MESHKEEP_NAT: boom", "iptables -t nat -N MESHKEEP_NAT"},
      {"add jump",
       [](FakeCommandRunner& f) {
         f.On({"iptables", "-t", "nat", "-A", "POSTROUTING"}).Fail("boom");
       },
       "iptables add postrouting jump: boom", "iptables -t nat -A POSTROUTING -j MESHKEEP_NAT"},
      {"flush",
       [](FakeCommandRunner& f) {
         f.On({"iptables", "-t", "nat", "-F"}).Fail("boom");
       },
       "iptables flush chain MESHKEEP_NAT: boom", "iptables -t nat -F MESHKEEP_NAT"},
      {"second rule",
       [](FakeCommandRunner& f) {
         f.FailOn({"iptables", "-t", "nat", "-A", "MESHKEEP_NAT"}, 2, "boom");
       },
       "iptables add masquerade rule for 10.8.0.0/16: boom",
       "iptables -t nat -A MESHKEEP_NAT -s 10.99.0.0/24 -d 10.8.0.0/16 -o eth2 -j MASQUERADE"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeCommandRunner fake;
    FreshHost(fake);
    row.arrange(fake);
    auto st = ReconcileNAT(fake, true, "10.99.0.0/24", {"192.168.50.0/24", "10.8.0.0/16"}, "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), row.want);
    // The failing command, then the removal of whatever was built.
    const auto& calls = fake.calls();
    ASSERT_GE(calls.size(), 4u);
    // The failing command sits fourth from the end because exactly the three kCleanup commands
    // follow it.
    EXPECT_EQ(FakeCommandRunner::Join(calls[calls.size() - 4]), row.last_call);
    EXPECT_TRUE(fake.CallsText().ends_with(kCleanup)) << fake.CallsText();
  }
}

TEST(NormalizeIPv4CIDR, Cases) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"192.168.50.7/24", "192.168.50.0/24"},
      {" 10.1.2.3/8\n", "10.0.0.0/8"},
      {"10.0.0.5/32", "10.0.0.5/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"", "error: empty CIDR"},
      {" \t", "error: empty CIDR"},
      {"10.0.0.0/33", "error: invalid CIDR address: 10.0.0.0/33"},
      {"10.0.0.0", "error: invalid CIDR address: 10.0.0.0"},
      {"fd00::/64", "error: only IPv4 is supported"},
  };
  for (const auto& [in, want] : rows) {
    SCOPED_TRACE(in);
    auto got = NormalizeIPv4CIDR(in);
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), want);
  }
}

TEST(DetectEgressDevForCIDR, ProbesTheFirstHostAndReadsTheDevWord) {
  struct Row {
    std::string cidr;
    std::string route_output;  // answer of `ip route get`
    std::string want_probe;    // empty: no command expected
    std::string want;          // device, or "error: ..."
  };
  // The probe address is the network address plus one, or the address itself for a /32. The device
  // is the word after "dev", even past extra spaces, and a "dev" with nothing after it or output
  // without "dev" is a parse error. Here, unlike in NormalizeIPv4CIDR, a leading space makes the
  // CIDR invalid. Invalid or IPv6 input, IPv4-mapped included, fails before any probe.
  const std::vector<Row> rows = {
      {"192.168.50.0/24", "192.168.50.1 dev eth1 src 192.168.50.2", "192.168.50.1", "eth1"},
      {"192.168.50.7/24", "192.168.50.1 dev eth1 src 192.168.50.2", "192.168.50.1", "eth1"},
      {"10.0.0.5/32", "10.0.0.5 via 10.0.0.1 dev wan0", "10.0.0.5", "wan0"},
      {"10.0.0.0/8", "10.0.0.1 dev  eth9 \n    cache", "10.0.0.1", "eth9"},
      {"192.168.50.0/24", "192.168.50.1 via 10.0.0.1 dev", "192.168.50.1",
       "error: cannot parse egress dev from: 192.168.50.1 via 10.0.0.1 dev"},
      {"192.168.50.0/24", "unreachable", "192.168.50.1", "error: cannot parse egress dev from: unreachable"},
      {" 192.168.50.0/24", "", "", "error: invalid CIDR address:  192.168.50.0/24"},
      {"fd00::/64", "", "", "error: only IPv4 is supported"},
      {"::ffff:10.0.0.0/120", "", "", "error: only IPv4 is supported"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cidr + " -> " + row.want);
    FakeCommandRunner fake;
    fake.On({"ip", "route", "get"}).Return(row.route_output);
    auto got = DetectEgressDevForCIDR(fake, row.cidr);
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), row.want);
    EXPECT_EQ(fake.CallsText(), row.want_probe.empty() ? "" : "ip route get " + row.want_probe + "\n");
  }
}

TEST(DetectEgressDevForCIDR, LocalRouteFindsTheInterfaceHoldingTheSubnetNeverLo) {
  struct Row {
    std::string route_output;
    std::string addr_output;  // answer of `ip -o -4 addr show to`
    std::string want;
  };
  // When the route is local or its dev is lo, the detector lists IPv4 addresses within the subnet
  // and returns an interface other than lo, so eth1@if9 still yields eth1. Empty output, or output
  // naming only lo, is an error that names both the probe address and the subnet.
  const std::vector<Row> rows = {
      {"local 192.168.77.1 dev lo src 192.168.77.1 uid 0",
       "3: lan0    inet 192.168.77.1/24 scope global lan0\\       valid_lft forever", "lan0"},
      {"192.168.77.1 dev lo src 127.0.0.1",
       "1: lo    inet 192.168.77.9/32 scope host lo\n4: eth1@if9    inet 192.168.77.1/24 scope global eth1",
       "eth1"},
      {"local 192.168.77.1 table local", "",
       "error: route to 192.168.77.1 is local and no interface but lo holds "
       "an address in 192.168.77.0/24"},
      {"local 192.168.77.1 dev lo", "1: lo    inet 192.168.77.1/24 scope host lo",
       "error: route to 192.168.77.1 is local and no interface but lo holds an address in 192.168.77.0/24"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.route_output);
    FakeCommandRunner fake;
    fake.On({"ip", "route", "get"}).Return(row.route_output);
    fake.On({"ip", "-o", "-4", "addr"}).Return(row.addr_output);
    auto got = DetectEgressDevForCIDR(fake, "192.168.77.0/24");
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), row.want);
    // Both steps always run: the route probe for the first host, then the address listing for the
    // subnet.
    EXPECT_EQ(fake.CallsText(), "ip route get 192.168.77.1\nip -o -4 addr show to 192.168.77.0/24\n");
  }
}

TEST(DetectEgressDevForCIDR, RunnerErrorIsReturnedUnchanged) {
  FakeCommandRunner fake;
  fake.On({"ip", "route", "get"}).FailExit(2, "RTNETLINK answers: Network is unreachable");
  // The runner's error, with its command, exit status and output, comes back without added
  // context; ConfigureGateway adds its own prefixes on top, as the skip warning earlier shows.
  auto got = DetectEgressDevForCIDR(fake, "192.168.50.0/24");
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().message(),
      "ip route get 192.168.50.1 failed: exit status 2 (output: RTNETLINK answers: Network is unreachable)");
}

}  // namespace
}  // namespace meshkeep::wg
