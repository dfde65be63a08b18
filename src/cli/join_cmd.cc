// `meshkeep join`: make this machine a node of a running cluster.
#include <unistd.h>

#include <iostream>

#include "base/host.h"
#include "base/x509.h"
#include "cli/flags.h"
#include "cli/run.h"
#include "cluster/network_rules.h"
#include "config/paths.h"
#include "lifecycle/daemon_main.h"
#include "lifecycle/join.h"

namespace meshkeep::cli {
namespace {

// What this machine alone can tell is wrong is refused before the token is
// spent; the overlaps with the cluster are the receiving node's to judge.
base::Result<cluster::StringList> CheckJoinFlags(const std::string& public_endpoint, int64_t wg_port,
                                                 const std::string& nat_iface, const std::string& subnets) {
  // Each check ends the function with its error through MK_TRY. The endpoint and the NAT interface
  // are checked only when given, since empty means none or auto.
  if (!public_endpoint.empty()) MK_TRY(cluster::CheckEndpoint("public_endpoint", public_endpoint));
  // The port is checked even at its default 0, which the flag's usage calls automatic.
  MK_TRY(cluster::CheckListenPort("wg listen port", wg_port));
  if (!nat_iface.empty()) MK_TRY(cluster::CheckInterfaceName(nat_iface));
  // A normalization failure is fatal. Its warnings only go to standard error, and the normalized
  // subnets are what the join sends.
  auto checked = cluster::NormalizeSubnets(ParseCommaSeparated(subnets));
  if (!checked) return std::unexpected(checked.error());
  for (const std::string& w : checked->warnings) std::cerr << "warning: " << w << "\n";
  return std::move(checked->subnets);
}

}  // namespace

// The flow is: parse, require address and token, run the local checks (exit 2), settle on a pin or
// the plain-HTTP opt-in, refuse an existing node unless forced, take the join lock, then call
// JoinCluster. Every other failure exits 1.
int CmdJoin(const std::vector<std::string>& args, const base::Clock& clock) {
  FlagSet fs("join");
  std::string cluster_ip, token, public_endpoint, subnets, nat_iface;
  std::string pin_text;
  bool forwarding = false, nat = false, insecure_plain = false, force = false;
  // Both ports default to 0 and go into JoinOptions unchanged; CmdJoin itself picks no port.
  int api_port = 0, wg_port = 0;
  fs.String("cluster-ip", &cluster_ip, "", "IP or hostname of an existing cluster node");
  fs.String("cluster-token", &token, "", "Join token provided by the cluster admin");
  fs.String("cluster-ca-sha256", &pin_text, "",
            "SHA-256 pin of the cluster authority, printed with the token; the join then uses TLS");
  fs.Bool("insecure-plain-join", &insecure_plain, false,
          "Join over plain HTTP without a pin (INSECURE: the answer carries the cluster's secrets)");
  fs.Bool("force", &force, false, "Replace the identity of a machine that is already a node");
  fs.String("public-endpoint", &public_endpoint, "",
            "Public endpoint for this node (host:port), e.g. 198.51.100.2:51820");
  fs.String("advertised-subnets", &subnets, "",
            "Comma-separated list of advertised subnets (e.g. 10.1.0.0/16,10.2.0.0/16)");
  fs.Bool("gateway-forwarding", &forwarding, false, "Enable IP forwarding on this node (Linux only)");
  fs.Bool("gateway-nat", &nat, false,
          "Enable NAT/masquerade for this node's advertised subnets (Linux only)");
  fs.String("gateway-nat-interface", &nat_iface, "",
            "Egress interface for gateway NAT (e.g. eth0; empty = auto)");
  fs.Int("api-port", &api_port, 0,
         "Cluster node API port for join (default: 51822 with --cluster-ca-sha256, else 51821)");
  fs.Int("wg-listen-port", &wg_port, 0, "WireGuard listen port for this node (0 = auto)");
  fs.ParseNoArgsOrExit(args);

  if (cluster_ip.empty() || token.empty()) {
    std::cerr << "--cluster-ip and --cluster-token are required\n";
    return 1;
  }
  auto subnet_list = CheckJoinFlags(public_endpoint, wg_port, nat_iface, subnets);
  if (!subnet_list) {
    std::cerr << "join failed: " << subnet_list.error().message() << "\n";
    return 2;
  }
  std::string pin;
  // A given pin wins: with both --cluster-ca-sha256 and --insecure-plain-join, this branch runs
  // and the plain-HTTP warning is never printed. A pin that does not normalize exits 1.
  if (!pin_text.empty()) {
    auto normal = base::NormalizePin(pin_text);
    if (!normal) {
      std::cerr << "--cluster-ca-sha256: " << normal.error().message() << "\n";
      return 1;
    }
    pin = *normal;
  } else if (!insecure_plain) {
    std::cerr << "--cluster-ca-sha256 is required: the join answer carries the cluster's secrets (pass "
                 "--insecure-plain-join to send it over plain HTTP)\n";
    return 1;
  } else {
    std::cerr << "warning: joining over plain HTTP: the join token and the cluster's admin token cross the "
                 "network in clear\n";
  }
  const config::Paths paths = config::DefaultPaths();
  // AlreadyJoinedRefusal yields a message when there is a refusal to make. --force only skips
  // printing it and returning, and is used nowhere else in CmdJoin.
  if (auto joined = lifecycle::AlreadyJoinedRefusal(paths); joined && !force) {
    std::cerr << *joined << "\n";
    return 1;
  }
  // The result stays in scope until CmdJoin returns, so whatever PrepareJoin holds lasts through
  // JoinCluster. It runs only after every local check has passed.
  auto lock = lifecycle::PrepareJoin(paths, lifecycle::DefaultDaemonOptions().runtime_dir);
  if (!lock) {
    std::cerr << lock.error().message() << "\n";
    return 1;
  }
  lifecycle::JoinOptions options;
  options.clock = &clock;
  options.pin = pin;
  options.cluster_ip = cluster_ip;
  options.token = token;
  options.public_endpoint = public_endpoint;
  options.advertised_subnets = std::move(*subnet_list);
  options.gateway_forwarding = forwarding;
  options.gateway_nat = nat;
  options.gateway_nat_interface = nat_iface;
  options.api_port = api_port;
  options.wg_listen_port = wg_port;
  // The node's host name is taken from this machine, not from a flag.
  options.hostname = base::HostName();
  auto joined = lifecycle::JoinCluster(paths, options);
  if (!joined) {
    std::cerr << joined.error().message() << "\n";
    return 1;
  }
  // The flush puts the result line out before the standard-error hint.
  std::cout << "Joined cluster as node " << joined->node_id << " with IP " << joined->assigned_wg_ip << "\n";
  std::cout.flush();
  // A hint for a person at a terminal, as after init.
  if (::isatty(STDERR_FILENO) == 1)
    std::cerr << "Next: start the daemon here (systemctl enable --now meshkeep); 'meshkeep node status' on any\n"
              << "node shows this one once gossip has carried it there (within a minute or two)\n";
  return 0;
}

}  // namespace meshkeep::cli
