#include "cluster/hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include <fmt/core.h>

#include "base/ed25519.h"
#include "base/encoding.h"

namespace meshkeep::cluster {
namespace detail {
namespace {

// Fetched once: the implicit fetch behind EVP_sha256() takes a lock and a
// cache lookup on every init, which the many commit digests of a busy daemon
// would pay for nothing. Never freed; it lives as long as the process.
const EVP_MD* Sha256Md() {
  static const EVP_MD* const md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return m != nullptr ? m : EVP_sha256();
  }();
  return md;
}

// A digest that could not be computed must not pass for one that was: the
// only causes are allocation failure or a broken crypto library.
[[noreturn]] void DigestFailed() {
  fmt::print(stderr, "meshkeep: sha-256 unavailable\n");
  std::abort();
}

}  // namespace

// Most pieces are 8-byte integers and short texts (ids, keys, addresses), and
// a library memcpy call per piece is a measurable share of a large state's
// hash; short pieces are copied inline instead. The source is never read
// past its end.
void HashSink::Append(const void* data, size_t n) {
  if (n > sizeof(block_) - used_) {
    AppendSlow(data, n);
    return;
  }
  const auto* src = static_cast<const uint8_t*>(data);
  uint8_t* dst = block_ + used_;
  used_ += n;
  // Two overlapping moves of a fixed width cover every length from that
  // width to twice it.
  if (n > 32) {
    std::memcpy(dst, src, n);
  } else if (n >= 16) {
    uint8_t head[16], tail[16];
    std::memcpy(head, src, 16);
    std::memcpy(tail, src + n - 16, 16);
    std::memcpy(dst, head, 16);
    std::memcpy(dst + n - 16, tail, 16);
  } else if (n >= 8) {
    uint64_t head, tail;
    std::memcpy(&head, src, 8);
    std::memcpy(&tail, src + n - 8, 8);
    std::memcpy(dst, &head, 8);
    std::memcpy(dst + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + n - 4, 4);
    std::memcpy(dst, &head, 4);
    std::memcpy(dst + n - 4, &tail, 4);
  } else if (n > 0) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
}

void HashSink::Flush() {
  if (used_ == 0) return;
  Consume(block_, used_);
  used_ = 0;
}

void HashSink::AppendSlow(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Top up the block first so the sink keeps seeing whole blocks; a piece
  // larger than a block then goes straight through without a copy.
  const size_t room = sizeof(block_) - used_;
  std::memcpy(block_ + used_, p, room);
  used_ += room;
  p += room;
  n -= room;
  Flush();
  if (n >= sizeof(block_)) {
    Consume(p, n);
    return;
  }
  std::memcpy(block_, p, n);
  used_ = n;
}

Sha256Sink::Sha256Sink() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, Sha256Md(), nullptr) != 1) DigestFailed();
}

Sha256Sink::~Sha256Sink() {
  EVP_MD_CTX_free(ctx_);
}

void Sha256Sink::Consume(const uint8_t* data, size_t n) {
  if (EVP_DigestUpdate(ctx_, data, n) != 1) DigestFailed();
}

Sha256Digest Sha256Sink::Finish() {
  Flush();
  Sha256Digest d{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, d.data(), &len) != 1 || len != d.size()) DigestFailed();
  return d;
}

void WriteUint64(HashSink& out, uint64_t v) {
  // Spelled as one 8-byte store: a byte-by-byte loop here is the hottest line
  // of a large state's hash.
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  out.Append(&v, sizeof v);
}

void WriteInt64(HashSink& out, int64_t v) {
  WriteUint64(out, static_cast<uint64_t>(v));
}

void WriteString(HashSink& out, std::string_view s) {
  WriteUint64(out, s.size());
  out.Append(s.data(), s.size());
}

void WriteBool(HashSink& out, bool b) {
  const uint8_t v = b ? 1 : 0;
  out.Append(&v, 1);
}

void WriteTimeUnixNano(HashSink& out, const base::Time& t) {
  // The zero time sits far outside the range of 64-bit nanoseconds; it is
  // pinned to 0 rather than left to wrap.
  WriteInt64(out, t.IsZero() ? 0 : t.UnixNano());
}

void WriteTimeUnixNano(HashSink& out, const std::optional<base::Time>& t) {
  if (!t) {
    WriteUint64(out, 0);
    return;
  }
  WriteTimeUnixNano(out, *t);
}

