// What a node may ask of the network: endpoints, ports, interface names and
// advertised subnets that routing can honour.
//
// A subnet that overlaps the overlay makes every other node route part of
// the overlay to one node; two nodes advertising overlapping subnets leave
// WireGuard to pick one of them per packet. Both are refused where they come
// in (init, join, node set) instead of being spread by gossip. The checks are
// pure functions of their arguments, so the command line (before anything is
// sent or written) and every daemon path that admits a node share them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cluster/state.h"

namespace meshkeep::cluster {

// The kernel's IFNAMSIZ (16) less the terminating NUL.
inline constexpr size_t kMaxInterfaceNameBytes = 15;

// "host:port" with a decimal port in 1-65535 (the host may be empty, as
// ":51820" has always been taken). `what` names the field in the message
// ("public_endpoint").
base::Status CheckEndpoint(std::string_view what, std::string_view endpoint);

// A WireGuard listen port: 0 (chosen from the endpoint) or 1-65535.
base::Status CheckListenPort(std::string_view what, int64_t port);

// A listen address as the API takes it ("host:port" or ":port"); the port
// must be in 1-65535.
base::Status CheckListenAddress(std::string_view what, std::string_view address);

// A name the kernel accepts for a network interface: 1-15 bytes, not "." or
// "..", no "/", ":", blank or control character.
base::Status CheckInterfaceName(std::string_view name);

// The outcome of CheckAdvertisedSubnets: the canonical list (no list for an
// empty input) and what the operator should be told without refusing.
struct SubnetCheck {
  StringList subnets;
  std::vector<std::string> warnings;
};

// Normalises the subnets a node wants to advertise (trimmed, IPv4, host bits
// cleared with a warning, repeats dropped) and refuses one that overlaps the
// overlay network or a subnet advertised by another node of `state` (the
// message names that node); `node_id` is the node itself (empty for a node
// not yet in the state), whose current subnets do not count. A subnet that
// holds the underlay address of `endpoint` (this node's public endpoint)
// or of another node is accepted with a warning.
base::Result<SubnetCheck> CheckAdvertisedSubnets(const State& state, std::string_view node_id,
                                                 std::string_view endpoint, const StringList& subnets);

// Only the parts that need no cluster state: normalisation, host bits, IPv4.
base::Result<SubnetCheck> NormalizeSubnets(const StringList& subnets);

}  // namespace meshkeep::cluster
