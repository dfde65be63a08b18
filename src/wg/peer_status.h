// The kernel's view of an interface's peers, read from `wg show IF dump`.
//
// Read-only on the host; no state, no locks, safe to call from any thread
// with a thread-safe runner.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "wg/runner.h"

namespace meshkeep::wg {

// One peer as the kernel reports it.
struct PeerStatus {
  std::string public_key;
  std::string observed_endpoint;     // "host:port"; empty when the tool prints "(none)"
  base::Time latest_handshake_time;  // UTC, whole seconds; zero time when none yet
};

// Runs `wg show IF dump` (IF trimmed) and parses it with ParsePeerDump. An
// all-blank interface name gives an empty map without running anything; a
// failing command returns the runner's error unwrapped.
base::Result<std::map<std::string, PeerStatus>> GetPeerStatuses(CommandRunner& runner,
                                                                std::string_view iface);

// The peers of a dump text: the first line (the interface) is skipped, peer
// lines are tab-separated (or, failing that, blank-separated) with the key in
// field 0, the endpoint in field 2 and the handshake seconds in field 4.
// Lines with fewer than 5 fields or an empty key are skipped; a later line
// for the same key wins.
std::map<std::string, PeerStatus> ParsePeerDump(std::string_view dump);

}  // namespace meshkeep::wg
