// How fast a change spreads with change notifications, on simulated nodes:
// the daemon's own target choice (PickNotifyTargets) and fetch coalescing
// (NotifyFetchQueue) run against a simulated network and clock driven by one
// seeded generator. A notification takes 1-5 ms and may be dropped; a fetch
// takes 5-20 ms plus the transfer of the state at 100 Mbit/s. The periodic
// pull (30 s, random phase, 10 rotating peers) stays on as the safety net.
// A trial commits a change on a random node and measures, until every node
// holds it: the time, the hops (a node's hop is its source's plus one), and
// per node the full states it served (fetches that were not 304) and the
// notifications it sent.
//
//   push_sim_bench [trials, default 20] [drop %, default 0] [sizes..., default 100 1000]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "base/time.h"
#include "daemon/notifier.h"

namespace meshkeep::bench {
namespace {

// About what one node adds to the encoded state (measured by
// state_fetch_bench at 1000 nodes: 0.45 MB).
constexpr double kBytesPerNode = 450;
constexpr double kBitsPerSecond = 100e6;

struct Event {
  double t;  // seconds
  int kind;  // 0 notify arrives, 1 fetch done, 2 periodic run, 3 try fetch, 4 follow-up round
  int node;
  int peer;
  int version = 0;  // of a notification
  bool operator>(const Event& o) const { return t > o.t; }
};

struct Result {
  double seconds = 0;
  int hops = 0;
  int max_full_states = 0;
  int max_notifications = 0;
  double bytes_per_node = 0;
  bool all = false;
};

Result Trial(int n, double drop, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(std::to_string(i));
  std::vector<int> version(n, 0), hop(n, -1), served(n, 0), sent(n, 0);
  std::vector<std::map<int, int>> seen(n);  // per peer: the version last fetched from it
  std::vector<daemon::NotifyFetchQueue> queues(n);
  std::vector<std::map<int, int>> noticed(n);  // per sender: the version its latest notice named
  std::vector<std::vector<std::string>> told(n);
  std::vector<int> source_of(n, -1);
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
  const double state_seconds = n * kBytesPerNode * 8 / kBitsPerSecond;
  auto at = [](double s) {
    return base::Time::FromUnix(1'700'000'000, 0).AddNanos(static_cast<int64_t>(s * 1e9));
  };
  auto notify = [&](int from, int source, double now) {
    std::vector<std::string> cands;
    for (int i = 0; i < n; ++i) {
      if (i != from && std::find(told[from].begin(), told[from].end(), ids[i]) == told[from].end())
        cands.push_back(ids[i]);
    }
    for (const std::string& id : daemon::PickNotifyTargets(cands, source < 0 ? "" : ids[source], 10, rng)) {
      ++sent[from];
      told[from].push_back(id);
      if (u(rng) < drop) continue;
      events.push({now + 0.001 + 0.004 * u(rng), 0, std::stoi(id), from, version[from]});
    }
  };
  auto announce = [&](int from, int source, double now) {
    told[from].clear();
    source_of[from] = source;
    notify(from, source, now);
    events.push({now + daemon::kNotifyFollowUp / 1e9, 4, from, source});
  };
  auto fetch = [&](int node, int peer, double now) {
    const bool full = seen[node][peer] != version[peer] || version[peer] == 0;
    if (full) ++served[peer];
    seen[node][peer] = version[peer];
    events.push({now + 0.005 + 0.015 * u(rng) + (full ? state_seconds : 0), 1, node, peer});
  };
  // Every node has fetched everyone once before the change: 304s until it.
  for (int i = 0; i < n; ++i) {
    events.push({30 * u(rng), 2, i, 0});
  }
  std::vector<int> cursor(n);
  for (int i = 0; i < n; ++i) cursor[i] = static_cast<int>(rng() % n);
  const int origin = static_cast<int>(rng() % n);
  version[origin] = 1;
  hop[origin] = 0;
  int holders = 1;
  announce(origin, -1, 0);
  Result r;
  while (!events.empty() && holders < n) {
    Event e = events.top();
    events.pop();
    if (e.t > 120) break;
    switch (e.kind) {
      case 0:
        noticed[e.node][e.peer] = e.version;
        if (queues[e.node].Offer(ids[e.peer], at(e.t)) == daemon::NotifyFetchQueue::Offered::kScheduled)
          events.push({e.t, 3, e.node, 0});
        break;
      case 3:
        if (auto s = queues[e.node].Take(at(e.t))) {
          const int peer = std::stoi(*s);
          if (noticed[e.node][peer] == version[e.node]) {
            // Already holds the version the notice named: no fetch.
            queues[e.node].Done(*s);
            events.push({e.t, 3, e.node, 0});
          } else {
            fetch(e.node, peer, e.t);
          }
        } else if (auto due = queues[e.node].NextDue()) {
          events.push({e.t + std::max(0.001, due->Sub(at(e.t)) / 1e9), 3, e.node, 0});
        }
        break;
      case 1: {
        if (version[e.peer] > version[e.node]) {
          version[e.node] = version[e.peer];
          hop[e.node] = hop[e.peer] + 1;
          ++holders;
          r.seconds = e.t;
          announce(e.node, e.peer, e.t);
        }
        queues[e.node].Done(ids[e.peer]);
        events.push({e.t, 3, e.node, 0});
        break;
      }
      case 4:
        notify(e.node, source_of[e.node], e.t);
        break;
      case 2:
        for (int k = 0; k < std::min(10, n - 1); ++k) {
          int p = (e.node + 1 + (cursor[e.node]++ % (n - 1))) % n;
          fetch(e.node, p, e.t);
        }
        events.push({e.t + 30, 2, e.node, 0});
        break;
    }
  }
  r.all = holders == n;
  r.hops = *std::max_element(hop.begin(), hop.end());
  r.max_full_states = *std::max_element(served.begin(), served.end());
  r.max_notifications = *std::max_element(sent.begin(), sent.end());
  double total = 0;
  for (int s : served) total += s;
  r.bytes_per_node = total * n * kBytesPerNode / n;
  return r;
}

}  // namespace
}  // namespace meshkeep::bench

int main(int argc, char** argv) {
  using namespace meshkeep::bench;
  const int trials = argc > 1 ? std::atoi(argv[1]) : 20;
  const double drop = argc > 2 ? std::atof(argv[2]) / 100 : 0;
  std::vector<int> sizes;
  for (int i = 3; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 1000};
  std::mt19937_64 rng(1);
  std::printf("%6s %5s %8s %8s %6s %10s %10s %12s\n", "nodes", "drop", "p50_s", "max_s", "hops", "max_full",
              "max_notif", "bytes/node");
  for (int n : sizes) {
    std::vector<double> secs;
    int hops = 0, full = 0, notif = 0, incomplete = 0;
    double bytes = 0;
    for (int t = 0; t < trials; ++t) {
      Result r = Trial(n, drop, rng);
      if (!r.all) ++incomplete;
      secs.push_back(r.seconds);
      hops = std::max(hops, r.hops);
      full = std::max(full, r.max_full_states);
      notif = std::max(notif, r.max_notifications);
      bytes += r.bytes_per_node;
    }
    std::sort(secs.begin(), secs.end());
    std::printf("%6d %4.0f%% %8.3f %8.3f %6d %10d %10d %12.0f%s\n", n, drop * 100, secs[secs.size() / 2],
                secs.back(), hops, full, notif, bytes / trials,
                incomplete ? (" (" + std::to_string(incomplete) + " incomplete)").c_str() : "");
  }
}
