// `meshkeep daemon`: run the node daemon until it fails or is told to stop.
#include <iostream>

#include "api/daemon_main.h"
#include "cli/flags.h"
#include "cli/run.h"

namespace meshkeep::cli {

int CmdDaemon(const std::vector<std::string>& args) {
  FlagSet fs("daemon");
  fs.SetSummary(
      "  (no flags) runs the node daemon in the foreground until it fails or is stopped;\n"
      "  it reads config.json, node.json and state.json in /etc/meshkeep");
  fs.ParseNoArgsOrExit(args);
  if (auto s = api::RunDaemon(api::DefaultDaemonOptions()); !s) {
    std::cerr << "daemon failed: " << s.error().message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace meshkeep::cli
