// Joining: makes this machine a node of a running cluster. Generates the
// node's WireGuard and control keys, presents the join token to a node of
// the cluster, and writes the three files from its answer.
//
// The command line parses flags and prints; everything else happens here,
// with the transport and the base directory passed in so it is tested
// without a network or /etc.
#pragma once

#include <functional>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "base/http_client.h"
#include "cluster/state.h"
#include "config/paths.h"

namespace meshkeep::lifecycle {

// A join that gets no answer at all should not hang the operator's shell.
inline constexpr base::Duration kJoinTimeout = 60 * base::kSecond;

struct JoinOptions {
  std::string cluster_ip;  // host, or host:port
  std::string token;
  std::string public_endpoint;
  cluster::StringList advertised_subnets;
  bool gateway_forwarding = false;
  bool gateway_nat = false;
  std::string gateway_nat_interface;
  int api_port = 51821;  // used when cluster_ip has no port
  int wg_listen_port = 0;
  std::string hostname;
};

struct JoinOutcome {
  std::string node_id;
  std::string assigned_wg_ip;
};

using JoinTransport = std::function<base::Result<base::HttpResponse>(const base::HttpRequest&)>;

// Sends the join request and writes state.json, config.json and node.json
// under paths. Errors, in order of the steps: "generate wireguard keypair
// failed: ...", "generate control key seed failed: ...", "join request
// failed: ...", "join failed: <status line>: <body>", "decode join response
// failed: ...", "save state failed: ...", "save cluster config failed: ...",
// "save node config failed: ...".
base::Result<JoinOutcome> JoinCluster(const config::Paths& paths, const JoinOptions& options,
                                      const JoinTransport& transport = base::HttpDo);

}  // namespace meshkeep::lifecycle
