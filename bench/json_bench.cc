// Encoding and decoding a large cluster state: the cost of every state.json
// save, every GET /api/v1/state answer and every gossip fetch.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "base/time.h"
#include "cluster/state.h"

namespace meshkeep::cluster {
namespace {

// Multiplying by an odd constant wraps modulo 2^32 without repeating, so distinct i give distinct
// ids. Each id is the kind letter plus 31 zero-padded hex digits, 32 characters in all; for
// example, Id('c', 0) is "c" followed by 31 zeros.
std::string Id(char kind, int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%c%031x", kind, i * 2654435761u);
  return buf;
}

// Each key is 42 zero-padded decimal digits plus "A=", 44 characters, the length of a base64
// 32-byte key.
std::string Key(int i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%042dA=", i);
  return buf;
}

// For example, i = 300 gives 10.100.1.44. Nodes take even i and clients odd i, so their addresses
// never collide.
std::string Addr(int i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "10.%d.%d.%d", 100 + i / 65536, i / 256 % 256, i % 256);
  return buf;
}

// n nodes, n clients and n tokens, shaped like a real cluster's.
State BigState(int n) {
  State s;
  s.schema_version = 1;
  s.version = 1700000000123;
  s.cluster = {Id('c', 0), "bench", "10.100.0.0/14", std::string(64, 'f')};
  const base::Time t = base::Time::FromUnix(1700000000, 123456789);
  for (int i = 0; i < n; ++i) {
    Node node;
    node.id = Id('n', i);
    node.hostname = "host-" + std::to_string(i);
    node.wg_address = Addr(2 * i);
    node.public_endpoint = "203.0.113." + std::to_string(i % 250) + ":51820";
    node.wg_public_key = Key(i);
    if (i % 4 == 0)
      node.advertised_subnets = std::vector<std::string>{"192.168." + std::to_string(i % 256) + ".0/24"};
    node.relay = i % 10 == 0;
    node.last_seen = t;
    s.nodes.emplace(node.id, node);

    ClientPeer c;
    c.id = Id('l', i);
    c.name = "laptop <" + std::to_string(i) + ">";  // exercises the HTML escapes
    c.wg_public_key = Key(n + i);
    c.assigned_ip = Addr(2 * i + 1);
    c.allowed_ips = std::vector<std::string>{c.assigned_ip + "/32"};
    c.created_at = t;
    c.attached_node_id = node.id;
    s.clients.emplace(c.id, c);

    JoinToken tok;
    tok.id = Id('t', i);
    tok.created_at = t;
    if (i % 2 == 0) tok.used_at = t;
    tok.issued_by_node_id = node.id;
    s.tokens.emplace(tok.id, tok);
  }
  return s;
}

// Built once on first use, outside every timed loop, and shared by both benchmarks.
const State& Fixture() {
  static const State s = BigState(1000);
  return s;
}

void BM_EncodeState(benchmark::State& st) {
  // Arg 0 times compact output and arg 1 indented output, so the two sizes can be compared.
  const bool indent = st.range(0) != 0;
  const State& s = Fixture();
  size_t bytes = 0;
  for (auto _ : st) {
    std::string text = EncodeState(s, indent);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // The document is the same every iteration, so the last size times the iteration count gives the
  // bytes processed.
  st.SetBytesProcessed(static_cast<int64_t>(bytes) * st.iterations());
  st.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeState)->ArgName("indent")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DecodeState(benchmark::State& st) {
  const bool indent = st.range(0) != 0;
  // The text is encoded once, before timing, so only decoding is measured.
  const std::string text = EncodeState(Fixture(), indent);
  for (auto _ : st) {
    auto s = DecodeState(text);
    if (!s) {
      // The benchmark library needs the loop left after a skip, hence the break.
      st.SkipWithError(s.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(s);
  }
  st.SetBytesProcessed(static_cast<int64_t>(text.size()) * st.iterations());
  st.counters["doc_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeState)->ArgName("indent")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace meshkeep::cluster

BENCHMARK_MAIN();
