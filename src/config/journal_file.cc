#include "config/journal_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/strings.h"
#include "config/atomic.h"

namespace meshkeep::config {

std::string JournalPath(const Paths& paths) {
  return paths.base_dir + "/journal.json";
}

base::Result<cluster::Journal> LoadJournal(const Paths& paths) {
  const std::string path = JournalPath(paths);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return cluster::Journal{};
    return base::Wrap("read journal", base::Error::FromErrno("open " + path, errno));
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
      return base::Wrap("read journal", base::Error::FromErrno("read " + path, err));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (base::TrimSpace(data).empty()) return cluster::Journal{};
  auto j = cluster::DecodeJournal(data);
  if (!j) return base::Wrap("decode journal", j.error());
  return j;
}

base::Status SaveJournal(const Paths& paths, const cluster::Journal& journal) {
  MK_TRY(EnsureBaseDir(paths));
  if (auto s = WriteFileAtomic(JournalPath(paths), cluster::EncodeJournal(journal, /*with_local=*/true, true),
                               0600);
      !s) {
    return base::Wrap("save journal", s.error());
  }
  return {};
}

}  // namespace meshkeep::config
