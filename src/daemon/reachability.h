// How well this node reaches each other node, from two independent sources:
// the gossip fetch history and the kernel's WireGuard handshakes.
//
// Pure functions of their arguments; the report is built from copies taken
// under the Server's read lock and needs no lock itself.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/json.h"
#include "base/time.h"
#include "cluster/state.h"
#include "daemon/server.h"
#include "wg/peer_status.h"

namespace meshkeep::daemon {

// A signal at most this old counts as recent (inclusive).
inline constexpr base::Duration kReachabilityRecent = 120 * base::kSecond;
// A fetch at most this old still counts as known; a handshake older than
// this counts as stale.
inline constexpr base::Duration kReachabilityStale = 600 * base::kSecond;

struct ReachabilityClass {
  std::string classification;  // "direct_ok", "suspect" or "unreachable"
  std::string reason;

  friend bool operator==(const ReachabilityClass&, const ReachabilityClass&) = default;
};

// The first matching rule of the classification table decides. Zero times
// never satisfy an age condition;
// a time in the future has a negative age and counts as recent.
ReachabilityClass ClassifyPeerReachability(base::Time now, std::string_view public_endpoint,
                                           std::string_view observed_endpoint, const PeerFetchInfo& fetch,
                                           const wg::PeerStatus& status);

struct PeerReachability {
  std::string node_id;
  std::string hostname;
  std::string wg_address;
  std::string public_endpoint;
  std::string wg_public_key;
  PeerFetchInfo fetch;
  wg::PeerStatus status;
  ReachabilityClass klass;
};

struct ReachabilityResponse {
  base::Time generated_at;
  std::vector<PeerReachability> peers;  // sorted by node id
  std::string wg_status_error;
};

// One entry per node of state except local_id. `statuses` is the kernel's
// peer table, or an error text (then every peer has an empty status).
ReachabilityResponse BuildReachabilityReport(base::Time now, const cluster::State& state, const std::string& local_id,
                                             const std::map<std::string, PeerFetchInfo>& peer_fetch,
                                             const base::Result<std::map<std::string, wg::PeerStatus>>& statuses);

void WriteJson(base::JsonWriter& w, const ReachabilityResponse& r);

}  // namespace meshkeep::daemon
