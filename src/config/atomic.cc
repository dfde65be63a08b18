#include "config/atomic.h"

#include <fcntl.h>
#include <dirent.h>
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

namespace {

// Writes all of data to fd, sets its mode and syncs it; errno is kept for
// the caller on failure, with the step's context and operation.
bool FillFile(int fd, std::string_view data, mode_t perm, const char** context, const char** op) {
  if (::fchmod(fd, perm) != 0) {
    *context = "chmod temp file", *op = "chmod";
    return false;
  }
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      *context = "write temp file", *op = "write";
      return false;
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    *context = "fsync temp file", *op = "sync";
    return false;
  }
  return true;
}

// The content is written into a file without a name (O_TMPFILE) and given
// its temporary name only once complete, just before the rename: a process
// killed while writing a key leaves nothing behind. Returns false when the
// file system cannot do that; the caller then writes a named file.
bool WriteUnnamedThenLink(const std::string& dir, const std::string& name, std::string_view data, mode_t perm,
                          std::string& tmp) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const char* context = nullptr;
  const char* op = nullptr;
  bool ok = FillFile(fd, data, perm, &context, &op);
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; ok && attempt < 10000; ++attempt) {
    tmp = dir + "/" + name + ".tmp-" + RandomSuffix();
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    if (errno != EEXIST) ok = false;
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    tmp.clear();
    return false;
  }
  return true;
}

}  // namespace

base::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

  std::string tmp;
  // From here on the temporary path is always removed; after a successful
  // rename it no longer exists and the unlink is a harmless no-op.
  struct Cleanup {
    const std::string& path;
    ~Cleanup() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } cleanup{tmp};

  if (!WriteUnnamedThenLink(dir, name, data, perm, tmp)) {
    int fd = -1;
    for (int attempt = 0; attempt < 10000; ++attempt) {
      tmp = dir + "/" + name + ".tmp-" + RandomSuffix();
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
      const int err = errno;
      const std::string failed = tmp;
      tmp.clear();
      return base::Wrap("create temp file", base::Error::FromErrno("open " + failed, err));
    }
    const char* context = nullptr;
    const char* op = nullptr;
    if (!FillFile(fd, data, perm, &context, &op)) {
      const int err = errno;
      ::close(fd);
      return base::Wrap(context, base::Error::FromErrno(std::string(op) + " " + tmp, err));
    }
    if (::close(fd) != 0) {
      return base::Wrap("close temp file", base::Error::FromErrno("close " + tmp, errno));
    }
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

std::vector<std::string> RemoveStaleTempFiles(const std::string& dir, const std::vector<std::string>& names) {
  std::vector<std::string> removed;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return removed;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view entry = e->d_name;
    for (const std::string& name : names) {
      const std::string prefix = name + ".tmp-";
      if (!entry.starts_with(prefix) || entry.size() == prefix.size()) continue;
      const std::string_view digits = entry.substr(prefix.size());
      if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
      const std::string path = dir + "/" + std::string(entry);
      if (::unlink(path.c_str()) == 0) removed.push_back(path);
    }
  }
  ::closedir(d);
  return removed;
}

base::Result<std::optional<std::string>> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail(base::Error::FromErrno("open " + path, errno));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return base::Fail(base::Error::FromErrno("read " + path, err));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

}  // namespace meshkeep::config
