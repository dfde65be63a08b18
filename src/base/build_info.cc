#include "base/build_info.h"

// The build defines these for this file only, so a new commit recompiles one
// file rather than the whole library.
#ifndef MESHKEEP_VERSION
#define MESHKEEP_VERSION ""
#endif
#ifndef MESHKEEP_REVISION
#define MESHKEEP_REVISION ""
#endif
#ifndef MESHKEEP_VCS_TIME
#define MESHKEEP_VCS_TIME ""
#endif
#ifndef MESHKEEP_VCS_MODIFIED
#define MESHKEEP_VCS_MODIFIED ""
#endif

namespace meshkeep::base {
namespace {

std::string ToolchainVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown";
#endif
}

}  // namespace

const BuildInfo& GetBuildInfo() {
  static const BuildInfo info{
      .toolchain_version = ToolchainVersion(),
      .module_path = "meshkeep",
      .module_version = MESHKEEP_VERSION,
      .vcs_revision = MESHKEEP_REVISION,
      .vcs_time = MESHKEEP_VCS_TIME,
      .vcs_modified = MESHKEEP_VCS_MODIFIED,
  };
  return info;
}

}  // namespace meshkeep::base
