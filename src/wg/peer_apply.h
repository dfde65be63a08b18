// Bringing an interface's peer set to a desired list by changing only what
// differs.
//
// Setting every peer on every application costs one process per peer while
// the daemon holds its write lock; this reads the interface once
// (`wg show IF dump`), removes peers that must go and sets only the peers
// that are missing or differ, many per `wg set` command. The interface ends
// exactly as if every peer had been set one by one in list order (see
// ReconcilePeers and ConfigurePeers), drift made by hand included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wg/interface.h"
#include "wg/runner.h"

namespace meshkeep::wg {

// The most argument text (bytes of every argument plus its terminator) one
// batched `wg set` carries. The kernel refuses to start a program whose
// arguments and environment exceed a quarter of the stack limit and never
// less than 128 KiB; half of that smallest bound leaves the environment ample
// room. A thousand typical peers (about 150 bytes each) take three commands.
inline constexpr size_t kMaxPeerBatchArgBytes = 64 * 1024;

// One peer as `wg show IF dump` prints it, reduced to the fields an apply
// sets. Allowed IPs are canonical prefixes ("10.0.0.0/8").
struct KernelPeer {
  std::string public_key;
  std::string endpoint;  // "" for "(none)"
  std::vector<std::string> allowed_ips;
  int64_t persistent_keepalive_seconds = 0;  // 0 for "off"
};

// The peer lines of a dump, in the kernel's order. The interface line (which
// holds the private key) is skipped and never kept; malformed lines are
// skipped.
std::vector<KernelPeer> ParseKernelPeers(std::string_view dump);

// What one application has to run, computed from the interface's peers and
// the desired list.
struct PeerChanges {
  std::vector<std::string> remove;  // keys, in the kernel's order
  std::vector<PeerConfig> set;      // in desired-list order
};

// A desired peer differs when a field the per-peer command passes (allowed
// IPs as a set of canonical prefixes, endpoint, keepalive; only those it
// would pass) is not what the kernel holds. Peers sharing an allowed prefix
// with a peer that is set are set again (and so on), since the kernel gives
// a prefix to the last peer set with it.
PeerChanges PlanPeerChanges(const std::vector<KernelPeer>& current, const std::vector<PeerConfig>& desired);

// Argument vectors (after "wg") of `wg set IF peer K ... peer K2 ...`, each at
// most kMaxPeerBatchArgBytes unless one peer alone is larger, with peers in
// the given order. The counterpart for removals uses clauses `peer K remove`.
std::vector<std::vector<std::string>> BatchPeerSetArgs(const std::string& iface,
                                                       const std::vector<PeerConfig>& peers);
std::vector<std::vector<std::string>> BatchPeerRemoveArgs(const std::string& iface,
                                                          const std::vector<std::string>& keys);

// Reads the interface's peers, removes the peers not desired, then sets the
// missing and differing ones in batches. A failed batch is run again one
// command per peer, so one bad peer cannot keep the others out; every other
// peer is still set, and the first peer error is returned ("wg set peer: %w",
// "wg remove peer KEY: %w"; "wg show dump: %w" when the listing fails).
// Removals stop at the first failing peer, before any peer is set.
base::Status ApplyPeerChanges(CommandRunner& runner, const std::string& iface,
                              const std::vector<PeerConfig>& desired);

}  // namespace meshkeep::wg