void WriteStringList(HashSink& out, const StringList& list) {
  const size_t n = list ? list->size() : 0;
  WriteUint64(out, n);
  if (n == 0) return;
  // The sorted copy is of views only; the usual list (a few subnets or
  // allowed IPs) is sorted on the stack without an allocation. string_view
  // compares bytes as unsigned, which is the order every node agrees on.
  const auto write_sorted = [&](std::span<std::string_view> views) {
    std::copy(list->begin(), list->end(), views.begin());
    std::sort(views.begin(), views.end());
    for (std::string_view s : views) WriteString(out, s);
  };
  constexpr size_t kOnStack = 16;
  if (n <= kOnStack) {
    std::array<std::string_view, kOnStack> views;
    write_sorted(std::span(views.data(), n));
  } else {
    std::vector<std::string_view> views(n);
    write_sorted(views);
  }
}

namespace {

void WriteRecord(HashSink& out, const Node& n) {
  WriteString(out, n.id);
  WriteString(out, n.hostname);
  WriteString(out, n.wg_address);
  WriteString(out, n.public_endpoint);
  WriteString(out, n.wg_public_key);
  WriteString(out, n.control_public_key);
  WriteStringList(out, n.advertised_subnets);
  WriteBool(out, n.relay);
}

void WriteRecord(HashSink& out, const JoinToken& t) {
  WriteString(out, t.id);
  WriteTimeUnixNano(out, t.created_at);
  WriteTimeUnixNano(out, t.expires_at);
  WriteTimeUnixNano(out, t.used_at);
  WriteTimeUnixNano(out, t.revoked_at);
  WriteString(out, t.issued_by_node_id);
}

void WriteRecord(HashSink& out, const ClientPeer& c) {
  WriteString(out, c.id);
  WriteString(out, c.name);
  WriteString(out, c.wg_public_key);
  WriteString(out, c.assigned_ip);
  WriteStringList(out, c.allowed_ips);
  WriteTimeUnixNano(out, c.created_at);
  WriteString(out, c.attached_node_id);
}

void Prefetch(const void* p) {
  __builtin_prefetch(p);
}

void PrefetchLines(const void* p, size_t n) {
  for (size_t off = 0; off < n; off += 64) Prefetch(static_cast<const char*>(p) + off);
}

void PrefetchTexts(const Node& n) {
  for (const std::string* s : {&n.id, &n.public_endpoint, &n.wg_public_key, &n.control_public_key}) {
    Prefetch(s->data());
  }
  if (n.advertised_subnets) Prefetch(n.advertised_subnets->data());
}

void PrefetchTexts(const JoinToken& t) {
  Prefetch(t.id.data());
  Prefetch(t.issued_by_node_id.data());
}

void PrefetchTexts(const ClientPeer& c) {
  for (const std::string* s : {&c.id, &c.name, &c.wg_public_key, &c.assigned_ip, &c.attached_node_id}) {
    Prefetch(s->data());
  }
  if (c.allowed_ips) Prefetch(c.allowed_ips->data());
}

// Each record is its own map node with its own text buffers, so a large
// state's walk mostly waits on memory. Asking for the record two ahead and
// for the texts of the next one while the current one is encoded shortens
// that wait (about a tenth of the walk on a 1000-node state); deeper
// look-ahead measured no better.
template <typename V>
void WriteRecords(HashSink& out, const IdMap<V>& m) {
  const auto end = m.end();
  auto it = m.begin();
  auto next = it == end ? end : std::next(it);
  while (it != end) {
    const auto after = next == end ? end : std::next(next);
    if (after != end) PrefetchLines(&*after, sizeof(*after));
    if (next != end) PrefetchTexts(next->second);
    WriteRecord(out, it->second);
    it = next;
    next = after;
  }
}

}  // namespace

