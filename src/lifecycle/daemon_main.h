// The node daemon as a process: one per host, started and stopped cleanly.
//
// RunDaemon takes the host lock before it touches the host, assembles the
// Server (which applies the state once), serves the API and tells the
// service manager when the listeners are up. SIGTERM and SIGINT stop it:
// the listeners close, gossip stops, a commit in progress finishes (it holds
// the daemon lock) and RunDaemon returns success. The WireGuard interface,
// its peers and routes stay as they are, so tunnels keep working while the
// daemon restarts. SIGHUP is logged and ignored.
#pragma once

#include <string>

#include "api/api_server.h"
#include "base/error.h"
#include "config/paths.h"
#include "daemon/server.h"
#include "wg/runner.h"

namespace meshkeep::lifecycle {

struct DaemonOptions {
  config::Paths paths;
  // Where the host lock lives; one daemon per directory.
  std::string runtime_dir;
  // Null: the real host tools.
  wg::CommandRunner* runner = nullptr;
  daemon::ServerOptions server;
  api::ApiOptions api;
};

// The shipped daemon: /etc/meshkeep, /run/meshkeep, the real host tools.
DaemonOptions DefaultDaemonOptions();

// Runs until a listener fails (its error) or a stop signal (success).
// REQUIRES: called before the process starts any other thread, so that every
// thread inherits the blocked stop signals; they stay blocked afterwards, so
// the process should exit once it returns.
base::Status RunDaemon(DaemonOptions options);

}  // namespace meshkeep::lifecycle
