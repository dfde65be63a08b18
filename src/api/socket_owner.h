// Who owns the client end of a TCP connection that came from this host.
//
// A connection from a local process carries no credentials of its own, and
// its address (loopback, or any address of this node) says only that it is
// local. The kernel's socket diagnostics (NETLINK_SOCK_DIAG) find the
// client's socket by its four addresses and tell its owner's uid.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace meshkeep::api {

// The uid owning the socket whose local end is `peer_addr` and remote end is
// `local_addr` (both "host:port", as the server sees the connection), or
// nullopt when no such socket exists in this network namespace: the client
// is on another host.
base::Result<std::optional<uint32_t>> PeerSocketOwner(std::string_view peer_addr, std::string_view local_addr);

}  // namespace meshkeep::api
