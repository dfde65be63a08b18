// Pull gossip of the cluster state: the pieces that are pure rules, kept
// apart from the loop so they can be checked on their own.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/netaddr.h"
#include "base/time.h"
#include "cluster/state.h"

namespace meshkeep::daemon {

inline constexpr int kGossipTargetsPerRun = 10;
inline constexpr base::Duration kGossipBackoffBase = 15 * base::kSecond;
inline constexpr base::Duration kGossipBackoffMax = 300 * base::kSecond;
// Largest state answer read from a peer (after any decompression): far above
// a 10 000-node state (a few MB), and it bounds what a hostile peer can make
// this node allocate.
inline constexpr size_t kMaxStateAnswerBytes = 64 * 1024 * 1024;
// Below that cap, an answer may be at most this many times the size of the
// local state's encoding, and never less than kMinStateAnswerLimitBytes, so
// that a node far behind (a new one with a one-node state) still catches up
// with any real cluster. A 62 kB gzip answer that inflates to 60 MiB of
// padding is then refused by a small cluster's nodes without being read.
inline constexpr size_t kStateAnswerGrowthFactor = 8;
inline constexpr size_t kMinStateAnswerLimitBytes = 16 * 1024 * 1024;

// The largest answer taken from a peer when the local state encodes to
// local_state_bytes.
size_t StateAnswerLimit(size_t local_state_bytes);

// Longest entity tag remembered from a peer and sent back to it: ours are
// about 50 characters; a longer one is not ours to echo.
inline constexpr size_t kMaxETagBytes = 256;

// The big-endian number of an IPv4 (or IPv4-mapped) address; 0 otherwise.
uint32_t IPToUint32(const base::IP& ip);

// Which of two whole documents wins: a certified secure state beats an open
// one, secure states compare by (epoch, seq) and then by the lower state
// hash, open ones by version and then by the lower author address. Returns
// true when remote wins.
bool RemoteWins(const base::IP& local_ip, const base::IP& author_ip, const cluster::State& local,
                const cluster::State& remote);

// Whether this node reaches node_id through that node's own WireGuard peer
// in its plan of state (not through a relay, and no other peer routes the
// address), so an answer from its overlay address comes from the holder of
// its WireGuard key.
bool ReachedThroughOwnPeer(const std::string& local_id, const cluster::State& state,
                           const std::string& node_id, base::Time now);

// 15 s doubled for each earlier consecutive failure, at most 300 s.
base::Duration GossipBackoff(int consecutive_errors);

// The state endpoint's answer body: {"state":<state_json>,"author_node_id":"<author>"}.
// With ,"journal":<journal_json> before the closing brace when there is one
// (nodes that merge whole documents only ignore the key).
std::string EncodeStateResponse(std::string_view state_json, std::string_view author_node_id,
                                std::string_view journal_json = {});

// The entity tag each peer last answered with, and the author that answer
// named, so the next fetch from that peer can be conditional: a 304 then
// says the peer's state is still the one this node already merged. Has its
// own lock; the gossip task is its only writer.
class GossipETags {
 public:
  struct Entry {
    std::string etag;
    std::string author_node_id;
  };
  std::optional<Entry> Get(const std::string& peer_id) const;
  void Remember(const std::string& peer_id, Entry entry);
  void Forget(const std::string& peer_id);
  // After a failed adoption: the states those tags stand for were never
  // taken in, so every peer must be fetched whole again.
  void ForgetAll();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// Whether an If-None-Match header value names etag, by the weak comparison:
// "*", or a comma-separated list one of whose tags equals it once a "W/"
// prefix is set aside on both.
bool IfNoneMatchMatches(std::string_view header, std::string_view etag);

// Whether an Accept-Encoding header value accepts gzip (a q of 0 refuses).
bool AcceptsGzip(std::string_view header);

}  // namespace meshkeep::daemon
