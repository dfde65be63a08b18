// Shared by the benchmarks of admin handlers whose answer grows with the
// cluster (topology, the status page's summary): a daemon on a generated
// cluster, its handler called directly without a socket, and the figures
// printed one line per cluster size.
//
// The cluster: a tenth of the nodes are relays with endpoints, half of the
// others have no endpoint (relay-routed), every node advertises one subnet,
// and there is one client per node.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

using AdminHandler = std::function<void(daemon::Server&, const api::Request&, api::Response&)>;

// How the generated records are named: short test names, or ids of 32
// hexadecimal characters and FQDN host names like real ones (what a page
// that prints them pays for).
enum class Naming { kShort, kRealistic };

[[noreturn]] inline void Die(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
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
inline long StatusKB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Resets the peak resident size to the current one.
inline void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

inline std::string Octets(int i) {
  return std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

inline cluster::State MakeCluster(cluster::State s, int n, Naming naming) {
  const std::string key = wg::GenerateKeypair().value().public_key;
  s.cluster.network_cidr = "10.0.0.0/8";
  s.nodes.set_present();
  s.clients.set_present();
  for (int i = 1; i < n; ++i) {
    cluster::Node node;
    if (naming == Naming::kRealistic) {
      char id[33];
      std::snprintf(id, sizeof id, "%08x%024x", 0x5eed0000u + unsigned(i), i);
      node.id = id;
      node.hostname = "node-" + std::to_string(i) + ".dc" + std::to_string(i % 3 + 1) + ".example.net";
    } else {
      node.id = "node-" + std::to_string(100000 + i);
      node.hostname = "host-" + std::to_string(i);
    }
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
    if (naming == Naming::kRealistic) {
      c.id = node.id;
      c.id[0] = 'c';
    } else {
      c.id = "client-" + std::to_string(100000 + i);
    }
    c.name = "laptop-" + std::to_string(i);
    c.wg_public_key = "c" + std::to_string(100000 + i) + key.substr(7);
    c.assigned_ip = "10.2." + Octets(i);
    c.attached_node_id = node.id;
    s.clients.emplace(c.id, c);
  }
  s.version = cluster::NewVersion(base::SystemClock().Now());
  return s;
}

// Starts a daemon on an n-node cluster, calls `handler` for GET `path` reps
// times and prints its median time, the answer's size and the peak memory
// rise. Returns the last answer's body.
inline std::string RunAdminHandlerBench(const char* program, const std::string& path,
                                        const AdminHandler& handler, Naming naming, int n, int reps) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / (std::string(program) + "-" + std::to_string(getpid())))
          .string();
  const config::Paths paths = config::PathsIn(dir);
  if (!config::EnsureBaseDir(paths)) Die(program, "base dir");
  lifecycle::InitOptions o;
  o.network_name = "bench";
  o.network_cidr = "10.0.0.0/8";
  o.api_listen = "127.0.0.1:0";
  if (!lifecycle::InitFirstNode(paths, o)) Die(program, "init");
  auto loaded = config::LoadStateWithMigrations(paths);
  if (!loaded) Die(program, "load state");
  if (!config::SaveState(paths, MakeCluster(loaded->value, n, naming))) Die(program, "save state");
  auto cfg = config::LoadClusterConfigWithMigrations(paths);
  if (!cfg) Die(program, "load config");

  NullRunner runner;
  daemon::ServerOptions options;
  options.run_gossip = false;
  auto srv = daemon::Server::New(paths, runner, options);
  if (!srv) Die(program, "server: " + srv.error().message());

  api::Request req;
  req.method = "GET";
  req.path = path;
  req.headers = {{"X-Admin-Token", cfg->value.admin_token}};
  req.remote_addr = "127.0.0.1:40000";
  req.remote_ip = base::IP::Parse("127.0.0.1");

  using Clock = std::chrono::steady_clock;
  std::vector<double> ms;
  std::string body;
  long peak_rise_kb = 0;
  for (int r = 0; r < reps; ++r) {
    ResetPeak();
    const long base_kb = StatusKB("VmRSS");
    const auto start = Clock::now();
    api::Response res;
    handler(**srv, req, res);
    const auto end = Clock::now();
    const long peak_kb = StatusKB("VmHWM");
    if (res.status != 200) Die(program, "status " + std::to_string(res.status) + ": " + res.body);
    body = std::move(res.body);
    peak_rise_kb = std::max(peak_rise_kb, peak_kb - base_kb);
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%5d nodes  %5d clients  median %8.2f ms  (min %8.2f)  answer %9zu bytes  peak rise %7ld kB\n",
              n, n - 1, ms[ms.size() / 2], ms.front(), body.size(), peak_rise_kb);
  srv->reset();
  std::filesystem::remove_all(dir);
  return body;
}

}  // namespace meshkeep::bench
