/*
 * Reports the compiler and the version facts the build wrote into build_facts.h, and renders them
 * as the one-line version string.
 */
#include "base/build_info.h"

// Written by the build (from build_facts.h.in) with the facts of this
// checkout.
#include "base/build_facts.h"

namespace meshkeep::base {
namespace {

// Clang is tested first because it also defines __GNUC__.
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
  // A function-local static, so the facts are assembled once, on the first call, even with
  // concurrent callers.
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

std::string VersionLine(const BuildInfo& info) {
  std::string line = "meshkeep " + (info.module_version.empty() ? std::string("unknown") : info.module_version);
  line += " (" + (info.vcs_revision.empty() ? std::string("unknown") : info.vcs_revision);
  if (info.vcs_modified == "true") line += ", dirty";
  line += ")";
  return line;
}

}  // namespace meshkeep::base
