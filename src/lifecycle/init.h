// Creating a brand-new cluster on its first node.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/paths.h"

namespace meshkeep::lifecycle {

struct InitOptions {
  std::string network_name;
  std::string network_cidr;
  std::string public_endpoint;
  std::optional<std::vector<std::string>> advertised_subnets;
  bool gateway_forwarding = false;
  bool gateway_nat = false;
  std::string gateway_nat_interface;
  std::string api_listen;
  std::string interface_name;
  int wg_listen_port = 0;
};

// Writes state.json, config.json and node.json for a new cluster with this
// machine as its only node, and returns the id of the first join token.
// Refuses ("cluster already initialized (id=...)") when paths already hold a
// state with a cluster id; writes nothing when any value is unusable.
base::Result<std::string> InitFirstNode(const config::Paths& paths, const InitOptions& options);

// The network address of cidr with one added to its last byte alone
// (10.0.5.9/24 gives 10.0.5.1). IPv4 only.
base::Result<std::string> FirstHostIP(std::string_view cidr);

}  // namespace meshkeep::lifecycle
