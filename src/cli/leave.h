// `meshkeep leave`: take this machine out of the cluster cleanly.
//
// The node record is deleted through a peer's daemon (a daemon refuses to
// delete its own node). The peer answers only after it committed the delete,
// so its 204 means the delete lives on in the cluster after this machine is
// gone. That answer is often lost: the commit drops this node's WireGuard
// peer before the answer goes out over it. Then the peer's health endpoint on
// its public address (no tunnel, no admin access needed) must show a newer
// state version than before the delete. Only then is the local daemon
// stopped, and the interface, the managed routes, the NAT chain and the
// node's files removed.
#pragma once

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "cli/admin_conn.h"
#include "config/paths.h"
#include "wg/runner.h"

namespace meshkeep::cli {

// How long a peer whose answer was lost has to show its newer state.
inline constexpr base::Duration kLeaveConfirmTimeout = 20 * base::kSecond;
// The stop grace the unit gives the daemon (TimeoutStopSec) before SIGKILL.
inline constexpr base::Duration kLeaveStopGrace = 30 * base::kSecond;

// What leave touches outside its own logic, as seams for tests.
struct LeaveHost {
  config::Paths paths = config::DefaultPaths();
  wg::CommandRunner* runner = nullptr;
  // The admin request transport (base::HttpDo outside tests).
  std::function<base::Result<base::HttpResponse>(const base::HttpRequest&)> transport = &base::HttpDo;
  // Stops the local daemon; returns a line for the summary ("" when none ran).
  std::function<base::Result<std::string>()> stop_daemon;
  // Asks the operator; true to go on.
  std::function<bool(const std::string& question)> confirm;
  // Waits between looks at a peer's health.
  std::function<void(base::Duration)> sleep;
};

// Runs leave; the summary goes to out, the reason of a refusal or failure to
// err. Returns the exit code.
int RunLeave(const AdminFlags& flags, LeaveHost& host, std::ostream& out, std::ostream& err);

// Stops the daemon that holds the host lock in runtime_dir: through systemd
// when it runs the host, else SIGTERM to the lock holder and SIGKILL after
// the grace. The line says what was done.
base::Result<std::string> StopLocalDaemon(wg::CommandRunner& runner, const std::string& runtime_dir,
                                          const base::Clock& clock);

}  // namespace meshkeep::cli
