// The cost of merging a peer's answer by operations in a 1000-node cluster
// with 1000 operations pending (a burst of changes not yet settled): taking
// in the peer's journal, then the whole-document rule with the journal
// applied on top (OpenMerge), and the journal's share of the answer bytes.
//
//   ./build/bench/replication_bench --benchmark_repetitions=5
//   --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <string>

#include "cluster/replication.h"
#include "cluster/state.h"
#include "cluster/validate.h"

namespace {

using namespace meshkeep;
using namespace meshkeep::cluster;

constexpr int64_t kNow = 1'800'000'000'000;

base::Result<std::string> Alloc(const State& s) {
  return cluster::AllocateNextIP(s);
}

std::string Id(const char* prefix, int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s%030d", prefix, i);
  return buf;
}

State Cluster(int nodes) {
  State s;
  s.schema_version = 1;
  s.version = kNow;
  s.cluster = {Id("c", 0), "bench", "10.64.0.0/16", std::string(64, 'a')};
  for (int i = 0; i < nodes; ++i) {
    Node n;
    n.id = Id("n", i);
    n.hostname = "host-" + std::to_string(i);
    n.wg_address = "10.64." + std::to_string((i + 1) / 256) + "." + std::to_string((i + 1) % 256);
    n.public_endpoint = "192.0.2.1:51820";
    n.wg_public_key = std::string(43, 'A') + "=";
    s.nodes.emplace(n.id, n);
  }
  s.tokens.set_present();
  s.clients.set_present();
  return s;
}

// pending operations, half node updates and half client creates, authored
// across the cluster; the local node holds the other half of them.
void Journals(const State& s, int pending, Journal& local, Journal& remote) {
  for (int i = 0; i < pending; ++i) {
    Op op;
    op.id = Id("op", i);
    op.author = Id("n", i % 1000);
    op.hlt = {kNow + i, 0};
    if (i % 2 == 0) {
      Node n = s.nodes.at(Id("n", i % static_cast<int>(s.nodes.size())));
      n.public_endpoint = "198.51.100." + std::to_string(i % 250) + ":51820";
      op.record = RecordKind::kNode;
      op.key = n.id;
      op.payload = n;
    } else {
      ClientPeer c;
      c.id = Id("k", i);
      c.name = "laptop-" + std::to_string(i);
      c.wg_public_key = std::string(43, 'B') + "=";
      // Distinct addresses, but for every fiftieth create, which claims
      // the address of the create before it (two creates at once).
      const int slot = i % 50 == 1 && i > 1 ? i - 2 : i;
      c.assigned_ip = "10.64." + std::to_string(200 + slot / 250) + "." + std::to_string(slot % 250 + 1);
      c.allowed_ips = std::vector<std::string>{c.assigned_ip + "/32"};
      c.attached_node_id = Id("n", 0);
      op.record = RecordKind::kClient;
      op.key = c.id;
      op.born = op.hlt;
      op.born_id = op.id;
      op.payload = c;
    }
    AddOp(i % 4 == 0 ? local : remote, std::move(op), kNow);
  }
}

void BM_MergeByOperations(benchmark::State& st) {
  const int nodes = static_cast<int>(st.range(0)), pending = static_cast<int>(st.range(1));
  const State local = Cluster(nodes);
  State remote = local;
  remote.version = kNow + 5;
  Journal lj, rj;
  Journals(local, pending, lj, rj);
  // The peer's journal as it arrives: decoded from its wire form.
  const std::string wire = EncodeJournal(rj, false);
  for (auto _ : st) {
    Journal j = lj;
    auto decoded = DecodeJournal(wire);
    MergeJournal(j, *decoded, Id("n", 1), kNow);
    auto r = OpenMerge(local, 1, remote, 2, j, kNow, Alloc);
    benchmark::DoNotOptimize(r);
  }
  st.counters["journal_bytes"] = static_cast<double>(wire.size());
}
BENCHMARK(BM_MergeByOperations)->Args({1000, 1000})->Args({1000, 0})->Unit(benchmark::kMillisecond);

// The merge alone, without decoding the peer's journal.
void BM_OpenMergeOnly(benchmark::State& st) {
  const State local = Cluster(1000);
  State remote = local;
  remote.version = kNow + 5;
  Journal lj, rj;
  Journals(local, 1000, lj, rj);
  MergeJournal(lj, rj, Id("n", 1), kNow);
  for (auto _ : st) {
    auto r = OpenMerge(local, 1, remote, 2, lj, kNow, Alloc);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_OpenMergeOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
