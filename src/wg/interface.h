// Bringing one WireGuard interface into a desired shape with `ip` and `wg`.
//
// ConfigureInterface makes sure the interface exists, gives it the private
// key and listen port, the overlay address, sets it up and leaves exactly the
// given peers on it. It keeps no state and takes no locks: callers serialise
// configuration of an interface. The private key only ever travels on the
// standard input of `wg`; it is never logged, written to a file or put on a
// command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "wg/runner.h"

namespace meshkeep::wg {

// One peer as it should be configured. A peer with an empty public_key is
// ignored by every operation here (neither configured nor kept).
struct PeerConfig {
  std::string public_key;  // base64 text of 32 bytes
  std::string endpoint;    // "host:port"; empty leaves the kernel's endpoint alone
  // CIDR prefixes, in order; empty leaves the kernel's allowed IPs alone.
  std::vector<std::string> allowed_ips;
  // Seconds; 0 or less leaves the kernel's keepalive alone.
  int64_t persistent_keepalive_seconds = 0;
};

// Runs, stopping at the first failure (nothing done before is undone):
// EnsureInterfaceExists, ConfigureKeysAndPort, ConfigureAddress,
// `ip link set up dev IF`, ApplyPeerChanges (wg/peer_apply.h), which ends
// where ReconcilePeers then ConfigurePeers would but runs only what differs.
// Only emptiness of iface, private_key and address_cidr is checked up front
// ("interface name is required", "private key is required", "address CIDR is
// required"); anything else the tools reject fails at its step. Unchanged
// peers cost 5 commands (one more when the interface has to be created),
// plus one batched `wg set` per few hundred removed or changed peers.
base::Status ConfigureInterface(CommandRunner& runner, const std::string& iface,
                                const std::string& private_key, int listen_port,
                                const std::string& address_cidr, const std::vector<PeerConfig>& peers);

// `ip link show dev IF`; when that fails for any reason,
// `ip link add dev IF type wireguard` ("ip link add: ..." on failure).
base::Status EnsureInterfaceExists(CommandRunner& runner, const std::string& iface);

// Runs `wg set IF private-key /dev/stdin [listen-port N]` with the key as its
// standard input, with the port only when listen_port > 0. The key is never
// written to a file.
base::Status ConfigureKeysAndPort(CommandRunner& runner, const std::string& iface,
                                  const std::string& private_key, int listen_port);

// `ip address replace ADDRESS dev IF`.
base::Status ConfigureAddress(CommandRunner& runner, const std::string& iface,
                              const std::string& address_cidr);

// Removes, in the order `wg show IF peers` lists them, every kernel peer whose
// key is not among the given peers' keys. With ConfigurePeers, the one
// command per peer application that ApplyPeerChanges must match.
base::Status ReconcilePeers(CommandRunner& runner, const std::string& iface,
                            const std::vector<PeerConfig>& peers);

// One `wg set IF peer KEY ...` per given peer, in list order.
base::Status ConfigurePeers(CommandRunner& runner, const std::string& iface,
                            const std::vector<PeerConfig>& peers);

// The argument vector (after "wg") that configures one peer:
// set IF peer KEY [allowed-ips A,B] [endpoint E] [persistent-keepalive S].
std::vector<std::string> PeerSetArgs(const std::string& iface, const PeerConfig& peer);

}  // namespace meshkeep::wg
