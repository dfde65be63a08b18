// Pull gossip of the cluster state: the pieces that are pure rules, kept
// apart from the loop so they can be checked on their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/netaddr.h"
#include "cluster/state.h"

namespace meshkeep::daemon {

inline constexpr int kGossipTargetsPerRun = 10;
inline constexpr base::Duration kGossipBackoffBase = 15 * base::kSecond;
inline constexpr base::Duration kGossipBackoffMax = 300 * base::kSecond;
// Largest state answer read from a peer (after any decompression): far above
// a 10 000-node state (a few MB), and it bounds what a hostile peer can make
// this node allocate. The recorded error names it ("64 MiB").
inline constexpr size_t kMaxStateAnswerBytes = 64 * 1024 * 1024;

// The big-endian number of an IPv4 (or IPv4-mapped) address; 0 otherwise.
uint32_t IPToUint32(const base::IP& ip);

// Which of two whole documents wins: a certified secure state beats an open
// one, secure states compare by (epoch, seq) and then by the lower state
// hash, open ones by version and then by the lower author address. Returns
// true when remote wins.
bool RemoteWins(const base::IP& local_ip, const base::IP& author_ip, const cluster::State& local,
                const cluster::State& remote);

// 15 s doubled for each earlier consecutive failure, at most 300 s.
base::Duration GossipBackoff(int consecutive_errors);

}  // namespace meshkeep::daemon
