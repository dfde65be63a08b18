// Host network control against the real tools (ip, wg, iptables, sysctl)
// and userspace WireGuard, inside a network namespace of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/strings.h"
#include "host_env.h"
#include "wg/gateway.h"
#include "wg/interface.h"
#include "wg/keys.h"
#include "wg/peer_status.h"
#include "wg/routes.h"
#include "wg/runner.h"

namespace meshkeep::wg {
namespace {

namespace fs = std::filesystem;

// Skips (or, on CI, fails) unless root; then enters the private namespaces.
#define REQUIRE_PRIVATE_NETNS()                                                        \
  do {                                                                                 \
    if (!hosttest::IsRoot()) {                                                         \
      if (hosttest::OnCI()) FAIL() << "real-host tests need root on CI";               \
      GTEST_SKIP() << "needs root to create a network namespace";                      \
    }                                                                                  \
    const base::Status& entered = hosttest::EnterFreshNamespacesOnce();                \
    ASSERT_TRUE(entered) << "enter private namespaces: " << entered.error().message(); \
  } while (0)

// Like REQUIRE_PRIVATE_NETNS, FAIL and GTEST_SKIP return from the calling function, so in SetUp
// nothing after this macro runs when wireguard-go is not on PATH.
#define REQUIRE_WIREGUARD_GO()                                                                \
  do {                                                                                        \
    if (!hosttest::InPath("wireguard-go")) {                                                  \
      if (hosttest::OnCI()) FAIL() << "wireguard-go missing on CI (scripts/install-deps.sh)"; \
      GTEST_SKIP() << "wireguard-go is not installed (scripts/install-deps.sh installs it)";  \
    }                                                                                         \
  } while (0)

// Runs a command that must succeed and returns its trimmed output.
std::string Must(RealCommandRunner& runner, const std::string& program,
                 const std::vector<std::string>& args) {
  // A failed command records a non-fatal failure and yields an empty string, so the test goes on
  // and the comparisons that follow fail as well.
  auto out = runner.Run(program, args);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : "";
}

// Splits on whitespace into a set, so comparing peer lists ignores their order and any repeats.
std::set<std::string> Words(std::string_view text) {
  std::set<std::string> out;
  for (auto w : base::Fields(text)) out.emplace(w);
  return out;
}

// The tab-separated fields of the dump line that starts with key.
std::vector<std::string> DumpLine(const std::string& dump, const std::string& key) {
  for (auto line : base::Split(dump, '\n')) {
    // The tab after the key keeps a line whose first field merely begins with the key from
    // matching.
    if (line.starts_with(key + "\t")) {
      std::vector<std::string> fields;
      for (auto f : base::Split(line, '\t')) fields.emplace_back(f);
      return fields;
    }
  }
  // No matching line gives an empty vector, which the callers' size assertions then report along
  // with the dump.
  return {};
}

// Each test gets a private temporary directory as TMPDIR, so it can check that configuring the
// interface leaves no key file there; TearDown stops wireguard-go and restores TMPDIR.
class HostWireguard : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETNS();
    REQUIRE_WIREGUARD_GO();
    // mkdtemp rewrites the XXXXXX in place, so templ ends up holding the path it created.
    std::string templ = (fs::temp_directory_path() / "wg-host-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    tmpdir_ = templ;
    const char* old = std::getenv("TMPDIR");
    // Kept apart from the value, so TearDown can tell an unset TMPDIR from one that was set to an
    // empty string.
    had_tmpdir_ = old != nullptr;
    if (old != nullptr) old_tmpdir_ = old;
    setenv("TMPDIR", tmpdir_.c_str(), 1);
  }
  void TearDown() override {
    // wgo_ is still null when a test ends before its daemon has started.
    if (wgo_) wgo_->Stop();
    // An empty tmpdir_ means SetUp stopped early, before it had changed TMPDIR, so there is
    // nothing to restore or remove.
    if (!tmpdir_.empty()) {
      if (had_tmpdir_) {
        setenv("TMPDIR", old_tmpdir_.c_str(), 1);
      } else {
        unsetenv("TMPDIR");
      }
      fs::remove_all(tmpdir_);
    }
  }

