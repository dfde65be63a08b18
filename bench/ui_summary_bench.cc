// The status page's data request, GET /api/v1/ui/summary, which the page
// repeats every few seconds: for each cluster size the handler's time and the
// answer's size (goal: under 200 kB at 300 nodes). With --write DIR the
// answers are also written to DIR/summary-<nodes>.json, which
// bench/ui_bench.py serves to a headless browser to time the drawing.
//
// A real Server (host commands absorbed) serves the handler directly,
// without a socket. The cluster is the one of topology_bench: a tenth of the
// nodes are relays with endpoints, half of the others have no endpoint
// (relay-routed), every node advertises one subnet and has one client; ids
// are 32 hexadecimal characters like real ones, host names are FQDNs.
//
//   ui_summary_bench [--write DIR] [repetitions, default 5] [sizes..., default 50 300]
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "admin_handler_bench.h"
#include "api/handlers.h"

int main(int argc, char** argv) {
  using namespace meshkeep;
  std::string write_dir;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--write") == 0) {
    write_dir = argv[2];
    first = 3;
  }
  int reps = argc > first ? std::atoi(argv[first]) : 5;
  if (reps < 1) reps = 1;
  std::vector<int> sizes;
  for (int i = first + 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {50, 300};
  for (int n : sizes) {
    const std::string answer =
        bench::RunAdminHandlerBench("ui_summary_bench", "/api/v1/ui/summary", &api::HandleUiSummary, bench::Naming::kRealistic, n, reps);
    if (!write_dir.empty()) std::ofstream(write_dir + "/summary-" + std::to_string(n) + ".json") << answer;
  }
  return 0;
}
