/*
 * Derives a node's file paths from a base directory, and creates that directory on demand one path
 * component at a time.
 */
#include "config/paths.h"

#include <sys/stat.h>

#include <cerrno>

namespace meshkeep::config {

Paths PathsIn(const std::string& base_dir) {
  std::string dir = base_dir;
  // A slash is added only when needed: "/etc/meshkeep" and "/etc/meshkeep/" both give
  // "/etc/meshkeep/config.json". An empty base gives the bare name.
  auto join = [&](const char* name) { return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name; };
  return Paths{dir, join("config.json"), join("node.json"), join("state.json")};
}

Paths DefaultPaths() { return PathsIn("/etc/meshkeep"); }

base::Status EnsureBaseDir(const Paths& paths) {
  const std::string& dir = paths.base_dir;
  // Walk the path, creating each missing component (like mkdir -p).
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st{};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // An EEXIST for something that is not a directory is reported as ENOTDIR, so the error names
    // the real problem.
    return base::Wrap("create base dir",
                      base::Error::FromErrno("mkdir " + prefix, err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

}  // namespace meshkeep::config
