// What one gossip run costs the fetching node in a 1000-node cluster whose
// state has not changed, before and after conditional fetches, measured side
// by side in one run against one real daemon (in-process, on loopback, host
// commands absorbed):
//
//   before: 10 plain GET /api/v1/state, each answer decoded, as every run
//           did until now;
//   after:  10 GET with the tag of the previous answer (If-None-Match) and
//           Accept-Encoding: gzip, as gossip sends them now: 304 each.
//
// Between runs the daemon refreshes last_seen in memory, as its own gossip
// run does, so its encoding cache is cold for every "before" run, as in a
// live cluster. Bytes are counted as received on the socket: status line
// and headers plus the body as sent (compressed when it was).
// It also reports the size of one whole state answer with and without gzip.
//
// Usage: state_fetch_bench [runs] (default 5) [nodes] (default 1000).
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/api_server.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "bench_stats.h"
#include "cluster/state.h"
#include "config/store.h"
#include "daemon/server.h"
#include "lifecycle/init.h"
#include "wg/runner.h"

namespace {

using namespace meshkeep;
using bench::Clock;
using bench::Median;
using bench::Ms;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "state_fetch_bench: %s\n", what.c_str());
  std::exit(1);
}

void Must(const base::Status& s, const char* what) {
  if (!s) Die(std::string(what) + ": " + s.error().message());
}

class NullRunner final : public wg::CommandRunner {
 public:
  base::Result<std::string> Run(const std::string&, const std::vector<std::string>&,
                                std::optional<std::string_view> = std::nullopt) override {
    return "";
  }
};

std::string RandomKey() {
  return base::Base64Encode(*base::RandomBytes(32));
}

struct Fetched {
  long status = 0;
  double wire_bytes = 0;  // headers + body as received
  std::string body;
  std::string etag;
};

size_t Append(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t Header(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  if (line.size() > 5 && (line.starts_with("ETag:") || line.starts_with("etag:"))) {
    line.remove_prefix(5);
    while (!line.empty() && (line.front() == ' ')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
      line.remove_suffix(1);
    *static_cast<std::string*>(user) = std::string(line);
  }
  return size * n;
}

// One GET on a reused handle (keep-alive, as a long-lived peer would see
// it), the body left as sent: no decoding by the client.
Fetched Get(CURL* h, const std::string& url, const std::vector<std::string>& headers) {
  Fetched f;
  curl_slist* list = nullptr;
  for (const std::string& hd : headers) list = curl_slist_append(list, hd.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &f.etag);
  const CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(list);
  if (rc != CURLE_OK) Die(std::string("GET: ") + curl_easy_strerror(rc));
  long header_bytes = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &header_bytes);
  f.wire_bytes = static_cast<double>(header_bytes) + static_cast<double>(f.body.size());
  return f;
}

// Decodes an answer the way gossip does: parse, then read the state record.
void Decode(const std::string& body) {
  auto j = base::ParseJson(body);
  if (!j) Die("decode: " + j.error().message());
  cluster::State s;
  Must(cluster::ReadJson(j->at("state"), s, "state"), "read state");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int nodes = argc > 2 ? std::max(2, std::atoi(argv[2])) : 1000;
  constexpr int kTargets = 10;

  std::string dir = (std::filesystem::temp_directory_path() / "meshkeep-fetch-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) Die("mkdtemp");
  const config::Paths paths = config::PathsIn(dir);
  lifecycle::InitOptions o;
  o.network_name = "bench";
  o.network_cidr = "10.99.0.0/16";
  o.api_listen = "127.0.0.1:0";
  if (auto token = lifecycle::InitFirstNode(paths, o); !token) Die("init: " + token.error().message());
  // The fetches measured are plain HTTP; no TLS listener on a fixed port.
  if (auto cfg = config::LoadClusterConfigWithMigrations(paths)) {
    cfg->value.api_tls_listen.clear();
    if (!config::SaveClusterConfig(paths, cfg->value)) Die("save config");
  }
  auto loaded = config::LoadStateWithMigrations(paths);
  if (!loaded) Die("load state");
  cluster::State state = loaded->value;
  for (int i = 2; i <= nodes; ++i) {
    cluster::Node n;
    n.id = base::HexEncode(*base::RandomBytes(16));
    n.hostname = "node-" + std::to_string(i);
    n.wg_public_key = RandomKey();
    n.control_public_key = RandomKey();
    n.wg_address = "10.99." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    n.public_endpoint = "198.51.100." + std::to_string(i % 250 + 1) + ":51820";
    n.last_seen = base::SystemClock().Now();
    state.nodes.emplace(n.id, n);
  }
  state.version = cluster::NewVersion(base::SystemClock().Now());
  Must(config::SaveState(paths, state), "save state");

  NullRunner runner;
  daemon::ServerOptions options;
  options.run_gossip = false;
  auto srv = daemon::Server::New(paths, runner, options);
  if (!srv) Die("server: " + srv.error().message());
  daemon::Server& server = **srv;
  const std::string self_id = server.node_config().node_id;
  api::ApiServer api(server);
  std::thread serve([&] { (void)api.ListenAndServe(); });
  for (int i = 0; i < 2000 && api.plain_port() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (api.plain_port() == 0) Die("listener did not come up");
  const std::string url = "http://127.0.0.1:" + std::to_string(api.plain_port()) + "/api/v1/state";

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  const Fetched plain = Get(h, url, {});
  const Fetched gz = Get(h, url, {"Accept-Encoding: gzip"});
  if (plain.status != 200 || gz.status != 200) Die("state answer not 200");

  std::vector<double> before_bytes, after_bytes, before_ms, after_ms;
  std::string tag = gz.etag;
  for (int r = 0; r < runs; ++r) {
    // The daemon's own run refreshes last_seen: new bytes, same tag.
    server.TouchNodesLastSeen({{self_id, base::SystemClock().Now()}});
    double bytes = 0;
    auto t0 = Clock::now();
    for (int t = 0; t < kTargets; ++t) {
      const Fetched f = Get(h, url, {});
      if (f.status != 200) Die("plain fetch not 200");
      Decode(f.body);
      bytes += f.wire_bytes;
    }
    before_ms.push_back(Ms(Clock::now() - t0));
    before_bytes.push_back(bytes);

    bytes = 0;
    t0 = Clock::now();
    for (int t = 0; t < kTargets; ++t) {
      const Fetched f = Get(h, url, {"If-None-Match: " + tag, "Accept-Encoding: gzip"});
      if (f.status != 304) Die("conditional fetch answered " + std::to_string(f.status));
      bytes += f.wire_bytes;
    }
    after_ms.push_back(Ms(Clock::now() - t0));
    after_bytes.push_back(bytes);
  }
  curl_easy_cleanup(h);
  api.Shutdown();
  serve.join();
  std::filesystem::remove_all(dir);

  const double b = Median(before_bytes), a = Median(after_bytes);
  std::printf("state of %d nodes; one gossip run = %d fetches; median of %d runs\n", nodes, kTargets, runs);
  std::printf("whole answer: %.0f bytes plain, %.0f bytes gzip (%.1f%%)\n", plain.wire_bytes, gz.wire_bytes,
              100.0 * gz.wire_bytes / plain.wire_bytes);
  std::printf("steady-state run, before: %10.0f bytes received  %8.1f ms (fetch + decode)\n", b,
              Median(before_ms));
  std::printf("steady-state run, after:  %10.0f bytes received  %8.1f ms (304, nothing decoded)\n", a,
              Median(after_ms));
  std::printf("after / before: %.3f%% of the bytes (goal <= 1%%)\n", 100.0 * a / b);
  return 0;
}
