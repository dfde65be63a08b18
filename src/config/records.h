// The node's local settings (config.json) and identity (node.json).
//
// Both hold secrets in the clear (the admin token, the WireGuard private key,
// the control key seed); only the 0700 directory and 0600 files protect them.
#pragma once

#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"

namespace meshkeep::config {

inline constexpr std::string_view kDefaultAPIListen = ":51821";
inline constexpr std::string_view kDefaultInterfaceName = "meshkeep0";
inline constexpr int kDefaultWGListenPort = 51820;
// Gossip period when config.json sets none, and the shortest one accepted:
// below a second the runs would mostly measure their own fetch time.
inline constexpr base::Duration kDefaultGossipInterval = 30 * base::kSecond;
inline constexpr base::Duration kMinGossipInterval = base::kSecond;

struct ClusterConfig {
  int64_t schema_version = 0;
  std::string admin_token;
  std::string api_listen;
  std::string interface_name;
  std::string state_access;
  std::string admin_access;
  std::string metrics_access;
  std::string api_tls_listen;
  std::string api_tls_cert_file;
  std::string api_tls_key_file;
  std::string api_tls_client_ca_file;
  std::string admin_auth;
  // Duration text ("2s", "1m30s"); empty means kDefaultGossipInterval.
  std::string gossip_interval;
  // Admit joins on the plain listener although this node holds the cluster
  // authority: only for joining machines that cannot pin it.
  bool plain_join = false;
};

struct NodeConfig {
  int64_t schema_version = 0;
  std::string node_id;
  std::string wg_private_key;
  std::string wg_address;
  int64_t wg_listen_port = 0;
  std::string public_endpoint;
  std::string control_key_seed;
  std::string control_public_key;
  bool gateway_forwarding = false;
  bool gateway_nat = false;
  std::string gateway_nat_interface;
};

// The WireGuard listen port a node uses: the configured one when it is not
// 0 (a negative one is passed on and then sets no port), else the port of
// public_endpoint when it is a decimal number above 0, else 51820.
int64_t EffectiveWGListenPort(int64_t configured, std::string_view public_endpoint);

// The gossip period of a config.json: the default for an empty text, else
// the duration, at least kMinGossipInterval. Errors name the key and quote
// the value.
base::Result<base::Duration> GossipInterval(const ClusterConfig& cfg);

void WriteJson(base::JsonWriter& w, const ClusterConfig& v);
void WriteJson(base::JsonWriter& w, const NodeConfig& v);
base::Status ReadJson(const base::Json& j, ClusterConfig& out, std::string_view where = "ClusterConfig");
base::Status ReadJson(const base::Json& j, NodeConfig& out, std::string_view where = "NodeConfig");

}  // namespace meshkeep::config