  RealCommandRunner runner_;
  // Held by the fixture, so TearDown stops the daemon even when an assertion ends the test early.
  std::unique_ptr<hosttest::WireguardGo> wgo_;
  std::string tmpdir_, old_tmpdir_;
  bool had_tmpdir_ = false;
};

TEST_F(HostWireguard, ConfiguresInterfaceAndExactPeerSet) {
  const std::string iface = "mktest0";
  auto started = hosttest::WireguardGo::Start(iface);
  ASSERT_TRUE(started) << started.error().message();
  wgo_ = std::move(*started);

  auto self = GenerateKeypair();
  ASSERT_TRUE(self);
  std::vector<Keypair> peers;
  for (int i = 0; i < 3; ++i) {
    auto kp = GenerateKeypair();
    ASSERT_TRUE(kp);
    peers.push_back(*kp);
  }
  const std::string& a = peers[0].public_key;
  const std::string& b = peers[1].public_key;
  const std::string& c = peers[2].public_key;

  // Peer a has an endpoint, two allowed IPs and keepalive 25, b has only an address, the third has
  // an empty key, and c has no endpoint and no allowed IPs.
  auto st = ConfigureInterface(runner_, iface, self->private_key, 51820, "10.99.0.1/24",
                               {{a, "127.0.0.1:51821", {"10.99.0.2/32", "192.168.60.0/24"}, 25},
                                {b, "", {"10.99.0.3/32"}, 0},
                                {"", "127.0.0.1:9", {"10.99.0.9/32"}, 0},
                                {c, "", {}, 0}});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(fs::is_empty(tmpdir_)) << "key file left behind";

  const std::string dump = Must(runner_, "wg", {"show", iface, "dump"});
  // The first dump line describes the interface, with its private key, public key and listen port
  // in that order.
  const auto head = base::Split(base::Split(dump, '\n')[0], '\t');
  ASSERT_GE(head.size(), 3u) << dump;
  EXPECT_EQ(head[0], self->private_key);
  EXPECT_EQ(head[1], self->public_key);
  EXPECT_EQ(head[2], "51820");
  // Only a, b and c are expected, so the peer with an empty key is never added.
  EXPECT_EQ(Words(Must(runner_, "wg", {"show", iface, "peers"})), (std::set<std::string>{a, b, c}));
  const auto line_a = DumpLine(dump, a);
  // A wg dump peer line has eight fields: key, preshared key, endpoint, allowed IPs, latest
  // handshake, received bytes, sent bytes and keepalive.
  ASSERT_EQ(line_a.size(), 8u) << dump;
  EXPECT_EQ(line_a[2], "127.0.0.1:51821");
  EXPECT_EQ(line_a[3], "10.99.0.2/32,192.168.60.0/24");
  EXPECT_EQ(line_a[7], "25");
  const auto line_c = DumpLine(dump, c);
  ASSERT_EQ(line_c.size(), 8u) << dump;
  // A peer without an endpoint or allowed IPs shows "(none)", and a keepalive of 0 shows "off".
  EXPECT_EQ(line_c[2], "(none)");
  EXPECT_EQ(line_c[3], "(none)");
  EXPECT_EQ(line_c[7], "off");

  // The spaces on both sides make the match cover the whole address field, so a longer prefix such
  // as /240 would not count.
  EXPECT_NE(Must(runner_, "ip", {"-o", "address", "show", "dev", iface}).find(" 10.99.0.1/24 "),
            std::string::npos);
  // ",UP" looks for the flag inside the angle-bracketed flag list of the link line.
  EXPECT_NE(Must(runner_, "ip", {"link", "show", "dev", iface}).find(",UP"), std::string::npos);

  auto statuses = GetPeerStatuses(runner_, iface);
  ASSERT_TRUE(statuses) << statuses.error().message();
  ASSERT_EQ(statuses->size(), 3u);
  // Statuses are keyed by public key; b has no endpoint and has never shaken hands, so its
  // handshake time is zero.
  EXPECT_EQ(statuses->at(a).observed_endpoint, "127.0.0.1:51821");
  EXPECT_EQ(statuses->at(b).observed_endpoint, "");
  EXPECT_TRUE(statuses->at(b).latest_handshake_time.IsZero());

  // A smaller list drops the extra peers; what a peer command leaves out
  // (here a's endpoint and keepalive) stays as the kernel had it.
  st = ConfigureInterface(runner_, iface, self->private_key, 0, "10.99.0.1/24",
                          {{a, "", {"10.99.0.2/32"}, 0}});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(fs::is_empty(tmpdir_)) << "key file left behind";
  const std::string dump2 = Must(runner_, "wg", {"show", iface, "dump"});
  EXPECT_EQ(Words(Must(runner_, "wg", {"show", iface, "peers"})), (std::set<std::string>{a}));
  const auto line_a2 = DumpLine(dump2, a);
  ASSERT_EQ(line_a2.size(), 8u) << dump2;
  EXPECT_EQ(line_a2[2], "127.0.0.1:51821");
  EXPECT_EQ(line_a2[3], "10.99.0.2/32");
  EXPECT_EQ(line_a2[7], "25");
  EXPECT_EQ(base::Split(base::Split(dump2, '\n')[0], '\t')[2], "51820");  // port 0: left alone

  statuses = GetPeerStatuses(runner_, iface);
  ASSERT_TRUE(statuses) << statuses.error().message();
  EXPECT_EQ(statuses->size(), 1u);

  // An empty list removes every peer.
  ASSERT_TRUE(ConfigureInterface(runner_, iface, self->private_key, 51820, "10.99.0.1/24", {}));
  EXPECT_EQ(Must(runner_, "wg", {"show", iface, "peers"}), "");
}

class HostNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_NETNS();
    // Set only once the namespaces have been entered; a skip or failure in the macro returns
    // before this line, and TearDown then deletes nothing.
    in_private_netns_ = true;
  }

  // A veth pair, both ends up, the first with address (may be empty).
  void AddVeth(const std::string& name, const std::string& peer, const std::string& address) {
    // Each pair's first end is one of the names TearDown deletes; removing one end of a veth
    // removes its peer too.
    Must(runner_, "ip", {"link", "add", name, "type", "veth", "peer", "name", peer});
    if (!address.empty()) Must(runner_, "ip", {"address", "add", address, "dev", name});
    Must(runner_, "ip", {"link", "set", "up", "dev", name});
    Must(runner_, "ip", {"link", "set", "up", "dev", peer});
  }
  void TearDown() override {
    // Only ever inside our own namespace: never delete a host's device.
    if (in_private_netns_) {
      // The namespaces are entered once per process and shared by every test, so devices would
      // otherwise carry over to later tests; errors are ignored because a test may not have made a
      // given device.
      for (const char* dev : {"mkr0", "mkl0", "mkg0"}) (void)runner_.Run("ip", {"link", "del", dev});
    }
  }

  RealCommandRunner runner_;
  bool in_private_netns_ = false;
};

