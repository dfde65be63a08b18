// Node references on the command line: wherever a node id is taken, a
// unique host name is taken too, since a person remembers "web2", not 32 hex
// digits.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/admin_conn.h"
#include "cluster/state.h"

namespace meshkeep::cli {

// True for the shape of a node id (32 lower-case hexadecimal characters):
// such a reference is used as it is, without asking the daemon.
bool LooksLikeNodeID(std::string_view ref);

// The id that ref names among nodes: a node's id; else the id of the one
// node with that host name; a host name that several nodes carry is an
// error listing them. A reference that names nothing is returned as it is,
// so the daemon answers for it as for any unknown id.
base::Result<std::string> ResolveNodeRef(const std::vector<cluster::Node>& nodes, std::string_view ref);

// ResolveNodeRef against the node list of the daemon behind conn; an empty
// or id-shaped ref is returned at once.
base::Result<std::string> LookupNodeRef(const AdminConn& conn, std::string_view ref);

}  // namespace meshkeep::cli
