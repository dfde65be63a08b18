// The WireGuard plan built from a state a peer sent: peers, allowed IPs,
// routes and relay choice for every node of the state, and the wg arguments.

#include "base/netaddr.h"
#include "base/time.h"
#include "cluster/state.h"
#include "daemon/plan.h"
#include "fuzz/fuzz.h"
#include "wg/interface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace meshkeep;
  auto state = cluster::DecodeState(fuzz::Text(data, size));
  if (!state) return 0;
  // A fixed clock keeps a run reproducible.
  const base::Time now = base::Time::FromUnix(1'800'000'000, 0);
  std::optional<base::IPNet> network;
  if (auto cidr = base::ParseCIDR(state->cluster.network_cidr)) network = cidr->network;
  std::vector<std::string> ids{""};
  for (const auto& [id, node] : state->nodes) ids.push_back(id);
  for (const std::string& id : ids) {
    for (const wg::PeerConfig& peer : daemon::BuildPeersForLocalNode(id, *state, now)) {
      (void)wg::PeerSetArgs("meshkeep0", peer);
    }
    (void)daemon::BuildFullMeshPeers(id, *state);
    (void)daemon::BuildAdvertisedSubnetRoutesForLocalNode(id, network, *state);
    (void)daemon::ComputeRoutingRelayID(id, *state, now);
  }
  return 0;
}
