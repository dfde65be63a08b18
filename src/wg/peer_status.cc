/*
 * Turns the text of `wg show IF dump` into a map from each peer's public key to its observed
 * endpoint and latest handshake time. GetPeerStatuses runs that command through a CommandRunner
 * and passes the output to ParsePeerDump.
 */
#include "wg/peer_status.h"

#include <vector>

#include "base/strings.h"

namespace meshkeep::wg {

std::map<std::string, PeerStatus> ParsePeerDump(std::string_view dump) {
  std::map<std::string, PeerStatus> peers;
  dump = base::TrimSpace(dump);
  if (dump.empty()) return peers;
  const std::vector<std::string_view> lines = base::Split(dump, '\n');
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = base::TrimSpace(lines[i]);
    if (line.empty()) continue;
    std::vector<std::string_view> fields = base::Split(line, '\t');
    // The tab split is discarded and the whole line is split again on blank runs, so output
    // aligned with spaces still yields its fields.
    if (fields.size() < 5) fields = base::Fields(line);
    if (fields.size() < 5) continue;
    PeerStatus st;
    st.public_key = std::string(base::TrimSpace(fields[0]));
    if (st.public_key.empty()) continue;
    const std::string_view endpoint = base::TrimSpace(fields[2]);
    if (endpoint != "(none)") st.observed_endpoint = std::string(endpoint);
    int64_t secs = 0;
    // A failed parse, zero, or a negative value leaves latest_handshake_time at its default.
    if (base::ParseDecimal(base::TrimSpace(fields[4]), secs) && secs > 0) {
      st.latest_handshake_time = base::Time::FromUnix(secs, 0);
    }
    // The key is copied before st is moved into the map, so the key argument never reads a
    // public_key that has already been moved from.
    std::string key = st.public_key;
    peers.insert_or_assign(std::move(key), std::move(st));
  }
  return peers;
}

base::Result<std::map<std::string, PeerStatus>> GetPeerStatuses(CommandRunner& runner,
                                                                std::string_view iface) {
  const std::string name(base::TrimSpace(iface));
  if (name.empty()) return std::map<std::string, PeerStatus>{};
  auto dump = runner.Run("wg", {"show", name, "dump"});
  if (!dump) return base::Fail(dump.error());
  return ParsePeerDump(*dump);
}

}  // namespace meshkeep::wg
