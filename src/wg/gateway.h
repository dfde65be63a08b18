// IPv4 forwarding and masquerading for relays and subnet gateways.
//
// NAT rules live in the nat table's own chain MESHKEEP_NAT, entered by one
// jump from POSTROUTING, so teardown touches only what this system made. The
// chain is derived state: rebuilt from scratch on every reconciliation with
// NAT on (flushed, then one MASQUERADE rule per distinct subnet) and removed
// completely with NAT off. Forwarding is only ever switched on, never off.
// The filter chain MESHKEEP_FWD, entered from FORWARD, lets traffic turn
// around on the WireGuard interface (a client attached here talking to
// another node) and is removed the same way when nothing needs it.
// No state, no locks: callers serialise reconciliations.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wg/runner.h"

namespace meshkeep::wg {

inline constexpr std::string_view kNATChain = "MESHKEEP_NAT";

inline constexpr std::string_view kForwardChain = "MESHKEEP_FWD";

// One MASQUERADE rule of MESHKEEP_NAT.
struct NATRule {
  std::string source;       // the overlay network
  std::string destination;  // an advertised subnet
  std::string egress_iface;
  friend bool operator==(const NATRule&, const NATRule&) = default;
};

// Plans the NAT rules (PlanNAT) first, then enables forwarding when
// forwarding, nat or overlay_forward_iface asks for it, then ApplyNAT and
// ReconcileOverlayForwarding. An invalid input fails before any command that
// changes the host; errors of the steps are returned unchanged.
base::Status ConfigureGateway(CommandRunner& runner, bool forwarding, bool nat, std::string_view overlay_cidr,
                              const std::vector<std::string>& subnets, std::string_view egress_iface,
                              std::string_view overlay_forward_iface = {});

// Reads net.ipv4.ip_forward and writes 1 unless it already reads "1".
base::Status EnableIPv4Forwarding(CommandRunner& runner);

// Validates the overlay and every subnet (IPv4 only), then plans
// `-s OVERLAY -d SUBNET -o DEV` per distinct subnet in order. DEV is
// egress_iface trimmed, or DetectEgressDevForCIDR(SUBNET) when that is blank;
// a subnet whose device cannot be found is left out with a warning that names
// it and the flag that fixes it, so the node keeps running and the next
// apply tries again. Runs only read commands.
base::Result<std::vector<NATRule>> PlanNAT(CommandRunner& runner, std::string_view overlay_cidr,
                                           const std::vector<std::string>& subnets,
                                           std::string_view egress_iface);

// No rules: CleanupNATBestEffort. Otherwise ensures the chain and jump,
// flushes the chain and appends the rules; after a failure the chain is
// removed again, so it is never left with part of its rules.
base::Status ApplyNAT(CommandRunner& runner, const std::vector<NATRule>& rules);

// PlanNAT then ApplyNAT when nat is set; otherwise the cleanup.
base::Status ReconcileNAT(CommandRunner& runner, bool nat, std::string_view overlay_cidr,
                          const std::vector<std::string>& subnets, std::string_view egress_iface);

// With an interface: the filter chain MESHKEEP_FWD, entered first from
// FORWARD, accepts traffic that comes in and goes out on that interface, so
// a client attached here reaches the other nodes even behind a host
// firewall that drops forwarded packets. Blank: the chain and its jump are
// removed (best effort). A failure removes them too.
base::Status ReconcileOverlayForwarding(CommandRunner& runner, std::string_view iface);
void CleanupOverlayForwardingBestEffort(CommandRunner& runner);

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
// one (the address itself for a /32). When that route is local (this host
// owns PROBE) or names lo, the interface other than lo that holds an address
// in the subnet (`ip -o -4 addr show to SUBNET`); never lo. The text is not
// trimmed. Errors: the parser's message, "only IPv4 is supported", the
// runner's error unchanged, "cannot parse egress dev from: <output>", "route
// to PROBE is local and no interface but lo holds an address in SUBNET".
base::Result<std::string> DetectEgressDevForCIDR(CommandRunner& runner, std::string_view cidr);

}  // namespace meshkeep::wg
