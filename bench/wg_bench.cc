// Host-command cost of the one command per peer apply: one run with 100
// peers on a real userspace WireGuard interface (5 base commands + 100 peer
// commands, no removals) against 105 bare spawns of /bin/true, timed in the same process
// and interleaved round by round so both see the same machine load.
//
// Needs root: it moves itself into a private network and mount namespace
// first, so nothing on the host changes. Usage: wg_bench [rounds] (default 7).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "../tests/host/host_env.h"
#include "base/process.h"
#include "wg/interface.h"
#include "wg/keys.h"
#include "wg/runner.h"

namespace {

using namespace meshkeep;
using bench::Clock;
using bench::Median;
using bench::Ms;

constexpr int kPeers = 100;
constexpr int kSpawns = 105;

int Fail(const std::string& what) {
  std::fprintf(stderr, "wg_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  if (!hosttest::IsRoot()) return Fail("needs root (it runs in a network namespace of its own)");
  if (!hosttest::InPath("wireguard-go")) return Fail("wireguard-go is not installed");
  if (auto st = hosttest::EnterFreshNamespaces(); !st)
    return Fail("enter namespaces: " + st.error().message());

  const std::string iface = "mkbench0";
  auto wgo = hosttest::WireguardGo::Start(iface);
  if (!wgo) return Fail(wgo.error().message());

  auto self = wg::GenerateKeypair();
  if (!self) return Fail(self.error().message());
  std::vector<wg::PeerConfig> peers;
  for (int i = 0; i < kPeers; ++i) {
    auto kp = wg::GenerateKeypair();
    if (!kp) return Fail(kp.error().message());
    // Endpoints on loopback inside the namespace; no keepalive, so nothing is sent.
    peers.push_back({kp->public_key,
                     "127.0.0.1:" + std::to_string(40000 + i),
                     {"10.99." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250) + "/32"},
                     0});
  }

  wg::RealCommandRunner runner;
  // The one command per peer apply (ConfigureInterface itself now runs only
  // what differs: bench/wg_apply_bench.cc compares the two). This bench
  // measures what the runner and the tools add to a spawn, per command.
  auto configure = [&]() -> base::Status {
    MK_TRY(wg::EnsureInterfaceExists(runner, iface));
    MK_TRY(wg::ConfigureKeysAndPort(runner, iface, self->private_key, 51820));
    MK_TRY(wg::ConfigureAddress(runner, iface, "10.99.0.1/16"));
    if (auto r = runner.Run("ip", {"link", "set", "up", "dev", iface}); !r) return base::Fail(r.error());
    MK_TRY(wg::ReconcilePeers(runner, iface, peers));
    return wg::ConfigurePeers(runner, iface, peers);
  };
  // First run creates the peers; the timed runs are steady-state reconciles.
  if (auto st = configure(); !st) return Fail(st.error().message());

  std::vector<double> configure_ms, spawn_ms;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    if (auto st = configure(); !st) return Fail(st.error().message());
    configure_ms.push_back(Ms(Clock::now() - t0));

    t0 = Clock::now();
    for (int i = 0; i < kSpawns; ++i) {
      auto res = base::RunProcess({"/bin/true"});
      if (!res || !res->ok()) return Fail("/bin/true failed");
    }
    spawn_ms.push_back(Ms(Clock::now() - t0));
  }
  wgo->get()->Stop();

  const double c = Median(configure_ms), s = Median(spawn_ms);
  std::printf("rounds: %d (median of each)\n", rounds);
  std::printf("per-peer apply, %d peers (%d commands):     %8.1f ms  (%.2f ms/command)\n", kPeers, kPeers + 5,
              c, c / (kPeers + 5));
  std::printf("%d spawns of /bin/true:                  %8.1f ms  (%.2f ms/spawn)\n", kSpawns, s,
              s / kSpawns);
  std::printf("ratio: %.2f (goal <= 1.5)\n", c / s);
  return 0;
}
