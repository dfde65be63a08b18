/*
 * Drives ip and wg through a CommandRunner to set up one interface, and wraps each tool error with
 * the name of the step that failed. ConfigureInterface checks its inputs for emptiness and then
 * runs the steps in a fixed order. The link must exist before wg can set its key, and peers come
 * last, through ApplyPeerChanges. ReconcilePeers and ConfigurePeers issue one command per peer,
 * and PeerSetArgs builds the per-peer argument vector that ConfigurePeers runs.
 */
#include "wg/interface.h"

#include <unordered_set>

#include "base/log.h"
#include "base/strings.h"
#include "wg/peer_apply.h"

namespace meshkeep::wg {

std::vector<std::string> PeerSetArgs(const std::string& iface, const PeerConfig& peer) {
  std::vector<std::string> args = {"set", iface, "peer", peer.public_key};
  if (!peer.allowed_ips.empty()) {
    std::string joined;
    for (size_t i = 0; i < peer.allowed_ips.size(); ++i) {
      if (i > 0) joined += ',';
      joined += peer.allowed_ips[i];
    }
    args.push_back("allowed-ips");
    args.push_back(std::move(joined));
  }
  if (!peer.endpoint.empty()) {
    args.push_back("endpoint");
    args.push_back(peer.endpoint);
  }
  // A keepalive of 25 adds "persistent-keepalive 25"; a value of zero or less adds nothing.
  if (peer.persistent_keepalive_seconds > 0) {
    args.push_back("persistent-keepalive");
    args.push_back(std::to_string(peer.persistent_keepalive_seconds));
  }
  return args;
}

base::Status EnsureInterfaceExists(CommandRunner& runner, const std::string& iface) {
  // Any failure of the probe means "not there yet"; creating it tells the truth.
  if (runner.Run("ip", {"link", "show", "dev", iface})) return {};
  if (auto r = runner.Run("ip", {"link", "add", "dev", iface, "type", "wireguard"}); !r) {
    return base::Wrap("ip link add", r.error());
  }
  return {};
}

base::Status ConfigureKeysAndPort(CommandRunner& runner, const std::string& iface,
                                  const std::string& private_key, int listen_port) {
  // Through a pipe, never a file: a key file is left behind by a crash or
  // a kill, and a command line is readable by every local user.
  std::vector<std::string> args = {"set", iface, "private-key", "/dev/stdin"};
  // With no listen-port argument, a port of 0 or less leaves the interface's current port as it
  // is.
  if (listen_port > 0) {
    args.push_back("listen-port");
    args.push_back(std::to_string(listen_port));
  }
  // The third argument is the key, which wg receives on standard input and reads as /dev/stdin.
  if (auto r = runner.Run("wg", args, private_key); !r) return base::Wrap("wg set", r.error());
  return {};
}

base::Status ConfigureAddress(CommandRunner& runner, const std::string& iface,
                              const std::string& address_cidr) {
  // Unlike add, replace succeeds when the address is already there, so a repeated run does not
  // fail.
  if (auto r = runner.Run("ip", {"address", "replace", address_cidr, "dev", iface}); !r) {
    return base::Wrap("ip address replace", r.error());
  }
  return {};
}

base::Status ReconcilePeers(CommandRunner& runner, const std::string& iface,
                            const std::vector<PeerConfig>& peers) {
  std::unordered_set<std::string> wanted;
  for (const PeerConfig& p : peers) {
    // Empty keys never enter the set, so they can never keep a kernel peer.
    if (!p.public_key.empty()) wanted.insert(p.public_key);
  }
  auto listed = runner.Run("wg", {"show", iface, "peers"});
  if (!listed) return base::Wrap("wg show peers", listed.error());
  for (std::string_view word : base::Fields(*listed)) {
    std::string key(word);
    if (wanted.contains(key)) continue;
    // A failed removal stops the loop, and the peers removed before it stay removed.
    if (auto r = runner.Run("wg", {"set", iface, "peer", key, "remove"}); !r) {
      return base::Wrap("wg remove peer " + key, r.error());
    }
    base::Logf("wireguard {}: removed peer {}", iface, key);
  }
  return {};
}

base::Status ConfigurePeers(CommandRunner& runner, const std::string& iface,
                            const std::vector<PeerConfig>& peers) {
  for (const PeerConfig& p : peers) {
    // Peers without a key are skipped rather than passed to wg.
    if (p.public_key.empty()) continue;
    if (auto r = runner.Run("wg", PeerSetArgs(iface, p)); !r) return base::Wrap("wg set peer", r.error());
  }
  return {};
}

base::Status ConfigureInterface(CommandRunner& runner, const std::string& iface,
                                const std::string& private_key, int listen_port,
                                const std::string& address_cidr, const std::vector<PeerConfig>& peers) {
  // These checks run before any command, so an empty argument changes nothing on the host.
  if (iface.empty()) return base::Fail("interface name is required");
  if (private_key.empty()) return base::Fail("private key is required");
  if (address_cidr.empty()) return base::Fail("address CIDR is required");
  MK_TRY(EnsureInterfaceExists(runner, iface));
  MK_TRY(ConfigureKeysAndPort(runner, iface, private_key, listen_port));
  MK_TRY(ConfigureAddress(runner, iface, address_cidr));
  if (auto r = runner.Run("ip", {"link", "set", "up", "dev", iface}); !r) {
    return base::Wrap("ip link set up", r.error());
  }
  return ApplyPeerChanges(runner, iface, peers);
}

}  // namespace meshkeep::wg
