// IPv4 forwarding and masquerading for relays and subnet gateways.
//
// NAT rules live in the nat table's own chain MESHKEEP_NAT, entered by one
// jump from POSTROUTING, so teardown touches only what this system made. The
// chain is derived state: rebuilt from scratch on every reconciliation with
// NAT on (flushed, then one MASQUERADE rule per distinct subnet) and removed
// completely with NAT off. Forwarding is only ever switched on, never off.
// No state, no locks: callers serialise reconciliations.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wg/runner.h"

namespace meshkeep::wg {

inline constexpr std::string_view kNATChain = "MESHKEEP_NAT";

// EnableIPv4Forwarding when forwarding or nat is set, then ReconcileNAT.
// Errors of either are returned unchanged.
base::Status ConfigureGateway(CommandRunner& runner, bool forwarding, bool nat, std::string_view overlay_cidr,
                              const std::vector<std::string>& subnets, std::string_view egress_iface);

// Reads net.ipv4.ip_forward and writes 1 unless it already reads "1".
base::Status EnableIPv4Forwarding(CommandRunner& runner);

// With nat set and at least one subnet: validates the overlay and every
// subnet (IPv4 only) before any command, then ensures the chain and jump,
// flushes the chain and appends
// `-s OVERLAY -d SUBNET -o DEV -j MASQUERADE` per distinct subnet in order.
// DEV is egress_iface trimmed, or DetectEgressDevForCIDR(SUBNET) when that is
// blank. Otherwise CleanupNATBestEffort and success.
base::Status ReconcileNAT(CommandRunner& runner, bool nat, std::string_view overlay_cidr,
                          const std::vector<std::string>& subnets, std::string_view egress_iface);

// Creates MESHKEEP_NAT when `-S` says it is missing, and appends the
// POSTROUTING jump when `-C` says it is missing.
base::Status EnsureNATChainAndJump(CommandRunner& runner);

// Deletes one POSTROUTING jump, flushes and deletes the chain; every failure
// (a missing chain or jump) is ignored.
void CleanupNATBestEffort(CommandRunner& runner);

// "192.168.50.7/24" (blanks around allowed) -> "192.168.50.0/24". Errors:
// "empty CIDR", the parser's own message, "only IPv4 is supported".
base::Result<std::string> NormalizeIPv4CIDR(std::string_view text);

// The device of `ip route get PROBE`, PROBE being the network address plus
// one (the address itself for a /32). The text is not trimmed. Errors: the
// parser's message, "only IPv4 is supported", the runner's error unchanged,
// "cannot parse egress dev from: <output>".
base::Result<std::string> DetectEgressDevForCIDR(CommandRunner& runner, std::string_view cidr);

}  // namespace meshkeep::wg
