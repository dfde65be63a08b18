// The cost of GET /api/v1/topology, whose answer holds every node's planned
// peers and so grows with the square of the cluster: for each cluster size,
// the handler's time, the answer's size and how much the process's peak
// memory rises while it answers.
//
// A real Server (host commands absorbed) serves the handler directly,
// without a socket, so the figures are the daemon's own and no client copy
// of the answer is counted. The cluster: a tenth of the nodes are relays with
// endpoints, half of the others have no endpoint (relay-routed), every node
// advertises one subnet, and there is one client per node.
//
//   topology_bench [repetitions, default 5] [sizes..., default 100 300]
#include <cstdlib>
#include <string>
#include <vector>

#include "admin_handler_bench.h"
#include "api/handlers.h"

int main(int argc, char** argv) {
  using namespace meshkeep;
  int reps = argc > 1 ? std::atoi(argv[1]) : 5;
  if (reps < 1) reps = 1;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 300};
  for (int n : sizes) bench::RunAdminHandlerBench("topology_bench", "/api/v1/topology", &api::HandleTopology, bench::Naming::kShort, n, reps);
  return 0;
}
