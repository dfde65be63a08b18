// The status page's data request, GET /api/v1/ui/summary, which the page
// repeats every few seconds: for each cluster size the handler's time and the
// answer's size (goal: under 200 kB at 300 nodes). With --write DIR the
// answers are also written to DIR/summary-<nodes>.json, which
// bench/ui_bench.py serves to a headless browser to time the drawing.
//
// A real Server (host commands absorbed) serves the handler directly,
// without a socket. The cluster is the one of topology_bench: a tenth of the
// nodes are relays with endpoints, half of the others have no endpoint
// (relay-routed), every node advertises one subnet and has one client; ids
// are 32 hexadecimal characters like real ones, host names are FQDNs.
//
//   ui_summary_bench [--write DIR] [repetitions, default 5] [sizes..., default 50 300]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "api/handlers.h"
#include "api/http_types.h"
#include "base/clock.h"
#include "base/netaddr.h"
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
  std::fprintf(stderr, "ui_summary_bench: %s\n", what.c_str());
  std::exit(1);
}

class NullRunner final : public wg::CommandRunner {
 public:
  base::Result<std::string> Run(const std::string&, const std::vector<std::string>&,
                                std::optional<std::string_view>) override {
    return "";
  }
};

// A field of /proc/self/status in kB ("VmHWM", "VmRSS").
long StatusKB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Resets the peak resident size to the current one.
void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::string Octets(int i) {
  return std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

cluster::State MakeCluster(cluster::State s, int n) {
  const std::string key = wg::GenerateKeypair().value().public_key;
  s.cluster.network_cidr = "10.0.0.0/8";
  s.nodes.set_present();
  s.clients.set_present();
  for (int i = 1; i < n; ++i) {
    cluster::Node node;
    char id[33];
    std::snprintf(id, sizeof id, "%08x%024x", 0x5eed0000u + unsigned(i), i);
    node.id = id;
    node.hostname = "node-" + std::to_string(i) + ".dc" + std::to_string(i % 3 + 1) + ".example.net";
    node.wg_address = "10.1." + Octets(i);
    // Distinct keys without paying for key generation: vary the first bytes.
    node.wg_public_key = std::to_string(100000 + i) + key.substr(6);
    const bool relay = i % 10 == 0;
    if (relay || i % 2 == 0) node.public_endpoint = "192.0.2." + std::to_string(i % 250 + 1) + ":51820";
    node.relay = relay;
    node.advertised_subnets = {{"172.16." + std::to_string(i % 250) + ".0/24"}};
    node.last_seen = base::SystemClock().Now();
    s.nodes.emplace(node.id, node);

    cluster::ClientPeer c;
    c.id = node.id;
    c.id[0] = 'c';
    c.name = "laptop-" + std::to_string(i);
    c.wg_public_key = "c" + std::to_string(100000 + i) + key.substr(7);
    c.assigned_ip = "10.2." + Octets(i);
    c.attached_node_id = node.id;
    s.clients.emplace(c.id, c);
  }
  s.version = cluster::NewVersion(base::SystemClock().Now());
  return s;
}

void Run(int n, int reps, const std::string& write_dir) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("ui-summary-bench-" + std::to_string(getpid()))).string();
  const config::Paths paths = config::PathsIn(dir);
  if (!config::EnsureBaseDir(paths)) Die("base dir");
  lifecycle::InitOptions o;
  o.network_name = "bench";
  o.network_cidr = "10.0.0.0/8";
  o.api_listen = "127.0.0.1:0";
  if (!lifecycle::InitFirstNode(paths, o)) Die("init");
  auto loaded = config::LoadStateWithMigrations(paths);
  if (!loaded) Die("load state");
  if (!config::SaveState(paths, MakeCluster(loaded->value, n))) Die("save state");
  auto cfg = config::LoadClusterConfigWithMigrations(paths);
  if (!cfg) Die("load config");

  NullRunner runner;
  daemon::ServerOptions options;
  options.run_gossip = false;
  auto srv = daemon::Server::New(paths, runner, options);
  if (!srv) Die("server: " + srv.error().message());

  api::Request req;
  req.method = "GET";
  req.path = "/api/v1/ui/summary";
  req.headers = {{"X-Admin-Token", cfg->value.admin_token}};
  req.remote_addr = "127.0.0.1:40000";
  req.remote_ip = base::IP::Parse("127.0.0.1");

  std::vector<double> ms;
  size_t bytes = 0;
  long peak_rise_kb = 0;
  for (int r = 0; r < reps; ++r) {
    ResetPeak();
    const long base_kb = StatusKB("VmRSS");
    const auto start = Clock::now();
    api::Response res;
    api::HandleUiSummary(**srv, req, res);
    const auto end = Clock::now();
    const long peak_kb = StatusKB("VmHWM");
    if (res.status != 200) Die("status " + std::to_string(res.status) + ": " + res.body);
    bytes = res.body.size();
    peak_rise_kb = std::max(peak_rise_kb, peak_kb - base_kb);
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%5d nodes  %5d clients  median %8.2f ms  (min %8.2f)  answer %9zu bytes  peak rise %7ld kB\n",
              n, n - 1, ms[ms.size() / 2], ms.front(), bytes, peak_rise_kb);
  if (!write_dir.empty()) {
    api::Response res;
    api::HandleUiSummary(**srv, req, res);
    std::ofstream(write_dir + "/summary-" + std::to_string(n) + ".json") << res.body;
  }
  srv->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace meshkeep::bench

int main(int argc, char** argv) {
  std::string write_dir;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--write") == 0) {
    write_dir = argv[2];
    first = 3;
  }
  int reps = argc > first ? std::atoi(argv[first]) : 5;
  if (reps < 1) reps = 1;
  std::vector<int> sizes;
  for (int i = first + 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {50, 300};
  for (int n : sizes) meshkeep::bench::Run(n, reps, write_dir);
  return 0;
}
