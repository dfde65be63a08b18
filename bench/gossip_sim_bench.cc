// How fast a change spreads by pull gossip, measured on real daemons: N
// in-process servers on 127.0.0.1..N (overlay 127.0.0.0/24), all listening
// on one port, with host commands absorbed by a runner that does nothing.
// Rounds are driven directly: in a round every node runs GossipOnce once, in
// a fresh random order. A trial commits a change on a random node and counts
// the rounds until every node holds it, and the bytes fetched per round.
//
// The reference figure is what pull gossip with 10 targets per round should
// reach: about log10(N) + 1 rounds.
//
//   gossip_sim_bench [trials per size, default 5] [sizes..., default 10 30 100]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/api_server.h"
#include "base/clock.h"
#include "cluster/ids.h"
#include "cluster/state.h"
#include "config/store.h"
#include "daemon/server.h"
#include "lifecycle/init.h"
#include "wg/keys.h"
#include "wg/runner.h"

namespace meshkeep::bench {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "gossip_sim_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Must(base::Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}

void Must(const base::Status& s, const char* what) {
  if (!s) Die(std::string(what) + ": " + s.error().message());
}

// Host commands cost nothing here: the simulation measures gossip.
class NullRunner final : public wg::CommandRunner {
 public:
  base::Result<std::string> Run(const std::string&, const std::vector<std::string>&,
                                std::optional<std::string_view> = std::nullopt) override {
    return "";
  }
};

struct Daemon {
  config::Paths paths;
  std::unique_ptr<daemon::Server> server;
  std::unique_ptr<api::ApiServer> api;
  std::thread serve;
};

class SimCluster {
 public:
  SimCluster(int n, int port) : base_(MakeTempDir()) {
    nodes_.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      nodes_[i].paths = config::PathsIn(base_ + "/n" + std::to_string(i + 1));
      Must(config::EnsureBaseDir(nodes_[i].paths), "base dir");
    }
    lifecycle::InitOptions o;
    o.network_name = "sim";
    o.network_cidr = "127.0.0.0/24";
    o.api_listen = "127.0.0.1:" + std::to_string(port);
    Must(lifecycle::InitFirstNode(nodes_[0].paths, o), "init");
    cluster::State state = Must(config::LoadStateWithMigrations(nodes_[0].paths), "load state").value;
    config::ClusterConfig cfg = Must(config::LoadClusterConfigWithMigrations(nodes_[0].paths), "load config").value;
    // Every simulated node serves in this process: no TLS listener on the
    // one default port.
    cfg.api_tls_listen.clear();
    Must(config::SaveClusterConfig(nodes_[0].paths, cfg), "save config");
    std::vector<config::NodeConfig> members;
    for (int i = 2; i <= n; ++i) {
      const wg::Keypair keys = Must(wg::GenerateKeypair(), "keypair");
      cluster::Node node;
      node.id = cluster::NewRandomID();
      node.hostname = "node-" + std::to_string(i);
      node.wg_address = "127.0.0." + std::to_string(i);
      node.wg_public_key = keys.public_key;
      node.last_seen = base::SystemClock().Now();
      state.nodes.emplace(node.id, node);
      config::NodeConfig nc;
      nc.node_id = node.id;
      nc.wg_private_key = keys.private_key;
      nc.wg_address = node.wg_address;
      nc.wg_listen_port = config::kDefaultWGListenPort;
      members.push_back(nc);
    }
    state.version = cluster::NewVersion(base::SystemClock().Now());
    Must(config::SaveState(nodes_[0].paths, state), "save state");
    for (int i = 1; i < n; ++i) {
      config::ClusterConfig c = cfg;
      c.api_listen = members[i - 1].wg_address + ":" + std::to_string(port);
      Must(config::SaveClusterConfig(nodes_[i].paths, c), "save config");
      Must(config::SaveNodeConfig(nodes_[i].paths, members[i - 1]), "save node");
      Must(config::SaveState(nodes_[i].paths, state), "save state");
    }

    daemon::ServerOptions options;
    options.run_gossip = false;
    for (Daemon& d : nodes_) {
      d.server = Must(daemon::Server::New(d.paths, runner_, options), "new server");
      d.api = std::make_unique<api::ApiServer>(*d.server);
      api::ApiServer* a = d.api.get();
      // Serving ends with an error when the destructor shuts the server down.
      d.serve = std::thread([a] { (void)a->ListenAndServe(); });
    }
    for (Daemon& d : nodes_) {
      for (int i = 0; i < 1000 && d.api->plain_port() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (d.api->plain_port() == 0)
        Die("a listener did not come up (port " + std::to_string(port) + " taken?)");
    }
  }

