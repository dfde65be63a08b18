// `meshkeep init`: create a new cluster with this machine as its first node.
#include <unistd.h>

#include <iostream>

#include "cli/flags.h"
#include "cli/join_hint.h"
#include "cli/run.h"
#include "config/paths.h"
#include "lifecycle/init.h"

namespace meshkeep::cli {

// Runs `meshkeep init`. It binds each option straight into InitOptions; the subnet list goes
// through a string and is split on commas after parsing. It requires a network name and CIDR and
// validates the options before anything is written. Only then does InitFirstNode create the node
// under the default paths and return the join token, which is printed with the pin and
// join-command lines. Exit status is 2 for a flag parse failure or rejected options, 1 for missing
// required flags or a failed init, and 0 otherwise.
int CmdInit(const std::vector<std::string>& args, const base::Clock& clock) {
  FlagSet fs("init");
  lifecycle::InitOptions o;
  o.clock = &clock;
  std::string subnets;
  fs.String("network-name", &o.network_name, "", "Human-readable name of the overlay network");
  fs.String("network-cidr", &o.network_cidr, "", "CIDR of the overlay network (e.g. 10.0.0.0/16)");
  fs.String("public-endpoint", &o.public_endpoint, "",
            "Public endpoint for this node (host:port), e.g. 203.0.113.1:51820");
  fs.String("advertised-subnets", &subnets, "",
            "Comma-separated list of advertised subnets (e.g. 10.1.0.0/16,10.2.0.0/16)");
  fs.Bool("gateway-forwarding", &o.gateway_forwarding, false,
          "Enable IP forwarding on this node (Linux only)");
  fs.Bool("gateway-nat", &o.gateway_nat, false,
          "Enable NAT/masquerade for this node's advertised subnets (Linux only)");
  fs.String("gateway-nat-interface", &o.gateway_nat_interface, "",
            "Egress interface for gateway NAT (e.g. eth0; empty = auto)");
  fs.String("api-listen", &o.api_listen, ":51821", "HTTP API listen address, e.g. :51821");
  fs.String("interface-name", &o.interface_name, "meshkeep0", "WireGuard interface name, e.g. meshkeep0");
  fs.Int("wg-listen-port", &o.wg_listen_port, 0, "WireGuard listen port for this node (0 = auto)");
  fs.ParseNoArgsOrExit(args);

  if (o.network_name.empty() || o.network_cidr.empty()) {
    std::cerr << "--network-name and --network-cidr are required\n";
    return 1;
  }
  o.advertised_subnets = ParseCommaSeparated(subnets);
  // A value that would break routing is a usage error: nothing is written.
  auto warnings = lifecycle::CheckInitOptions(o);
  // An error here exits 2, like a usage error. A success carries warnings that are printed but do
  // not stop the init.
  if (!warnings) {
    std::cerr << "init failed: " << warnings.error().message() << "\n";
    return 2;
  }
  for (const std::string& w : *warnings) std::cerr << "warning: " << w << "\n";
  auto token = lifecycle::InitFirstNode(config::DefaultPaths(), o);
  if (!token) {
    std::cerr << "init failed: " << token.error().message() << "\n";
    return 1;
  }
  // The token line goes first on standard output, and the flush keeps it ahead of the
  // standard-error hint on a shared terminal.
  std::cout << "Join-Token: " << *token << "\n" << JoinHintLines(config::DefaultPaths(), *token);
  std::cout.flush();
  // A hint for a person at a terminal; scripts read standard output and
  // check standard error for failures.
  if (::isatty(STDERR_FILENO) == 1)
    std::cerr
        << "Next: start the daemon here (systemctl enable --now meshkeep), then on each new machine run\n"
        << "  meshkeep join --cluster-ip <this machine's address> --cluster-token <the Join-Token above>\n";
  return 0;
}

}  // namespace meshkeep::cli
