// `meshkeep daemon`: run the node daemon until it fails or is told to stop.
#include <iostream>

#include "cli/flags.h"
#include "cli/run.h"
#include "lifecycle/daemon_main.h"

namespace meshkeep::cli {

int CmdDaemon(const std::vector<std::string>& args) {
  FlagSet fs("daemon");
  fs.ParseNoArgsOrExit(args);
  if (auto s = lifecycle::RunDaemon(lifecycle::DefaultDaemonOptions()); !s) {
    std::cerr << "daemon failed: " << s.error().message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace meshkeep::cli