// The maps are walked in place, without a copy of their keys: std::string
// orders keys by unsigned bytes, the encoding's order.
void WriteStatePayload(HashSink& out, const State& s) {
  WriteInt64(out, s.schema_version);

  WriteString(out, s.cluster.id);
  WriteString(out, s.cluster.name);
  WriteString(out, s.cluster.network_cidr);
  WriteString(out, s.cluster.admin_token_hash);

  const SecurityState& sec = s.security;
  WriteString(out, sec.mode.empty() ? std::string_view("insecure") : std::string_view(sec.mode));
  WriteInt64(out, sec.committee.threshold);
  if (sec.committee.members && !sec.committee.members->empty()) {
    std::vector<const CommitteeMember*> members;
    members.reserve(sec.committee.members->size());
    for (const CommitteeMember& m : *sec.committee.members) members.push_back(&m);
    // Stable, so members sharing a node id keep their list order.
    std::stable_sort(members.begin(), members.end(), [](const CommitteeMember* a, const CommitteeMember* b) {
      return std::string_view(a->node_id) < std::string_view(b->node_id);
    });
    for (const CommitteeMember* m : members) {
      WriteString(out, m->node_id);
      WriteString(out, m->public_key);
    }
  }
  for (const auto& [key, admin] : sec.admins) {
    WriteString(out, key);
    WriteString(out, admin.role);
    WriteTimeUnixNano(out, admin.enrolled_at);
    WriteTimeUnixNano(out, admin.revoked_at);
  }

  WriteRecords(out, s.nodes);
  WriteRecords(out, s.tokens);
  WriteRecords(out, s.clients);
}

Sha256Digest StatePayloadHash(const State& s) {
  Sha256Sink sink;
  WriteStatePayload(sink, s);
  return sink.Finish();
}

}  // namespace detail

std::string StatePayloadHashHex(const State& s) {
  const Sha256Digest d = detail::StatePayloadHash(s);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Sha256Digest CommitDigest(uint64_t epoch, uint64_t seq, std::string_view prev_state_hash,
                          std::string_view state_hash) {
  detail::Sha256Sink sink;
  detail::WriteUint64(sink, epoch);
  detail::WriteUint64(sink, seq);
  detail::WriteString(sink, prev_state_hash);
  detail::WriteString(sink, state_hash);
  return sink.Finish();
}

base::Status VerifyQC(const State& s) {
  const SecurityState& sec = s.security;
  // An empty mode means open mode, which carries no certificate at all.
  if (sec.mode != kSecureMode) return {};
  if (sec.state_hash.empty()) return base::Fail("secure state missing state_hash");
  // Compared as text: a hash stored in another spelling (upper case) is not
  // what the committee signed.
  if (StatePayloadHashHex(s) != sec.state_hash) return base::Fail("secure state_hash mismatch");

  const int64_t threshold = sec.committee.threshold;
  if (threshold <= 0) return base::Fail("secure state missing committee threshold");
  if (!sec.committee.members || sec.committee.members->empty()) {
    return base::Fail("secure state missing committee");
  }
  const std::vector<CommitteeMember>& members = *sec.committee.members;
  if (static_cast<int64_t>(members.size()) < threshold) {
    return base::Fail("committee threshold exceeds members");
  }
  if (sec.seq == 0) return base::Fail("secure state missing seq");
  // Counted before any key is decoded or signature checked, so a state that
  // cannot possibly reach the threshold costs no crypto.
  if (static_cast<int64_t>(sec.signatures.size()) < threshold) {
    return base::Fail("not enough QC signatures");
  }

  // A malformed member key is a malformed committee: the whole certificate is
  // refused even when enough other members signed.
  std::map<std::string_view, std::string, std::less<>> keys;
  for (const CommitteeMember& m : members) {
    auto raw = base::Base64Decode(m.public_key);
    if (!raw) {
      return base::Wrap(fmt::format("invalid committee member public_key for {}", m.node_id), raw.error());
    }
    if (raw->size() != 32) {
      return base::Fail(
          fmt::format("invalid committee member public_key size for {}: {}", m.node_id, raw->size()));
    }
    keys.insert_or_assign(std::string_view(m.node_id), std::move(*raw));
  }

  const Sha256Digest digest = CommitDigest(sec.epoch, sec.seq, sec.prev_state_hash, sec.state_hash);
  const std::string_view message(reinterpret_cast<const char*>(digest.data()), digest.size());
  // The signatures map has one entry per node id, so each member is tried at
  // most once and a member can never be counted twice. Bad entries are
  // skipped, not reported: a stray signature must not veto a valid quorum.
  int64_t valid = 0;
  for (const auto& [node_id, sig_b64] : sec.signatures) {
    const auto key = keys.find(node_id);
    if (key == keys.end()) continue;
    const auto sig = base::Base64Decode(sig_b64);
    if (!sig || sig->size() != 64) continue;
    if (!base::Ed25519Verify(key->second, message, *sig)) continue;
    if (++valid >= threshold) return {};
  }
  return base::Fail("QC signatures below threshold");
}

}  // namespace meshkeep::cluster
