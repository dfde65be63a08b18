#include "base/build_info.h"

// The build system defines these from the project and the checkout.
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

std::string Toolchain() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "";
#endif
}

}  // namespace

const BuildInfo& GetBuildInfo() {
  static const BuildInfo info{Toolchain(), MESHKEEP_VERSION, MESHKEEP_REVISION, MESHKEEP_VCS_TIME,
                              MESHKEEP_VCS_MODIFIED};
  return info;
}

std::string VersionLine(const BuildInfo& info) {
  std::string line = "meshkeep " + (info.version.empty() ? std::string("unknown") : info.version) + " (";
  line += info.revision.empty() ? "unknown" : info.revision;
  if (info.vcs_modified == "true") line += ", dirty";
  line += ")";
  return line;
}

}  // namespace meshkeep::base
