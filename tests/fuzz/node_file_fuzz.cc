// node.json: the node's identity and secrets.

#include "fuzz/local_file.h"

// Loads each input as node.json and checks that a node record which loads survives save and reload
// unchanged apart from its schema version.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace meshkeep;
  fuzz::FuzzLocalFile(data, size, fuzz::FuzzPaths().node, config::LoadNodeConfigWithMigrations,
                      config::SaveNodeConfig, fuzz::EncodeRecord<config::NodeConfig>);
  return 0;
}
