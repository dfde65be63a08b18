// `meshkeep join`: make this machine a node of a running cluster.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <iostream>
#include <optional>

#include "base/ed25519.h"
#include "base/encoding.h"
#include "base/host.h"
#include "base/http_client.h"
#include "base/netaddr.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/x509.h"
#include "cli/flags.h"
#include "cli/run.h"
#include "cluster/join_messages.h"
#include "cluster/state.h"
#include "config/atomic.h"
#include "config/authority.h"
#include "config/store.h"
#include "daemon/host_lock.h"
#include "wg/keys.h"

namespace meshkeep::cli {
namespace {

// A join that gets no answer at all should not hang the operator's shell.
constexpr base::Duration kJoinTimeout = 60 * base::kSecond;

// The signals an operator (or a provisioning tool) ends a command with. They
// wait while the files are written, so a machine is never left half joined
// by Ctrl-C; SIGKILL cannot wait, which is why node.json goes last.
class DeferTermination {
 public:
  DeferTermination() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~DeferTermination() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  DeferTermination(const DeferTermination&) = delete;
  DeferTermination& operator=(const DeferTermination&) = delete;

 private:
  sigset_t old_;
};

// "this machine is already node <id> of cluster <name>; ..." when paths
// hold a node identity.
std::optional<std::string> AlreadyJoined(const config::Paths& paths) {
  auto node = config::LoadNodeConfigWithMigrations(paths);
  if (node && !node->found) return std::nullopt;
  std::string id = node ? node->value.node_id : "";
  std::string name;
  if (auto state = config::LoadStateWithMigrations(paths)) name = state->value.cluster.name;
  if (id.empty()) id = "(unreadable node.json)";
  return "this machine is already node " + id + " of cluster " + (name.empty() ? "(unknown)" : name) +
         "; stop its daemon and pass --force to replace its identity";
}

// Writes the joined node's files: the authority and the node's certificate,
// state.json, config.json, then node.json, whose presence is what makes the
// machine a node. A failure removes what was written.
base::Status WriteJoinedFiles(const config::Paths& paths,
                              const std::optional<config::AuthorityBundle>& bundle,
                              const cluster::State& state, const config::ClusterConfig& cfg,
                              const config::NodeConfig& nc) {
  if (auto s = config::EnsureBaseDir(paths); !s) return s;
  DeferTermination defer;
  // A replaced identity goes first: until the new node.json is in place the
  // machine is not a node at all, never a mix of two.
  if (::unlink(paths.node.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Error::FromErrno("remove " + paths.node, errno));
  }
  auto undo = [&](std::unexpected<base::Error> e) -> base::Status {
    ::unlink(paths.state.c_str());
    ::unlink(paths.config.c_str());
    if (bundle) config::RemoveAuthorityFiles(paths);
    return e;
  };
  if (bundle) {
    if (auto s = config::SaveAuthorityBundle(paths, *bundle); !s)
      return undo(base::Wrap("save cluster authority", s.error()));
  } else {
    config::RemoveAuthorityFiles(paths);
  }
  if (auto s = config::SaveState(paths, state); !s) return undo(base::Wrap("save state", s.error()));
  if (auto s = config::SaveClusterConfig(paths, cfg); !s)
    return undo(base::Wrap("save cluster config", s.error()));
  if (auto s = config::SaveNodeConfig(paths, nc); !s) return undo(base::Wrap("save node config", s.error()));
  return {};
}

}  // namespace

int CmdJoin(const std::vector<std::string>& args) {
  FlagSet fs("join");
  std::string cluster_ip, token, public_endpoint, subnets, nat_iface;
  std::string pin_text;
  bool forwarding = false, nat = false, insecure_plain = false, force = false;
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
  fs.Bool("gateway-nat", &nat, false, "Enable NAT/masquerade for this node's advertised subnets (Linux only)");
  fs.String("gateway-nat-interface", &nat_iface, "", "Egress interface for gateway NAT (e.g. eth0; empty = auto)");
  fs.Int("api-port", &api_port, 0,
         "Cluster node API port for join (default: 51822 with --cluster-ca-sha256, else 51821)");
  fs.Int("wg-listen-port", &wg_port, 0, "WireGuard listen port for this node (0 = auto)");
  fs.ParseNoArgsOrExit(args);

  if (cluster_ip.empty() || token.empty()) {
    std::cerr << "--cluster-ip and --cluster-token are required\n";
    return 1;
  }
  std::string pin;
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
  if (auto joined = AlreadyJoined(paths); joined && !force) {
    std::cerr << *joined << "\n";
    return 1;
  }
  // Held to the end: a daemon starting now would run a half-written node.
  auto host_lock = daemon::HostLock::Acquire(daemon::kDefaultRuntimeDir);
  if (!host_lock) {
    std::cerr << "join refused: " << host_lock.error().message() << "\n";
    return 1;
  }
  config::RemoveStaleTempFiles(paths.base_dir, {"config.json", "node.json", "state.json"});
  config::RemoveStaleTempFiles(paths.base_dir, config::AuthorityFileNames());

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

  if (api_port == 0) api_port = pin.empty() ? 51821 : config::kDefaultAPITLSPort;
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
  req.url = (pin.empty() ? "http://" : "https://") + target + "/api/v1/join";
  req.pin_sha256 = pin;
  // A node whose operator gave it TLS files of their own presents the
  // authority's chain to this name.
  if (!pin.empty()) req.tls_server_name = std::string(config::kAuthorityServerName);
  req.body = cluster::EncodeJoinRequest(join);
  req.headers = {{"Content-Type", "application/json"}};
  req.timeout = kJoinTimeout;
  auto resp = base::HttpDo(req);
  if (!resp) {
    std::cerr << "join request failed: " << resp.error().message() << "\n";
    if (!pin.empty())
      std::cerr << "expected the cluster authority with pin " << pin << "; nothing was written\n";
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

  std::optional<config::AuthorityBundle> bundle;
  if (!jr.cluster_ca_cert.empty()) {
    auto answered = base::PinOfPem(jr.cluster_ca_cert);
    if (!answered || (!pin.empty() && *answered != pin)) {
      std::cerr << "join failed: the answer's cluster authority is not the one with pin " << pin << "\n";
      return 1;
    }
    auto issued = config::IssueNodeBundle(
        {jr.cluster_ca_cert, jr.cluster_ca_key}, jr.node_id,
        config::NodeCertNames(jr.assigned_wg_ip, public_endpoint, join.hostname), base::Time::Now());
    if (!issued) {
      std::cerr << "join failed: " << issued.error().message() << "\n";
      return 1;
    }
    bundle = std::move(*issued);
  } else if (!pin.empty()) {
    std::cerr << "join failed: the answer holds no cluster authority\n";
    return 1;
  }

  config::ClusterConfig cfg;
  cfg.admin_token = jr.admin_token;
  cfg.api_listen = jr.api_listen;
  cfg.interface_name = jr.interface_name;
  cfg.state_access = cfg.admin_access = cfg.metrics_access = "local_or_overlay";
  if (bundle) cfg.api_tls_listen = config::kDefaultAPITLSListen;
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
  if (auto s = WriteJoinedFiles(paths, bundle, jr.state, cfg, nc); !s) {
    std::cerr << "join failed: " << s.error().message() << "\n";
    return 1;
  }
  std::cout << "Joined cluster as node " << jr.node_id << " with IP " << jr.assigned_wg_ip << "\n";
  return 0;
}

}  // namespace meshkeep::cli
