// Identity and addressing of new members, and checks of operator or peer
// input. Pure functions of their arguments (plus the random source).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "cluster/state.h"

namespace meshkeep::cluster {

// The lowest free overlay address of the cluster network, skipping the
// network and broadcast addresses (except on /31); addresses held by nodes
// and clients are taken.
base::Result<std::string> AllocateNextIP(const cluster::State& state);

std::optional<uint32_t> IPv4ToUint32(const base::IP& ip);
base::IP Uint32ToIPv4(uint32_t v);

// "wg_public_key is required" / "invalid wg_public_key: ...".
base::Status ValidateWGPublicKey(std::string_view key);

// Trimmed, canonical IPv4 prefixes in first-seen order without repeats; no
// list for an empty input.
base::Result<cluster::StringList> NormalizeAdvertisedSubnets(const cluster::StringList& subnets);

// Port of a listen address ("host:port", ":port", or a bare number; empty
// means ":51821"). Peers are reached on the caller's own API port.
base::Result<int> ParseListenPort(std::string_view addr);

}  // namespace meshkeep::cluster
