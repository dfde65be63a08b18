// The WireGuard configuration handed to a static client's machine, and the
// name a client gets when created without one. Shared by the daemon's client
// endpoints and the secure-mode command line, which builds the configuration
// from a certified state itself. Pure functions of their arguments.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "cluster/state.h"

namespace meshkeep::cluster {

// The name of a client created without one: "client-<unix seconds>".
std::string DefaultClientName(base::Time now);

// The client's wg-quick style configuration: its own key and address, and one
// peer, the attached node, reached at the node's public endpoint (as stored,
// possibly empty) for the whole cluster network and nothing else.
//
// The node's fields come from the replicated state, which any member can
// write; a line break there would add lines of its own choosing (PostUp runs
// a command on the client machine). A value holding a control character is
// refused: "invalid <field> for client config: <quoted value>".
base::Result<std::string> ClientConfigText(std::string_view private_key, std::string_view assigned_ip,
                                           const cluster::Node& attached, std::string_view network_cidr);

}  // namespace meshkeep::cluster
