// Joining: makes this machine a node of a running cluster. Generates the
// node's WireGuard and control keys, presents the join token to a node of
// the cluster, and writes the three files from its answer.
//
// The command line parses flags and prints; everything else happens here,
// with the transport and the base directory passed in so it is tested
// without a network or /etc.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http_client.h"
#include "cluster/state.h"
#include "config/paths.h"
#include "daemon/host_lock.h"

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
  int api_port = 51821;  // used when cluster_ip has no port; 0: 51822 with a pin, else 51821
  // The cluster authority's pin (base/x509.h): the join then goes over TLS
  // and is sent only to a server that proves a chain to that authority.
  std::string pin;
  int wg_listen_port = 0;
  std::string hostname;
  const base::Clock* clock = &base::SystemClock();  // the node certificate's start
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
// "save node config failed: ...". A failure writes nothing; termination
// signals wait while the files are written, node.json last.
// "this machine is already node <id> of cluster <name>; stop its daemon and
// pass --force to replace its identity" when paths hold a node identity.
std::optional<std::string> AlreadyJoinedRefusal(const config::Paths& paths);

// The daemon's host lock in runtime_dir, held by a join from before it
// writes until it ends: a daemon starting meanwhile would run a
// half-written node, and a running daemon makes --force refuse. Also
// removes the temporary files a killed earlier write left in the base
// directory.
base::Result<daemon::HostLock> PrepareJoin(const config::Paths& paths, const std::string& runtime_dir);

base::Result<JoinOutcome> JoinCluster(const config::Paths& paths, const JoinOptions& options,
                                      const JoinTransport& transport = base::HttpDo);

}  // namespace meshkeep::lifecycle
