/*
 * Turns a join token into this machine's node identity. JoinCluster makes a WireGuard keypair and
 * an Ed25519 control key from a random 32-byte seed, then posts a join request over the injected
 * transport. It checks any authority in the answer against the pin, issues the node certificate
 * locally and hands everything to WriteJoinedFiles. Callers check AlreadyJoinedRefusal and hold
 * the lock from PrepareJoin around the call. WriteJoinedFiles defers termination signals for the
 * whole write, and removes node.json first and writes it last, so an interruption leaves either no
 * node identity or the complete new one.
 */
#include "lifecycle/join.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/ed25519.h"
#include "base/encoding.h"
#include "base/netaddr.h"
#include "base/random.h"
#include "base/x509.h"
#include "cluster/join_messages.h"
#include "config/atomic.h"
#include "config/authority.h"
#include "config/store.h"
#include "wg/keys.h"

namespace meshkeep::lifecycle {
namespace {

// The signals an operator (or a provisioning tool) ends a command with. They
// wait while the files are written, so a machine is never left half joined
// by Ctrl-C; SIGKILL cannot wait, which is why node.json goes last.
class DeferTermination {
 public:
  // Blocks rather than ignores the four signals. One arriving meanwhile stays pending and is
  // delivered when the destructor restores the old mask, so the process still ends, only after the
  // write.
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
  // The mask in force before construction. Restoring exactly it keeps signals that the caller had
  // already blocked still blocked.
  sigset_t old_;
};

// Writes the joined node's files: the authority and the node's certificate,
// state.json, config.json, then node.json, whose presence is what makes the
// machine a node. A failure removes what was written.
base::Status WriteJoinedFiles(const config::Paths& paths,
                              const std::optional<config::AuthorityBundle>& bundle,
                              const cluster::State& state, const config::ClusterConfig& cfg,
                              const config::NodeConfig& nc) {
  // Lives until return, so every early return, the undo paths included, ends with the signals
  // unblocked again.
  DeferTermination defer;
  // A replaced identity goes first: until the new node.json is in place the
  // machine is not a node at all, never a mix of two.
  if (::unlink(paths.node.c_str()) != 0 && errno != ENOENT) {
    // ENOENT is accepted because a first join has no node.json. Any other failure stops before
    // anything is written.
    return base::Fail(base::Error::FromErrno("remove " + paths.node, errno));
  }
  // Unlinks state.json and config.json whether or not they were written yet; a missing file just
  // makes unlink fail. Authority files are removed only when this join brought a bundle. node.json
  // is left alone: it was removed above and is the last save.
  auto undo = [&](std::unexpected<base::Error> e) -> base::Status {
    ::unlink(paths.state.c_str());
    ::unlink(paths.config.c_str());
    if (bundle) config::RemoveAuthorityFiles(paths);
    return e;
  };
  if (auto s = config::SaveState(paths, state); !s)
    return undo(base::Fail("save state failed: " + s.error().message()));
  if (bundle) {
    if (auto s = config::SaveAuthorityBundle(paths, *bundle); !s) {
      return undo(base::Fail("save cluster authority failed: " + s.error().message()));
    }
  } else {
    // The answer brought no authority, so authority files left by a replaced identity are removed
    // and do not stay beside the new files.
    config::RemoveAuthorityFiles(paths);
  }
  if (auto s = config::SaveClusterConfig(paths, cfg); !s) {
    return undo(base::Fail("save cluster config failed: " + s.error().message()));
  }
  // node.json goes last: its presence marks the machine a node, so a kill before this line leaves
  // no node identity.
  if (auto s = config::SaveNodeConfig(paths, nc); !s) {
    return undo(base::Fail("save node config failed: " + s.error().message()));
  }
  return {};
}

}  // namespace

// Returns nullopt only when node.json loads and is reported absent. A load error counts as
// present, shown as "(unreadable node.json)", so a damaged identity is not replaced without
// --force. The cluster name is "(unknown)" when state.json cannot be loaded or names none.
std::optional<std::string> AlreadyJoinedRefusal(const config::Paths& paths) {
  auto node = config::LoadNodeConfigWithMigrations(paths);
  if (node && !node->found) return std::nullopt;
  std::string id = node ? node->value.node_id : "";
  std::string name;
  if (auto state = config::LoadStateWithMigrations(paths)) name = state->value.cluster.name;
  if (id.empty()) id = "(unreadable node.json)";
  return "this machine is already node " + id + " of cluster " + (name.empty() ? "(unknown)" : name) +
         "; stop its daemon and pass --force to replace its identity";
}

// Takes the lock before removing temporary files, so no other holder of the lock can be writing
// them. The returned lock must be kept by the caller until the join ends.
base::Result<daemon::HostLock> PrepareJoin(const config::Paths& paths, const std::string& runtime_dir) {
  auto lock = daemon::HostLock::Acquire(runtime_dir);
  if (!lock) return base::Fail("join refused: " + lock.error().message());
  config::RemoveStaleTempFiles(paths.base_dir, {"config.json", "node.json", "state.json"});
  config::RemoveStaleTempFiles(paths.base_dir, config::AuthorityFileNames());
  return lock;
}

base::Result<JoinOutcome> JoinCluster(const config::Paths& paths, const JoinOptions& options,
                                      const JoinTransport& transport) {
  // Keys are made before any network step, so a failure here sends nothing.
  auto keys = wg::GenerateKeypair();
  if (!keys) return base::Fail("generate wireguard keypair failed: " + keys.error().message());
  // The node keeps only the base64 seed as its control key; the join request carries just the
  // derived public key.
  auto seed = base::RandomBytes(32);
  if (!seed) return base::Fail("generate control key seed failed: " + seed.error().message());
  auto control_pub = base::Ed25519PublicKeyFromSeed(*seed);
  if (!control_pub) return base::Fail("generate control key seed failed: " + control_pub.error().message());
  const std::string seed_text = base::Base64Encode(*seed);
  const std::string control_pub_text = base::Base64Encode(*control_pub);

  const std::string& pin = options.pin;
  int api_port = options.api_port;
  // A port of 0 picks by transport: 51821 for plain HTTP, config::kDefaultAPITLSPort when a pin
  // asks for TLS.
  if (api_port == 0) api_port = pin.empty() ? 51821 : config::kDefaultAPITLSPort;
  const std::string target = base::SplitHostPort(options.cluster_ip)
                                 ? options.cluster_ip
                                 : options.cluster_ip + ":" + std::to_string(api_port);

  cluster::JoinRequest join;
  join.token = options.token;
  join.hostname = options.hostname;
  join.public_endpoint = options.public_endpoint;
  join.wg_public_key = keys->public_key;
  join.advertised_subnets = options.advertised_subnets;
  join.control_public_key = control_pub_text;

  base::HttpRequest req;
  req.method = "POST";
  // With a pin the request goes over https and the transport checks the server chain against pin;
  // without one it is plain http.
  req.url = (pin.empty() ? "http://" : "https://") + target + "/api/v1/join";
  req.pin_sha256 = pin;
  // A node whose operator gave it TLS files of their own presents the
  // authority's chain to this name.
  if (!pin.empty()) req.tls_server_name = std::string(config::kAuthorityServerName);
  req.body = cluster::EncodeJoinRequest(join);
  req.headers = {{"Content-Type", "application/json"}};
  req.timeout = kJoinTimeout;
  auto resp = transport(req);
  if (!resp) {
    std::string text = "join request failed: " + resp.error().message();
    if (!pin.empty()) text += "\nexpected the cluster authority with pin " + pin + "; nothing was written";
    return base::Fail(text);
  }
  // Any status other than 200 fails, carrying the server's status line and body verbatim.
  if (resp->status != 200) return base::Fail("join failed: " + resp->status_line + ": " + resp->body);
  cluster::JoinResponse jr;
  if (auto s = cluster::DecodeJoinResponse(resp->body, jr); !s) {
    return base::Fail("decode join response failed: " + s.error().message());
  }

  std::optional<config::AuthorityBundle> bundle;
  // The answer's authority must yield a pin and, when the operator gave a pin, match it. A join
  // without a pin accepts whatever authority comes.
  if (!jr.cluster_ca_cert.empty()) {
    auto answered = base::PinOfPem(jr.cluster_ca_cert);
    if (!answered || (!pin.empty() && *answered != pin)) {
      return base::Fail("join failed: the answer's cluster authority is not the one with pin " + pin);
    }
    // The node certificate is issued here from the CA certificate and key in the answer. It is
    // named by the overlay address, the public endpoint and the hostname, and starts at the
    // clock's now.
    auto issued = config::IssueNodeBundle(
        {jr.cluster_ca_cert, jr.cluster_ca_key}, jr.node_id,
        config::NodeCertNames(jr.assigned_wg_ip, options.public_endpoint, options.hostname),
        options.clock->Now());
    if (!issued) return base::Fail("join failed: " + issued.error().message());
    bundle = std::move(*issued);
  } else if (!pin.empty()) {
    // A pinned join refuses an answer with no authority, since there would be nothing to check the
    // pin against.
    return base::Fail("join failed: the answer holds no cluster authority");
  }

  config::ClusterConfig cfg;
  cfg.admin_token = jr.admin_token;
  cfg.api_listen = jr.api_listen;
  cfg.interface_name = jr.interface_name;
  cfg.state_access = cfg.admin_access = cfg.metrics_access = "local_or_overlay";
  // The TLS listener is configured only when there is a bundle to serve it with.
  if (bundle) cfg.api_tls_listen = config::kDefaultAPITLSListen;
  config::NodeConfig nc;
  nc.node_id = jr.node_id;
  nc.wg_private_key = keys->private_key;
  nc.wg_address = jr.assigned_wg_ip;
  nc.wg_listen_port = config::EffectiveWGListenPort(options.wg_listen_port, options.public_endpoint);
  nc.public_endpoint = options.public_endpoint;
  nc.control_key_seed = seed_text;
  nc.control_public_key = control_pub_text;
  nc.gateway_forwarding = options.gateway_forwarding;
  nc.gateway_nat = options.gateway_nat;
  nc.gateway_nat_interface = options.gateway_nat_interface;
  // Nothing is written before this line, so every earlier failure leaves the disk untouched.
  MK_TRY(WriteJoinedFiles(paths, bundle, jr.state, cfg, nc));
  return JoinOutcome{jr.node_id, jr.assigned_wg_ip};
}

}  // namespace meshkeep::lifecycle
