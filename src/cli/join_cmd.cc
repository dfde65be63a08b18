// `meshkeep join`: make this machine a node of a running cluster.
#include <unistd.h>

#include <climits>
#include <iostream>

#include "base/ed25519.h"
#include "base/encoding.h"
#include "base/host.h"
#include "base/http_client.h"
#include "base/netaddr.h"
#include "base/random.h"
#include "base/strings.h"
#include "cli/flags.h"
#include "cli/run.h"
#include "cluster/join_messages.h"
#include "cluster/state.h"
#include "config/store.h"
#include "wg/keys.h"

namespace meshkeep::cli {
namespace {

// A join that gets no answer at all should not hang the operator's shell.
constexpr base::Duration kJoinTimeout = 60 * base::kSecond;

}  // namespace

int CmdJoin(const std::vector<std::string>& args) {
  FlagSet fs("join");
  std::string cluster_ip, token, public_endpoint, subnets, nat_iface;
  bool forwarding = false, nat = false;
  int api_port = 0, wg_port = 0;
  fs.String("cluster-ip", &cluster_ip, "", "IP or hostname of an existing cluster node");
  fs.String("cluster-token", &token, "", "Join token provided by the cluster admin");
  fs.String("public-endpoint", &public_endpoint, "",
            "Public endpoint for this node (host:port), e.g. 198.51.100.2:51820");
  fs.String("advertised-subnets", &subnets, "",
            "Comma-separated list of advertised subnets (e.g. 10.1.0.0/16,10.2.0.0/16)");
  fs.Bool("gateway-forwarding", &forwarding, false, "Enable IP forwarding on this node (Linux only)");
  fs.Bool("gateway-nat", &nat, false, "Enable NAT/masquerade for this node's advertised subnets (Linux only)");
  fs.String("gateway-nat-interface", &nat_iface, "", "Egress interface for gateway NAT (e.g. eth0; empty = auto)");
  fs.Int("api-port", &api_port, 51821, "Cluster node API port for join (default: 51821)");
  fs.Int("wg-listen-port", &wg_port, 0, "WireGuard listen port for this node (0 = auto)");
  fs.ParseNoArgsOrExit(args);

  if (cluster_ip.empty() || token.empty()) {
    std::cerr << "--cluster-ip and --cluster-token are required\n";
    return 1;
  }
  auto keys = wg::GenerateKeypair();
  if (!keys) {
    std::cerr << "generate wireguard keypair failed: " << keys.error().message() << "\n";
    return 1;
  }
  auto seed = base::RandomBytes(32);
  if (!seed) {
    std::cerr << "generate control key seed failed: " << seed.error().message() << "\n";
    return 1;
  }
  auto control_pub = base::Ed25519PublicKeyFromSeed(*seed);
  if (!control_pub) {
    std::cerr << "generate control key seed failed: " << control_pub.error().message() << "\n";
    return 1;
  }
  const std::string seed_text = base::Base64Encode(*seed);
  const std::string control_pub_text = base::Base64Encode(*control_pub);

  const std::string target =
      base::SplitHostPort(cluster_ip) ? cluster_ip : cluster_ip + ":" + std::to_string(api_port);

  cluster::JoinRequest join;
  join.token = token;
  join.hostname = base::HostName();
  join.public_endpoint = public_endpoint;
  join.wg_public_key = keys->public_key;
  join.advertised_subnets = ParseCommaSeparated(subnets);
  join.control_public_key = control_pub_text;

  base::HttpRequest req;
  req.method = "POST";
  req.url = "http://" + target + "/api/v1/join";
  req.body = cluster::EncodeJoinRequest(join);
  req.headers = {{"Content-Type", "application/json"}};
  req.timeout = kJoinTimeout;
  auto resp = base::HttpDo(req);
  if (!resp) {
    std::cerr << "join request failed: " << resp.error().message() << "\n";
    return 1;
  }
  if (resp->status != 200) {
    std::cerr << "join failed: " << resp->status_line << ": " << resp->body << "\n";
    return 1;
  }
  cluster::JoinResponse jr;
  if (auto s = cluster::DecodeJoinResponse(resp->body, jr); !s) {
    std::cerr << "decode join response failed: " << s.error().message() << "\n";
    return 1;
  }

  const config::Paths paths = config::DefaultPaths();
  if (auto s = config::SaveState(paths, jr.state); !s) {
    std::cerr << "save state failed: " << s.error().message() << "\n";
    return 1;
  }
  config::ClusterConfig cfg;
  cfg.admin_token = jr.admin_token;
  cfg.api_listen = jr.api_listen;
  cfg.interface_name = jr.interface_name;
  cfg.state_access = cfg.admin_access = cfg.metrics_access = "local_or_overlay";
  if (auto s = config::SaveClusterConfig(paths, cfg); !s) {
    std::cerr << "save cluster config failed: " << s.error().message() << "\n";
    return 1;
  }
  config::NodeConfig nc;
  nc.node_id = jr.node_id;
  nc.wg_private_key = keys->private_key;
  nc.wg_address = jr.assigned_wg_ip;
  nc.wg_listen_port = config::EffectiveWGListenPort(wg_port, public_endpoint);
  nc.public_endpoint = public_endpoint;
  nc.control_key_seed = seed_text;
  nc.control_public_key = control_pub_text;
  nc.gateway_forwarding = forwarding;
  nc.gateway_nat = nat;
  nc.gateway_nat_interface = nat_iface;
  if (auto s = config::SaveNodeConfig(paths, nc); !s) {
    std::cerr << "save node config failed: " << s.error().message() << "\n";
    return 1;
  }
  std::cout << "Joined cluster as node " << jr.node_id << " with IP " << jr.assigned_wg_ip << "\n";
  std::cout.flush();
  // A hint for a person at a terminal, as after init.
  if (::isatty(STDERR_FILENO) == 1)
    std::cerr
        << "Next: start the daemon here (systemctl enable --now meshkeep); 'meshkeep node status' on any\n"
        << "node shows this one once gossip has carried it there (within a minute or two)\n";
  return 0;
}

}  // namespace meshkeep::cli
