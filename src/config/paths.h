// Where a node keeps its three files.
#pragma once

#include <string>

#include "base/error.h"

namespace meshkeep::config {

struct Paths {
  std::string base_dir;
  std::string config;  // config.json
  std::string node;    // node.json
  std::string state;   // state.json
};

// The three files inside base_dir.
Paths PathsIn(const std::string& base_dir);
// /etc/meshkeep. Only the command layer picks it.
Paths DefaultPaths();

// Creates base_dir and missing parents with mode 0700; an existing directory
// is left as it is. Error: "create base dir: %w".
base::Status EnsureBaseDir(const Paths& paths);

}  // namespace meshkeep::config
