// The WireGuard apply at 1000 peers on real userspace WireGuard, the diff
// apply against the one command per peer apply (today's before this
// change), measured side by side in one run:
//
//   1. one changed peer in a 1000-peer interface: time and spawns of
//      ConfigureInterface (diff) against the same four base commands plus
//      ReconcilePeers and ConfigurePeers (full), rounds interleaved;
//   2. the first apply of 1000 peers onto an empty interface, both ways;
//   3. daemon start to its first health answer with a 1000-node state: the
//      real Server::New (which applies the state once) and API listener on
//      loopback, with the real runner; routes and gateway included.
//
// Needs root and wireguard-go: it moves itself into a private network and
// mount namespace first, so nothing on the host changes.
// Usage: wg_apply_bench [rounds] (default 5).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../tests/host/host_env.h"
#include "api/api_server.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/http_client.h"
#include "base/random.h"
#include "bench_stats.h"
#include "cluster/state.h"
#include "config/store.h"
#include "daemon/server.h"
#include "lifecycle/init.h"
#include "wg/interface.h"
#include "wg/keys.h"
#include "wg/runner.h"

namespace {

using namespace meshkeep;
using bench::Clock;
using bench::Median;
using bench::Ms;

constexpr int kPeers = 1000;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "wg_apply_bench: %s\n", what.c_str());
  std::exit(1);
}

void Must(const base::Status& s, const char* what) {
  if (!s) Die(std::string(what) + ": " + s.error().message());
}

// The real runner, counting the processes it starts.
class CountingRunner final : public wg::CommandRunner {
 public:
  base::Result<std::string> Run(const std::string& program, const std::vector<std::string>& args,
                                std::optional<std::string_view> input = std::nullopt) override {
    ++spawns;
    return real_.Run(program, args, input);
  }
  std::atomic<int> spawns{0};

 private:
  wg::RealCommandRunner real_;
};

// The apply as it was: every step of ConfigureInterface, with one command
// per peer and one per removal.
base::Status FullApply(wg::CommandRunner& runner, const std::string& iface, const std::string& key,
                       const std::vector<wg::PeerConfig>& peers) {
  MK_TRY(wg::EnsureInterfaceExists(runner, iface));
  MK_TRY(wg::ConfigureKeysAndPort(runner, iface, key, 51820));  // the diff interface listens on 51821
  MK_TRY(wg::ConfigureAddress(runner, iface, "10.99.0.1/16"));
  if (auto r = runner.Run("ip", {"link", "set", "up", "dev", iface}); !r) return base::Fail(r.error());
  MK_TRY(wg::ReconcilePeers(runner, iface, peers));
  return wg::ConfigurePeers(runner, iface, peers);
}

std::string RandomKey() {
  auto raw = base::RandomBytes(32);
  if (!raw) Die("random");
  return base::Base64Encode(*raw);
}

std::vector<wg::PeerConfig> Peers() {
  std::vector<wg::PeerConfig> peers;
  for (int i = 0; i < kPeers; ++i) {
    // Shaped like node peers (endpoint, keepalive 25); the endpoints are on
    // the namespace's loopback, where nobody answers a handshake.
    peers.push_back({RandomKey(),
                     "127.0.0.1:" + std::to_string(40000 + i),
                     {"10.99." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250) + "/32"},
                     25});
  }
  return peers;
}