TEST_F(HostNetwork, RealRunnerReportsToolFailures) {
  auto out = runner_.Run("ip", {"link", "show", "dev", "nosuch0"});
  ASSERT_FALSE(out);
  // The message gives the program, its arguments, the exit status and the tool's own output.
  EXPECT_EQ(out.error().message(),
            "ip link show dev nosuch0 failed: exit status 1 (output: Device \"nosuch0\" does not exist.)");
}

TEST_F(HostNetwork, ReconcileRoutesOwnsOnlyProto77Routes) {
  AddVeth("mkr0", "mkr1", "");
  // This route carries no proto 77, so it stands for a route owned by something else on the same
  // prefix.
  Must(runner_, "ip", {"route", "add", "172.16.5.0/24", "dev", "mkr1"});
  auto proto77 = [&] { return Must(runner_, "ip", {"route", "show", "proto", "77"}); };

  ::testing::internal::CaptureStderr();
  auto st =
      ReconcileRoutes(runner_, "mkr0", {"10.20.0.0/16", " 10.30.1.7/24", "172.16.5.0/24", "10.40.0.9/32"});
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(proto77(),
            "10.20.0.0/16 dev mkr0 scope link \n"
            "10.30.1.0/24 dev mkr0 scope link \n"
            "10.40.0.9 dev mkr0 scope link");
  EXPECT_NE(log.find("route conflict for 172.16.5.0/24: already exists and is not via mkr0; leaving as-is. "
                     "existing: 172.16.5.0/24 dev mkr1 scope link"),
            std::string::npos)
      << log;

  // A route of ours on the wrong device is corrected; dropped ones go, the
  // host route too although it lists without "/32".
  Must(runner_, "ip", {"route", "replace", "10.30.1.0/24", "dev", "mkr1", "proto", "77"});
  ASSERT_TRUE(ReconcileRoutes(runner_, "mkr0", {"10.30.1.0/24"}));
  EXPECT_EQ(proto77(), "10.30.1.0/24 dev mkr0 scope link");

  ASSERT_TRUE(ReconcileRoutes(runner_, "mkr0", {}));
  EXPECT_EQ(proto77(), "");
  EXPECT_EQ(Must(runner_, "ip", {"route", "show", "exact", "172.16.5.0/24"}),
            "172.16.5.0/24 dev mkr1 scope link");
}

