// Static clients as the admin endpoints create, move and delete them. Pure functions of
// their arguments; callers hold the Server lock as their handlers say.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/netaddr.h"
#include "base/time.h"
#include "cluster/state.h"

namespace meshkeep::cluster {

// A client record as created: allowed_ips holds assigned_ip/32 only.
cluster::ClientPeer NewClientPeer(std::string id, std::string name, std::string wg_public_key,
                                  std::string assigned_ip, base::Time now, std::string attached_node_id);

// A copy of current whose client map holds `client` under its id (replacing
// any client of that id), with version set to `version`.
cluster::State StateWithClient(const cluster::State& current, cluster::ClientPeer client,
                               cluster::Version version);
// A copy of current without the client `id`. A map left empty is kept as an
// empty map, so the document says "{}" rather than null.
cluster::State StateWithoutClient(const cluster::State& current, const std::string& id,
                                  cluster::Version version);

// Whether ip is the overlay address of a static client. Clients sit inside
// the overlay network but are not members: such an address must not earn the
// trust the network gives its nodes.
bool IsStaticClientAddress(const cluster::State& state, const base::IP& ip);

}  // namespace meshkeep::cluster