// A 1000-node state whose node 1 is the local node, in a fresh base dir;
// its interface name is iface.
config::Paths WriteLargeCluster(const std::string& dir, const std::string& iface) {
  config::Paths paths = config::PathsIn(dir);
  lifecycle::InitOptions o;
  o.network_name = "bench";
  o.network_cidr = "10.99.0.0/16";
  o.api_listen = "127.0.0.1:0";
  if (auto token = lifecycle::InitFirstNode(paths, o); !token) Die("init: " + token.error().message());
  auto cfg = config::LoadClusterConfigWithMigrations(paths);
  if (!cfg) Die("load config");
  cfg->value.interface_name = iface;
  Must(config::SaveClusterConfig(paths, cfg->value), "save config");
  auto st = config::LoadStateWithMigrations(paths);
  if (!st) Die("load state");
  cluster::State state = st->value;
  for (int i = 2; i <= kPeers; ++i) {
    cluster::Node n;
    n.id = base::HexEncode(*base::RandomBytes(16));
    n.hostname = "node-" + std::to_string(i);
    n.wg_public_key = RandomKey();
    n.wg_address = "10.99." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    n.public_endpoint = "127.0.0.1:" + std::to_string(40000 + i);
    state.nodes.emplace(n.id, n);
  }
  state.version = cluster::NewVersion(base::SystemClock().Now());
  Must(config::SaveState(paths, state), "save state");
  return paths;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (!hosttest::IsRoot()) Die("needs root (it runs in a network namespace of its own)");
  if (!hosttest::InPath("wireguard-go")) Die("wireguard-go is not installed");
  Must(hosttest::EnterFreshNamespaces(), "enter namespaces");

  auto self = wg::GenerateKeypair();
  if (!self) Die(self.error().message());
  const std::string full_if = "mkfull0", diff_if = "mkdiff0";
  auto wgo_full = hosttest::WireguardGo::Start(full_if);
  auto wgo_diff = hosttest::WireguardGo::Start(diff_if);
  if (!wgo_full || !wgo_diff) Die("start wireguard-go");

  std::vector<wg::PeerConfig> peers = Peers();
  CountingRunner runner;

  // 2. First apply onto an empty interface.
  auto t0 = Clock::now();
  Must(FullApply(runner, full_if, self->private_key, peers), "full apply");
  const double first_full_ms = Ms(Clock::now() - t0);
  const int first_full_spawns = runner.spawns.exchange(0);
  t0 = Clock::now();
  Must(wg::ConfigureInterface(runner, diff_if, self->private_key, 51821, "10.99.0.1/16", peers),
       "diff apply");
  const double first_diff_ms = Ms(Clock::now() - t0);
  const int first_diff_spawns = runner.spawns.exchange(0);

  // 1. One changed peer per round (a new endpoint), both ways, interleaved.
  std::vector<double> full_ms, diff_ms;
  int full_spawns = 0, diff_spawns = 0;
  for (int r = 0; r < rounds; ++r) {
    peers[static_cast<size_t>(r * 97 % kPeers)].endpoint = "127.0.0.2:" + std::to_string(50000 + r);
    t0 = Clock::now();
    Must(FullApply(runner, full_if, self->private_key, peers), "full apply");
    full_ms.push_back(Ms(Clock::now() - t0));
    full_spawns = runner.spawns.exchange(0);
    t0 = Clock::now();
    Must(wg::ConfigureInterface(runner, diff_if, self->private_key, 51821, "10.99.0.1/16", peers),
         "diff apply");
    diff_ms.push_back(Ms(Clock::now() - t0));
    diff_spawns = runner.spawns.exchange(0);
  }
  wgo_full->get()->Stop();
  wgo_diff->get()->Stop();

  // 3. Daemon start with a 1000-node state on a fresh interface.
  std::string dir = (std::filesystem::temp_directory_path() / "meshkeep-wg-apply-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) Die("mkdtemp");
  const std::string daemon_if = "mkstart0";
  const config::Paths paths = WriteLargeCluster(dir, daemon_if);
  auto wgo_start = hosttest::WireguardGo::Start(daemon_if);
  if (!wgo_start) Die(wgo_start.error().message());
  daemon::ServerOptions options;
  options.run_gossip = false;
  runner.spawns = 0;
  const auto start = Clock::now();
  auto srv = daemon::Server::New(paths, runner, options);
  if (!srv) Die("server: " + srv.error().message());
  const double new_ms = Ms(Clock::now() - start);
  const int start_spawns = runner.spawns.load();
  api::ApiServer api(**srv);
  std::thread serve([&] { (void)api.ListenAndServe(); });
  double health_ms = -1;
  for (int i = 0; i < 20000 && health_ms < 0; ++i) {
    if (const int port = api.plain_port(); port != 0) {
      base::HttpRequest req;
      req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/health";
      req.timeout = base::kSecond;
      if (auto r = base::HttpDo(req); r && r->status == 200) health_ms = Ms(Clock::now() - start);
    }
    if (health_ms < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  api.Shutdown();
  serve.join();
  srv->reset();
  wgo_start->get()->Stop();
  std::filesystem::remove_all(dir);

  std::printf("one changed peer of %d (median of %d rounds):\n", kPeers, rounds);
  std::printf("  full apply: %9.1f ms  %5d spawns\n", Median(full_ms), full_spawns);
  std::printf("  diff apply: %9.1f ms  %5d spawns   (%.0fx faster)\n", Median(diff_ms), diff_spawns,
              Median(full_ms) / Median(diff_ms));
  std::printf("first apply of %d peers onto an empty interface:\n", kPeers);
  std::printf("  full apply: %9.1f ms  %5d spawns\n", first_full_ms, first_full_spawns);
  std::printf("  diff apply: %9.1f ms  %5d spawns\n", first_diff_ms, first_diff_spawns);
  std::printf("daemon start with a %d-node state (wireguard-go already running):\n", kPeers);
  std::printf("  Server::New (state applied, routes and gateway included): %8.1f ms  %d spawns\n", new_ms,
              start_spawns);
  std::printf("  start to first health answer:                             %8.1f ms\n", health_ms);
  return 0;
}