  ~SimCluster() {
    for (Daemon& d : nodes_) d.api->Shutdown();
    for (Daemon& d : nodes_) {
      if (d.serve.joinable()) d.serve.join();
    }
    nodes_.clear();
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  int size() const { return static_cast<int>(nodes_.size()); }
  daemon::Server& server(int i) { return *nodes_[static_cast<size_t>(i)].server; }

  // A new document on node i, as an admin change would make it.
  cluster::Version Change(int i, int trial) {
    daemon::Server& srv = server(i);
    return srv.Mutate([&](daemon::Server::Txn& txn) {
      cluster::State next = cluster::CloneState(txn.state());
      cluster::JoinToken t;
      t.id = "sim-" + std::to_string(trial);
      t.created_at = base::SystemClock().Now();
      next.tokens.insert_or_assign(t.id, t);
      next.version = std::max(cluster::NewVersion(base::SystemClock().Now()), next.version + 1);
      const cluster::Version v = next.version;
      Must(txn.Commit(std::move(next)), "commit");
      return v;
    });
  }

  int Holders(cluster::Version v) {
    int n = 0;
    for (int i = 0; i < size(); ++i) {
      n +=
          server(i).Read([&](const daemon::Server::View& view) { return view.state().version >= v ? 1 : 0; });
    }
    return n;
  }

  // Successful fetches so far, summed over all nodes.
  double OkFetches() {
    double total = 0;
    for (int i = 0; i < size(); ++i) {
      const std::string text = server(i).metrics()->Expose();
      const std::string key = "meshkeep_gossip_fetch_total{result=\"ok\"} ";
      if (auto p = text.find(key); p != std::string::npos)
        total += std::strtod(text.c_str() + p + key.size(), nullptr);
    }
    return total;
  }

  // The mean size of one answer of GET /api/v1/state: the encoded state plus
  // the envelope with a 32-character author id.
  double MeanAnswerBytes() {
    double total = 0;
    for (int i = 0; i < size(); ++i)
      total += static_cast<double>(server(i).EncodedStateShared()->size() + 60);
    return total / size();
  }

 private:
  static std::string MakeTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "meshkeep-gossip-sim-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) Die("mkdtemp");
    return tmpl;
  }

  std::string base_;
  NullRunner runner_;
  std::vector<Daemon> nodes_;
};

struct TrialResult {
  int rounds = 0;
  double fetches_per_round = 0;
  double bytes_per_round = 0;
  double seconds_per_round = 0;
};

TrialResult RunTrial(SimCluster& c, std::mt19937& rng, int trial) {
  const int source = static_cast<int>(rng() % static_cast<unsigned>(c.size()));
  const cluster::Version v = c.Change(source, trial);
  std::vector<int> order(static_cast<size_t>(c.size()));
  for (int i = 0; i < c.size(); ++i) order[static_cast<size_t>(i)] = i;

  TrialResult r;
  const double fetched_before = c.OkFetches();
  double bytes = 0;
  const auto start = Clock::now();
  while (c.Holders(v) < c.size()) {
    if (r.rounds == 50) Die("no convergence after 50 rounds");
    const double answer = c.MeanAnswerBytes();
    const double before = c.OkFetches();
    std::shuffle(order.begin(), order.end(), rng);
    for (int i : order) Must(c.server(i).GossipOnce(), "gossip");
    bytes += (c.OkFetches() - before) * answer;
    ++r.rounds;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.fetches_per_round = (c.OkFetches() - fetched_before) / r.rounds;
  r.bytes_per_round = bytes / r.rounds;
  r.seconds_per_round = seconds / r.rounds;
  return r;
}

int Main(int argc, char** argv) {
  int trials = argc > 1 ? std::atoi(argv[1]) : 5;
  if (trials <= 0) trials = 5;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10, 30, 100};
  std::random_device rd;
  std::mt19937 rng(rd());

  std::printf("%5s %6s %14s %12s %10s %14s %10s\n", "nodes", "trials", "rounds min/avg/max", "log10(N)+1",
              "fetch/rnd", "kB/round", "s/round");
  for (int n : sizes) {
    if (n < 2 || n > 254) Die("sizes must be 2..254");
    const int port = 20000 + static_cast<int>(rng() % 12000);
    SimCluster c(n, port);
    int min_r = 1 << 30, max_r = 0;
    double sum_r = 0, fetches = 0, bytes = 0, secs = 0;
    for (int t = 0; t < trials; ++t) {
      const TrialResult r = RunTrial(c, rng, t);
      min_r = std::min(min_r, r.rounds);
      max_r = std::max(max_r, r.rounds);
      sum_r += r.rounds;
      fetches += r.fetches_per_round;
      bytes += r.bytes_per_round;
      secs += r.seconds_per_round;
    }
    std::printf("%5d %6d %8d/%.1f/%d %12.2f %10.0f %14.0f %10.2f\n", n, trials, min_r, sum_r / trials, max_r,
                std::log10(n) + 1, fetches / trials, bytes / trials / 1000, secs / trials);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace meshkeep::bench

int main(int argc, char** argv) {
  return meshkeep::bench::Main(argc, argv);
}
