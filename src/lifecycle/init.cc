/*
 * Creates a new cluster on this host, with this host as its only node. CheckInitOptions validates
 * the options and rewrites their subnet list before InitFirstNode uses them. InitFirstNode refuses
 * if saved state already has a cluster id. It then generates ids, keys, tokens and certificates in
 * memory, and only afterwards writes the state, the authority bundle, the cluster config and the
 * node config, in that order.
 */
#include "lifecycle/init.h"

#include <unistd.h>

#include <climits>

#include "base/host.h"
#include "base/netaddr.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/x509.h"
#include "cluster/ids.h"
#include "cluster/network_rules.h"
#include "cluster/state.h"
#include "config/authority.h"
#include "config/records.h"
#include "config/store.h"
#include "wg/keys.h"

namespace meshkeep::lifecycle {

base::Result<std::string> FirstHostIP(std::string_view cidr) {
  auto parsed = base::ParseCIDR(cidr);
  if (!parsed) return base::Fail(parsed.error());
  auto v4 = parsed->network.ip().To4();
  if (!v4) return base::Fail("only IPv4 is supported for now");
  // Only the last byte moves: 10.0.0.255/32 wraps to 10.0.0.0, as documented.
  const uint32_t addr = (*v4 & 0xffffff00u) | ((*v4 + 1) & 0xffu);
  return base::IP::V4(addr).String();
}

base::Result<std::vector<std::string>> CheckInitOptions(InitOptions& o) {
  // Optional fields are checked only when set; the WireGuard port is always checked.
  if (!o.public_endpoint.empty()) MK_TRY(cluster::CheckEndpoint("public_endpoint", o.public_endpoint));
  MK_TRY(cluster::CheckListenPort("wg listen port", o.wg_listen_port));
  if (!o.api_listen.empty()) MK_TRY(cluster::CheckListenAddress("api listen address", o.api_listen));
  if (!o.interface_name.empty()) MK_TRY(cluster::CheckInterfaceName(o.interface_name));
  if (!o.gateway_nat_interface.empty()) MK_TRY(cluster::CheckInterfaceName(o.gateway_nat_interface));
  // A scratch state holding only the CIDR, with no node id, lets the shared subnet check run
  // before any cluster exists.
  cluster::State first;
  first.cluster.network_cidr = o.network_cidr;
  auto checked = cluster::CheckAdvertisedSubnets(first, "", o.public_endpoint, o.advertised_subnets);
  if (!checked) return std::unexpected(checked.error());
  // Overwrites the caller's options in place; InitFirstNode sees this list only if it gets the
  // same options.
  o.advertised_subnets = std::move(checked->subnets);
  return std::move(checked->warnings);
}

base::Result<std::string> InitFirstNode(const config::Paths& paths, const InitOptions& o) {
  auto existing = config::LoadStateWithMigrations(paths);
  if (!existing) return base::Wrap("load existing state", existing.error());
  // Any saved cluster id means this host is already in a cluster, and nothing is written.
  if (!existing->value.cluster.id.empty()) {
    return base::Fail("cluster already initialized (id=" + existing->value.cluster.id + ")");
  }

  const std::string cluster_id = cluster::NewRandomID();
  auto admin = cluster::NewAdminToken();
  if (!admin) return base::Wrap("generate admin token", admin.error());
  auto first_ip = FirstHostIP(o.network_cidr);
  if (!first_ip) return base::Wrap("compute first host ip", first_ip.error());
  auto keys = wg::GenerateKeypair();
  if (!keys) return base::Wrap("generate wireguard keypair", keys.error());
  const std::string node_id = cluster::NewRandomID();
  // Falls back to the node id, which then also appears in the certificate names.
  std::string hostname = base::HostName();
  if (hostname.empty()) hostname = node_id;
  const base::Time now = o.clock->Now();

  cluster::State state;
  state.version = cluster::NewVersion(now);
  // State keeps only the admin token's hash; the token itself goes into the cluster config below.
  state.cluster = {cluster_id, o.network_name, o.network_cidr, admin->hash};
  cluster::Node node;
  node.id = node_id;
  node.hostname = hostname;
  node.wg_address = *first_ip;
  node.public_endpoint = o.public_endpoint;
  node.wg_public_key = keys->public_key;
  // An empty subnet list is left unset instead of being stored as empty.
  if (o.advertised_subnets && !o.advertised_subnets->empty()) node.advertised_subnets = o.advertised_subnets;
  node.last_seen = now;
  state.nodes.emplace(node_id, std::move(node));
  state.clients = cluster::IdMap<cluster::ClientPeer>::Present();
  // The first join token, issued by this node; the function returns its id.
  cluster::JoinToken token;
  token.id = cluster::NewRandomID();
  token.created_at = now;
  token.issued_by_node_id = node_id;
  const std::string token_id = token.id;
  state.tokens.emplace(token_id, std::move(token));

  // TLS files the operator set in a config.json of their own stay theirs;
  // the authority's certificate then answers pinned joins only.
  auto own = config::LoadClusterConfigWithMigrations(paths);
  if (!own) return base::Wrap("load existing cluster config", own.error());
  auto ca = base::CreateAuthority("meshkeep cluster " + o.network_name, now, config::kAuthorityValidity);
  if (!ca) return base::Wrap("create cluster authority", ca.error());
  auto bundle = config::IssueNodeBundle(*ca, node_id,
                                        config::NodeCertNames(*first_ip, o.public_endpoint, hostname), now);
  if (!bundle) return base::Fail(bundle.error());

  // Nothing was written before this line. From here, a failure leaves the earlier files saved, and
  // since the state now holds a cluster id, a rerun stops at the check above.
  if (auto s = config::SaveState(paths, state); !s) return base::Wrap("save state", s.error());
  if (auto s = config::SaveAuthorityBundle(paths, *bundle); !s)
    return base::Wrap("save cluster authority", s.error());

  config::ClusterConfig cfg;
  const config::ClusterConfig& mine = own->value;
  // The operator's four TLS fields are kept only when a certificate file is set. Nothing else from
  // their config carries over, because cfg is built fresh.
  if (!base::TrimSpace(mine.api_tls_cert_file).empty()) {
    cfg.api_tls_listen = mine.api_tls_listen;
    cfg.api_tls_cert_file = mine.api_tls_cert_file;
    cfg.api_tls_key_file = mine.api_tls_key_file;
    cfg.api_tls_client_ca_file = mine.api_tls_client_ca_file;
  }
  // A blank TLS listen address gets the default, whether or not the operator's fields were kept.
  if (base::TrimSpace(cfg.api_tls_listen).empty()) cfg.api_tls_listen = config::kDefaultAPITLSListen;
  cfg.admin_token = admin->token;
  cfg.api_listen = o.api_listen.empty() ? std::string(config::kDefaultAPIListen) : o.api_listen;
  cfg.interface_name =
      o.interface_name.empty() ? std::string(config::kDefaultInterfaceName) : o.interface_name;
  cfg.state_access = cfg.admin_access = cfg.metrics_access = "local_or_overlay";
  if (auto s = config::SaveClusterConfig(paths, cfg); !s) return base::Wrap("save cluster config", s.error());

  config::NodeConfig nc;
  nc.node_id = node_id;
  nc.wg_private_key = keys->private_key;
  nc.wg_address = *first_ip;
  // Derived from the requested port and the public endpoint together.
  nc.wg_listen_port = config::EffectiveWGListenPort(o.wg_listen_port, o.public_endpoint);
  nc.public_endpoint = o.public_endpoint;
  nc.gateway_forwarding = o.gateway_forwarding;
  nc.gateway_nat = o.gateway_nat;
  nc.gateway_nat_interface = o.gateway_nat_interface;
  if (auto s = config::SaveNodeConfig(paths, nc); !s) return base::Wrap("save node config", s.error());

  return token_id;
}

}  // namespace meshkeep::lifecycle
