#include "config/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/random.h"

namespace meshkeep::config {
namespace {

std::string RandomSuffix() {
  auto bytes = base::RandomBytes(4);
  uint32_t v = 0;
  if (bytes) std::memcpy(&v, bytes->data(), 4);
  return std::to_string(v);
}

}  // namespace

base::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = dir + "/" + name + ".tmp-" + RandomSuffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    return base::Wrap("create temp file", base::Error::FromErrno("open " + tmp, errno));
  }

  // From here on the temporary path is always removed; after a successful
  // rename it no longer exists and the unlink is a harmless no-op.
  struct Cleanup {
    const std::string& path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{tmp};

  auto fail_open = [&](const char* context, const char* op) {
    const int err = errno;
    ::close(fd);
    return base::Wrap(context, base::Error::FromErrno(std::string(op) + " " + tmp, err));
  };
  if (::fchmod(fd, perm) != 0) return fail_open("chmod temp file", "chmod");
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_open("write temp file", "write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail_open("fsync temp file", "sync");
  if (::close(fd) != 0) {
    return base::Wrap("close temp file", base::Error::FromErrno("close " + tmp, errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::Wrap("rename temp file", base::Error::FromErrno("rename " + tmp + " " + path, errno));
  }
  // The rename is durable only once the directory entry is on disk: without
  // this a power failure can bring back the old file after the caller was
  // told the write succeeded.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return base::Wrap("sync directory", base::Error::FromErrno("open " + dir, errno));
  const int rc = ::fsync(dir_fd);
  const int err = errno;
  ::close(dir_fd);
  if (rc != 0) return base::Wrap("sync directory", base::Error::FromErrno("sync " + dir, err));
  return {};
}

}  // namespace meshkeep::config
