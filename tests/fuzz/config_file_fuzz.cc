// config.json: listeners, access modes and the admin token.

#include "fuzz/local_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace meshkeep;
  fuzz::FuzzLocalFile(data, size, fuzz::FuzzPaths().config, config::LoadClusterConfigWithMigrations,
                      config::SaveClusterConfig, fuzz::EncodeRecord<config::ClusterConfig>);
  return 0;
}
