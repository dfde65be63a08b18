// The diff apply against the one command per peer apply on real userspace
// WireGuard interfaces: random sequences of desired peer lists, with hand
// edits in between, must leave both interfaces exactly alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/strings.h"
#include "host_env.h"
#include "wg/interface.h"
#include "wg/keys.h"
#include "wg/peer_apply.h"
#include "wg/runner.h"

namespace meshkeep::wg {
namespace {

// Each interface's peers in a comparable form: one line per peer with the
// fields an apply sets (key, endpoint, allowed IPs as a sorted set,
// keepalive), sorted. Handshake and transfer counters are left out.
std::string PeerView(RealCommandRunner& runner, const std::string& iface) {
  auto dump = runner.Run("wg", {"show", iface, "dump"});
  EXPECT_TRUE(dump) << dump.error().message();
  if (!dump) return "";
  std::vector<std::string> lines;
  const auto all = base::Split(*dump, '\n');
  for (size_t i = 1; i < all.size(); ++i) {
    const auto f = base::Split(all[i], '\t');
    if (f.size() < 8) continue;
    std::vector<std::string> ips;
    for (auto ip : base::Split(f[3], ',')) ips.emplace_back(ip);
    std::sort(ips.begin(), ips.end());
    std::string joined;
    for (const std::string& ip : ips) joined += ip + ",";
    lines.push_back(std::string(f[0]) + " " + std::string(f[2]) + " " + joined + " " + std::string(f[7]));
  }
  std::sort(lines.begin(), lines.end());
  std::string view;
  for (const std::string& l : lines) view += l + "\n";
  return view;
}

class PeerApplyEquivalence : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!hosttest::IsRoot()) {
      if (hosttest::OnCI()) FAIL() << "real-host tests need root on CI";
      GTEST_SKIP() << "needs root to create a network namespace";
    }
    const base::Status& entered = hosttest::EnterFreshNamespacesOnce();
    ASSERT_TRUE(entered) << "enter private namespaces: " << entered.error().message();
    if (!hosttest::InPath("wireguard-go")) {
      if (hosttest::OnCI()) FAIL() << "wireguard-go missing on CI (scripts/install-deps.sh)";
      GTEST_SKIP() << "wireguard-go is not installed (scripts/install-deps.sh installs it)";
    }
    for (const char* iface : {kFull, kDiff}) {
      auto started = hosttest::WireguardGo::Start(iface);
      ASSERT_TRUE(started) << started.error().message();
      wgo_.push_back(std::move(*started));
    }
  }
  void TearDown() override {
    for (auto& w : wgo_) w->Stop();
  }

  static constexpr const char* kFull = "mkfull0";
  static constexpr const char* kDiff = "mkdiff0";
  RealCommandRunner runner_;
  std::vector<std::unique_ptr<hosttest::WireguardGo>> wgo_;
};

TEST_F(PeerApplyEquivalence, RandomSequencesEndAsTheFullApplyEnds) {
  std::vector<std::string> keys;
  for (int i = 0; i < 10; ++i) {
    auto kp = GenerateKeypair();
    ASSERT_TRUE(kp);
    keys.push_back(kp->public_key);
  }
  // A small pool, so peers often share a prefix and move prefixes between
  // each other; some entries are written with host bits set.
  const std::vector<std::string> prefixes = {"10.99.0.2/32", "10.99.0.3/32",    "10.99.0.4/32",
                                             "10.99.0.5/32", "192.168.50.0/24", "192.168.50.1/24",
                                             "10.0.0.0/8",   "fd00::/64",       "10.99.0.6/32"};
  const std::vector<std::string> endpoints = {"", "", "127.0.0.1:51830", "127.0.0.1:51831", "[::1]:51832"};
  const std::vector<int64_t> keepalives = {0, 0, 25, 10};

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };

  for (int step = 0; step < 40; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    std::vector<PeerConfig> desired;
    for (const std::string& key : keys) {
      if (pick(3) == 0) continue;  // about a third of the keys are absent
      PeerConfig p{key, endpoints[pick(endpoints.size())], {}, keepalives[pick(keepalives.size())]};
      const size_t n = pick(3);  // 0 leaves the kernel's allowed IPs alone
      for (size_t i = 0; i < n; ++i) p.allowed_ips.push_back(prefixes[pick(prefixes.size())]);
      desired.push_back(std::move(p));
    }
    if (pick(8) == 0 && !desired.empty()) desired.push_back(desired[pick(desired.size())]);  // a key twice
    std::shuffle(desired.begin(), desired.end(), rng);

    // Now and then, a hand edit made the same on both interfaces.
    if (pick(4) == 0) {
      const std::string& key = keys[pick(keys.size())];
      std::vector<std::string> edit = {"peer",
                                       key,
                                       "allowed-ips",
                                       prefixes[pick(prefixes.size())],
                                       "persistent-keepalive",
                                       std::to_string(1 + pick(30))};
      if (pick(3) == 0) edit = {"peer", key, "remove"};
      for (const char* iface : {kFull, kDiff}) {
        std::vector<std::string> args = {"set", iface};
        args.insert(args.end(), edit.begin(), edit.end());
        auto r = runner_.Run("wg", args);
        ASSERT_TRUE(r) << r.error().message();
      }
      ASSERT_EQ(PeerView(runner_, kFull), PeerView(runner_, kDiff));
    }

    auto full = ReconcilePeers(runner_, kFull, desired);
    ASSERT_TRUE(full) << full.error().message();
    full = ConfigurePeers(runner_, kFull, desired);
    ASSERT_TRUE(full) << full.error().message();
    auto diff = ApplyPeerChanges(runner_, kDiff, desired);
    ASSERT_TRUE(diff) << diff.error().message();
    ASSERT_EQ(PeerView(runner_, kFull), PeerView(runner_, kDiff));
  }
}

}  // namespace
}  // namespace meshkeep::wg