TEST_F(HostNetwork, GatewayBuildsAndRemovesTheNatChain) {
  AddVeth("mkl0", "mkl1", "192.168.50.2/24");
  // Returns the failed result instead of output, so it can also show that the chain no longer
  // exists.
  auto chain = [&] { return runner_.Run("iptables", {"-t", "nat", "-S", "MESHKEEP_NAT"}); };
  auto jumps = [&] {
    const std::string rules = Must(runner_, "iptables", {"-t", "nat", "-S", "POSTROUTING"});
    size_t n = 0;
    // Counting jump lines shows that a second round adds no duplicate jump from POSTROUTING.
    for (auto line : base::Split(rules, '\n')) n += line == "-A POSTROUTING -j MESHKEEP_NAT";
    return n;
  };

  // Two identical rounds check that reconfiguring rebuilds the same chain instead of adding rules
  // to it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto st =
        ConfigureGateway(runner_, true, true, "10.99.0.0/24", {"192.168.50.7/24", "192.168.50.0/24"}, "");
    ASSERT_TRUE(st) << st.error().message();
    auto rules = chain();
    ASSERT_TRUE(rules) << rules.error().message();
    EXPECT_EQ(*rules,
              "-N MESHKEEP_NAT\n-A MESHKEEP_NAT -s 10.99.0.0/24 -d 192.168.50.0/24 -o mkl0 -j MASQUERADE");
    EXPECT_EQ(jumps(), 1u);
  }
  EXPECT_EQ(Must(runner_, "sysctl", {"-n", "net.ipv4.ip_forward"}), "1");

  ASSERT_TRUE(ConfigureGateway(runner_, false, true, "10.99.0.0/24", {"10.8.0.0/16"}, " mkl1 "));
  EXPECT_EQ(chain().value_or(""),
            "-N MESHKEEP_NAT\n-A MESHKEEP_NAT -s 10.99.0.0/24 -d 10.8.0.0/16 -o mkl1 -j MASQUERADE");

  ASSERT_TRUE(ConfigureGateway(runner_, false, false, "10.99.0.0/24", {"10.8.0.0/16"}, ""));
  // Disabling both flags deletes the chain as well as its jump, so listing it now fails.
  EXPECT_FALSE(chain());
  EXPECT_EQ(jumps(), 0u);
  // Forwarding is never switched back off.
  EXPECT_EQ(Must(runner_, "sysctl", {"-n", "net.ipv4.ip_forward"}), "1");
  // Cleaning up what is already gone is not an error.
  ASSERT_TRUE(ConfigureGateway(runner_, false, false, "", {}, ""));
}

// The kernel answers `local ... dev lo` for the gateway's own .1; the rule
// must name the LAN's interface, and a subnet without a route is skipped.
TEST_F(HostNetwork, GatewayOwningTheFirstAddressMasqueradesOnItsLan) {
  AddVeth("mkg0", "mkg1", "192.168.60.1/24");
  ::testing::internal::CaptureStderr();
  auto st = ConfigureGateway(runner_, false, true, "10.99.0.0/24", {"192.168.60.0/24", "198.18.0.0/24"}, "");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(runner_.Run("iptables", {"-t", "nat", "-S", "MESHKEEP_NAT"}).value_or(""),
            "-N MESHKEEP_NAT\n-A MESHKEEP_NAT -s 10.99.0.0/24 -d 192.168.60.0/24 -o mkg0 -j MASQUERADE");
  EXPECT_NE(log.find("gateway nat for 198.18.0.0/24 skipped"), std::string::npos) << log;
  // The namespace is shared by later tests, so the chain is removed here.
  ASSERT_TRUE(ConfigureGateway(runner_, false, false, "", {}, ""));
}

}  // namespace
}  // namespace meshkeep::wg
