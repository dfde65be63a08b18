// Creating a brand-new cluster on its first node.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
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
  // The cluster's first version, the node's join time and its certificate's start.
  const base::Clock* clock = &base::SystemClock();
};

// Writes state.json, config.json and node.json for a new cluster with this
// machine as its only node, and returns the id of the first join token.
// Refuses ("cluster already initialized (id=...)") when paths already hold a
// state with a cluster id; writes nothing when any value is unusable.
base::Result<std::string> InitFirstNode(const config::Paths& paths, const InitOptions& options);

// Refuses values that would break routing (endpoint and listen ports outside
// 1-65535, interface names the kernel refuses, advertised subnets that
// overlap the overlay) and normalises the advertised subnets in place;
// returns the warnings for the operator (host bits cleared, a subnet holding
// the node's own underlay address). The network CIDR is InitFirstNode's to
// judge; InitFirstNode itself writes what it is given.
base::Result<std::vector<std::string>> CheckInitOptions(InitOptions& options);

// The network address of cidr with one added to its last byte alone
// (10.0.5.9/24 gives 10.0.5.1). IPv4 only.
base::Result<std::string> FirstHostIP(std::string_view cidr);

}  // namespace meshkeep::lifecycle
