// Facts about this build, fixed when the program was compiled: the compiler,
// the project's version and the git revision it was built from. The metrics
// build-info series and the diagnostics report both read them here, so they
// can never disagree. Facts the build could not learn (a build outside a git
// checkout) are empty.
#pragma once

#include <string>

namespace meshkeep::base {

struct BuildInfo {
  std::string toolchain_version;  // "gcc 12.2.0"
  std::string module_path;        // "meshkeep"
  std::string module_version;     // the project version, "0.1.0"
  std::string vcs_revision;       // full commit hash
  std::string vcs_time;           // commit time, RFC 3339 in UTC
  std::string vcs_modified;       // "true" or "false": uncommitted changes in the tree
};

// The facts of this binary. Thread-safe: the value is built once.
const BuildInfo& GetBuildInfo();

// "meshkeep 0.1.0 (<revision>[, dirty])"; "unknown" stands in for a missing
// version or revision.
std::string VersionLine(const BuildInfo& info);

}  // namespace meshkeep::base
