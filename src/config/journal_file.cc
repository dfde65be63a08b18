/*
 * Reads and writes the open-mode journal file in the base directory; SaveJournal creates that
 * directory before replacing the file atomically with mode 0600.
 */
#include "config/journal_file.h"

#include "base/strings.h"
#include "config/atomic.h"

namespace meshkeep::config {

std::string JournalPath(const Paths& paths) {
  return paths.base_dir + "/journal.json";
}

base::Result<cluster::Journal> LoadJournal(const Paths& paths) {
  const std::string path = JournalPath(paths);
  auto data = ReadWholeFile(path);
  if (!data) return base::Wrap("read journal", data.error());
  // A missing file and a whitespace-only file both load as an empty journal, not as a decode
  // error.
  if (!*data || base::TrimSpace(**data).empty()) return cluster::Journal{};
  auto j = cluster::DecodeJournal(**data);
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
