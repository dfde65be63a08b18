#include "daemon/host_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace meshkeep::daemon {
namespace {

// The holder's pid as it wrote it; 0 when the file holds none yet (the holder
// may be between taking the lock and writing its pid).
int ReadHolderPid(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return 0;
  int pid = 0;
  const char* end = buf + n;
  auto [ptr, ec] = std::from_chars(buf, end, pid);
  if (ec != std::errc() || pid <= 0) return 0;
  return pid;
}

base::Error IOError(const std::string& what, const std::string& path, int err) {
  return base::Error::FromErrno("host lock " + path + ": " + what, err);
}

}  // namespace

base::Result<HostLock> HostLock::Acquire(const std::string& dir) {
  const std::string path = dir + "/" + kHostLockFile;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(IOError("mkdir", dir, errno));
  // Close-on-exec: a host command the daemon runs must not inherit (and so
  // keep holding) the lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return base::Fail(IOError("open", path, errno));
  HostLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      const int pid = ReadHolderPid(fd);
      if (pid > 0) return base::Fail("another meshkeep daemon is running (pid " + std::to_string(pid) + ")");
      return base::Fail("another meshkeep daemon is running");
    }
    return base::Fail(IOError("flock", path, errno));
  }
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0) return base::Fail(IOError("truncate", path, errno));
  if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    return base::Fail(IOError("write", path, errno));
  }
  return lock;
}

HostLock& HostLock::operator=(HostLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

HostLock::~HostLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace meshkeep::daemon
