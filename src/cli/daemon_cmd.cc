// `meshkeep daemon`: run the node daemon until it fails.
#include <iostream>

#include "api/api_server.h"
#include "cli/run.h"

namespace meshkeep::cli {

int CmdDaemon(const std::vector<std::string>& /*args*/) {
  if (auto s = api::RunDaemon(); !s) {
    std::cerr << "daemon failed: " << s.error().message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace meshkeep::cli
