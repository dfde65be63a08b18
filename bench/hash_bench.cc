// State hashing and certificate verification against their raw crypto floors:
// the state hash should run close to plain SHA-256 over the same number of
// bytes, and VerifyQC close to the Ed25519 verifications it must perform.
#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/ed25519.h"
#include "base/encoding.h"
#include "base/time.h"
#include "cluster/hash.h"
#include "cluster/state.h"

namespace meshkeep::cluster {
namespace {

std::string Id(const char* kind, int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s%029d", kind, i);
  return buf;  // 32 characters, like the random hex ids
}

std::string FakeKey(int i) {
  return base::Base64Encode(std::string(32, static_cast<char>(i)));
}

std::string Seed(int i) {
  return std::string(32, static_cast<char>(0x40 + i));
}

// A large open-mode cluster: n nodes, n clients, n tokens, sized like real
// records (32-character ids, base64 keys, one or two subnets per node).
State BigState(int n) {
  State s;
  s.schema_version = 1;
  s.version = 1700000000000;
  s.cluster = {Id("c", 0), "production", "10.64.0.0/10", std::string(64, 'f')};
  const base::Time t0 = base::Time::FromUnix(1700000000, 123456789);
  for (int i = 0; i < n; ++i) {
    Node node;
    node.id = Id("n", i);
    node.hostname = "host-" + std::to_string(i);
    node.wg_address = "10.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    node.public_endpoint = "198.51.100." + std::to_string(i % 250) + ":51820";
    node.wg_public_key = FakeKey(i);
    node.control_public_key = FakeKey(i + 1);
    node.advertised_subnets = std::vector<std::string>{"172.16." + std::to_string(i % 256) + ".0/24"};
    if (i % 3 == 0) node.advertised_subnets->insert(node.advertised_subnets->begin(), "192.168.0.0/16");
    node.relay = i % 10 == 0;
    node.last_seen = t0;
    s.nodes[node.id] = node;

    JoinToken tok{Id("t", i),   t0,        t0.AddNanos(3'600'000'000'000), i % 2 ? t0 : base::Time(),
                  base::Time(), Id("n", 0)};
    s.tokens[tok.id] = tok;

    ClientPeer c{Id("k", i),
                 "laptop-" + std::to_string(i),
                 FakeKey(i + 2),
                 "10.100.0." + std::to_string(i % 250),
                 std::vector<std::string>{"10.100.0." + std::to_string(i % 250) + "/32", "0.0.0.0/0"},
                 t0,
                 Id("n", i % 7)};
    s.clients[c.id] = c;
  }
  return s;
}

size_t EncodedSize(const State& s) {
  detail::ByteSink sink;
  detail::WriteStatePayload(sink, s);
  return sink.bytes().size();
}

void BM_StatePayloadHashHex(benchmark::State& st) {
  const State s = BigState(static_cast<int>(st.range(0)));
  const size_t len = EncodedSize(s);
  for (auto _ : st) benchmark::DoNotOptimize(StatePayloadHashHex(s));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * len));
  st.counters["encoded_bytes"] = static_cast<double>(len);
}
BENCHMARK(BM_StatePayloadHashHex)->Arg(1000)->Arg(100);

// The encoding walk alone, bytes discarded: what the state hash adds to SHA-256.
class DiscardSink final : public detail::HashSink {
 public:
  ~DiscardSink() override { Flush(); }

 private:
  void Consume(const uint8_t* data, size_t n) override { benchmark::DoNotOptimize(data + n); }
};

void BM_EncodeOnly(benchmark::State& st) {
  const State s = BigState(static_cast<int>(st.range(0)));
  const size_t len = EncodedSize(s);
  for (auto _ : st) {
    DiscardSink sink;
    detail::WriteStatePayload(sink, s);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * len));
}
BENCHMARK(BM_EncodeOnly)->Arg(1000)->Arg(100);

// The floor: one SHA-256 call over a contiguous buffer of the same length.
void BM_Sha256SameLength(benchmark::State& st) {
  const size_t len = EncodedSize(BigState(static_cast<int>(st.range(0))));
  const std::string buf(len, 'x');
  unsigned char md[32];
  unsigned int md_len = 0;
  for (auto _ : st) {
    EVP_Digest(buf.data(), buf.size(), md, &md_len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * len));
}
BENCHMARK(BM_Sha256SameLength)->Arg(1000)->Arg(100);

// A committee of four that all signed; threshold 4 so every signature is
// verified (a lower threshold stops early).
State CertifiedState(State s) {
  s.security.mode = "secure";
  s.security.epoch = 1;
  s.security.seq = 7;
  s.security.prev_state_hash = std::string(64, 'a');
  s.security.committee.threshold = 4;
  s.security.committee.members.emplace();
  for (int i = 0; i < 4; ++i) {
    s.security.committee.members->push_back(
        {"m" + std::to_string(i), base::Base64Encode(*base::Ed25519PublicKeyFromSeed(Seed(i)))});
  }
  s.security.state_hash = StatePayloadHashHex(s);
  const Sha256Digest d = CommitDigest(1, 7, s.security.prev_state_hash, s.security.state_hash);
  const std::string msg(reinterpret_cast<const char*>(d.data()), d.size());
  for (int i = 0; i < 4; ++i) {
    s.security.signatures["m" + std::to_string(i)] = base::Base64Encode(*base::Ed25519Sign(Seed(i), msg));
  }
  return s;
}

void BM_VerifyQC4Signatures(benchmark::State& st) {
  const State s = CertifiedState(BigState(static_cast<int>(st.range(0))));
  if (!VerifyQC(s)) st.SkipWithError("certificate does not verify");
  for (auto _ : st) benchmark::DoNotOptimize(VerifyQC(s));
}
// A four-node cluster, and the 1000-node one where the state hash dominates.
BENCHMARK(BM_VerifyQC4Signatures)->Arg(4)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The floor: four Ed25519 verifications with the keys already loaded.
void BM_Ed25519Verify4Raw(benchmark::State& st) {
  const std::string msg(32, '\x5a');
  std::vector<std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>> keys;
  std::vector<std::string> sigs;
  for (int i = 0; i < 4; ++i) {
    const std::string pub = *base::Ed25519PublicKeyFromSeed(Seed(i));
    keys.emplace_back(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                  reinterpret_cast<const unsigned char*>(pub.data()), 32),
                      &EVP_PKEY_free);
    sigs.push_back(*base::Ed25519Sign(Seed(i), msg));
  }
  for (auto _ : st) {
    for (int i = 0; i < 4; ++i) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, keys[i].get());
      const int ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sigs[i].data()), 64,
                                      reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
      benchmark::DoNotOptimize(ok);
      EVP_MD_CTX_free(ctx);
    }
  }
}
BENCHMARK(BM_Ed25519Verify4Raw)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace meshkeep::cluster

BENCHMARK_MAIN();
