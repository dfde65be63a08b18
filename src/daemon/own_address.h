// A node asks the others, over their underlay TLS listener, for its own
// overlay address. Needed when an open-mode merge moved the node's address
// (two joins, or a join and a client create, claimed one address at once):
// its peers then drop its packets from the old address, so it can no longer
// fetch the state that tells it where it moved. The question names the node
// and its WireGuard public key, and is answered only when both match a node
// of the state: whoever knows both has seen a state, which holds the address
// anyway. The answer comes from a server pinned to the cluster authority.
#pragma once

#include <optional>
#include <string>

#include "base/duration.h"
#include "base/error.h"

namespace meshkeep::daemon {

struct OwnAddressQuery {
  std::string node_id;
  std::string wg_public_key;
};

std::string EncodeOwnAddressQuery(const OwnAddressQuery& q);
base::Status DecodeOwnAddressQuery(std::string_view body, OwnAddressQuery& out);

// Whether the question matches the node of that id in the state (its
// WireGuard public key); the reason on refusal.
std::optional<std::string> RefuseOwnAddressQuery(const OwnAddressQuery& q, std::string_view wg_public_key);

// Asks one peer at host (its underlay address) on the TLS port, pinned to
// pin. Returns the address the peer's state holds for node_id.
base::Result<std::string> AskOwnAddress(const std::string& host, const std::string& pin,
                                        const OwnAddressQuery& q, base::Duration timeout);

}  // namespace meshkeep::daemon
