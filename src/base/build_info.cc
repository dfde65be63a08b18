#include "base/build_info.h"

// Written by the build (from build_facts.h.in) with the facts of this
// checkout.
#include "base/build_facts.h"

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
