// state.json: the last committed cluster state, loaded at start.

#include "cluster/state.h"
#include "fuzz/local_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace meshkeep;
  fuzz::FuzzLocalFile(data, size, fuzz::FuzzPaths().state, config::LoadStateWithMigrations, config::SaveState,
                      [](const cluster::State& s) { return cluster::EncodeState(s, false); });
  return 0;
}
