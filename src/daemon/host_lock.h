// One daemon per host: an exclusive lock held for the daemon's lifetime.
//
// Two daemons on one host would both reconfigure the WireGuard interface and
// both write state.json. The lock is a flock on a file in a runtime
// directory (/run/meshkeep for the shipped daemon), so it goes away with the
// process however it ends, and the file names the holder's pid for the
// operator.
#pragma once

#include <string>

#include "base/error.h"

namespace meshkeep::daemon {

inline constexpr const char* kDefaultRuntimeDir = "/run/meshkeep";
inline constexpr const char* kHostLockFile = "daemon.lock";

class HostLock {
 public:
  // Creates dir (mode 0755) when missing and takes the lock on its lock file
  // without waiting. Errors: "another meshkeep daemon is running (pid N)"
  // while another process holds it; "host lock <path>: ..." on I/O failures.
  static base::Result<HostLock> Acquire(const std::string& dir);

  HostLock(HostLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  HostLock& operator=(HostLock&& other) noexcept;
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;
  // Releases the lock. The file stays: removing it would race with a daemon
  // that just opened it.
  ~HostLock();

 private:
  explicit HostLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace meshkeep::daemon
