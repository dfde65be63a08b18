#include "lifecycle/join.h"

#include "base/ed25519.h"
#include "base/encoding.h"
#include "base/netaddr.h"
#include "base/random.h"
#include "cluster/join_messages.h"
#include "config/store.h"
#include "wg/keys.h"

namespace meshkeep::lifecycle {

base::Result<JoinOutcome> JoinCluster(const config::Paths& paths, const JoinOptions& options,
                                      const JoinTransport& transport) {
  auto keys = wg::GenerateKeypair();
  if (!keys) return base::Fail("generate wireguard keypair failed: " + keys.error().message());
  auto seed = base::RandomBytes(32);
  if (!seed) return base::Fail("generate control key seed failed: " + seed.error().message());
  auto control_pub = base::Ed25519PublicKeyFromSeed(*seed);
  if (!control_pub) return base::Fail("generate control key seed failed: " + control_pub.error().message());
  const std::string seed_text = base::Base64Encode(*seed);
  const std::string control_pub_text = base::Base64Encode(*control_pub);

  const std::string target = base::SplitHostPort(options.cluster_ip)
                                 ? options.cluster_ip
                                 : options.cluster_ip + ":" + std::to_string(options.api_port);

  cluster::JoinRequest join;
  join.token = options.token;
  join.hostname = options.hostname;
  join.public_endpoint = options.public_endpoint;
  join.wg_public_key = keys->public_key;
  join.advertised_subnets = options.advertised_subnets;
  join.control_public_key = control_pub_text;

  base::HttpRequest req;
  req.method = "POST";
  req.url = "http://" + target + "/api/v1/join";
  req.body = cluster::EncodeJoinRequest(join);
  req.headers = {{"Content-Type", "application/json"}};
  req.timeout = kJoinTimeout;
  auto resp = transport(req);
  if (!resp) return base::Fail("join request failed: " + resp.error().message());
  if (resp->status != 200) return base::Fail("join failed: " + resp->status_line + ": " + resp->body);
  cluster::JoinResponse jr;
  if (auto s = cluster::DecodeJoinResponse(resp->body, jr); !s) {
    return base::Fail("decode join response failed: " + s.error().message());
  }

  if (auto s = config::SaveState(paths, jr.state); !s)
    return base::Fail("save state failed: " + s.error().message());
  config::ClusterConfig cfg;
  cfg.admin_token = jr.admin_token;
  cfg.api_listen = jr.api_listen;
  cfg.interface_name = jr.interface_name;
  cfg.state_access = cfg.admin_access = cfg.metrics_access = "local_or_overlay";
  if (auto s = config::SaveClusterConfig(paths, cfg); !s) {
    return base::Fail("save cluster config failed: " + s.error().message());
  }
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
  if (auto s = config::SaveNodeConfig(paths, nc); !s) {
    return base::Fail("save node config failed: " + s.error().message());
  }
  return JoinOutcome{jr.node_id, jr.assigned_wg_ip};
}

}  // namespace meshkeep::lifecycle
