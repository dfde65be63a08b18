/*
 * Reads the host name and raises the descriptor limit through the POSIX calls.
 */
#include "base/host.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace meshkeep::base {

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // Passing one byte less keeps a NUL at the end even if the name is truncated.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Result<uint64_t> RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(Error::FromErrno("getrlimit", errno));
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(Error::FromErrno("setrlimit", errno));
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace meshkeep::base
