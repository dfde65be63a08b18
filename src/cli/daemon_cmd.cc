// `meshkeep daemon`: run the node daemon until it fails or is told to stop.
#include <iostream>

#include "cli/flags.h"
#include "cli/run.h"
#include "lifecycle/daemon_main.h"

namespace meshkeep::cli {

int CmdDaemon(const std::vector<std::string>& args, const base::Clock& clock) {
  FlagSet fs("daemon");
  fs.SetSummary(
      "  (no flags) runs the node daemon in the foreground until it fails or is stopped;\n"
      "  it reads config.json, node.json and state.json in /etc/meshkeep");
  fs.ParseNoArgsOrExit(args);
  lifecycle::DaemonOptions options = lifecycle::DefaultDaemonOptions();
  options.server.clock = &clock;
  if (auto s = lifecycle::RunDaemon(std::move(options)); !s) {
    std::cerr << "daemon failed: " << s.error().message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace meshkeep::cli
