// Facts about this build, fixed when the binary was compiled: what `version`
// prints, the metrics' build info and the diagnostics report.
#pragma once

#include <string>

namespace meshkeep::base {

struct BuildInfo {
  std::string toolchain;     // compiler and its version, e.g. "gcc 12.2.0"
  std::string version;       // the project version, e.g. "0.1.0"
  std::string revision;      // the git commit, empty outside a checkout
  std::string vcs_time;      // commit time "2006-01-02T15:04:05Z", or empty
  std::string vcs_modified;  // "true" when the tree had changes, "false", or "" (unknown)
};

const BuildInfo& GetBuildInfo();

// "meshkeep 0.1.0 (<revision>[, dirty])"; "unknown" stands in for a missing
// revision.
std::string VersionLine(const BuildInfo& info);

}  // namespace meshkeep::base
