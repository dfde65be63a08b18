/*
 * Formats and writes the daemon's log lines on standard error. Log drops debug lines unless
 * SetDebugLogging turned them on. It asks StderrIsJournal once which prefix to use, builds the
 * line with FormatLogLine from the system clock's Unix seconds, and writes it, picking up after
 * partial writes. The debug switch is a relaxed atomic, so any thread may flip it while others
 * log.
 */
#include "base/log.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/clock.h"

namespace meshkeep::base {
namespace {

// "WARN" rather than "WARNING"; the final return only serves a value outside the enum.
std::string_view LevelWord(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarning:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return "INFO";
}

// syslog priorities: debug, informational, warning, error.
std::string_view JournalPrefix(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "<7>";
    case LogLevel::kInfo:
      return "<6>";
    case LogLevel::kWarning:
      return "<4>";
    case LogLevel::kError:
      return "<3>";
  }
  return "<6>";
}

}  // namespace

// Example: kWarning, "peer a\nb\n" and journal true give "<4>peer a b\n": trailing line breaks are
// dropped and inner ones become spaces.
std::string FormatLogLine(LogLevel level, std::string_view message, bool journal, int64_t unix_seconds) {
  std::string line;
  line.reserve(message.size() + 32);
  if (journal) {
    line.append(JournalPrefix(level));
  } else {
    const time_t t = static_cast<time_t>(unix_seconds);
    tm local{};
    localtime_r(&t, &local);
    char prefix[32];
    // strftime returns the count it wrote, 20 for a four-digit year, which fits the 32-byte
    // buffer; append uses that count instead of looking for a terminator.
    const size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    line.append(prefix, n);
    line.append(LevelWord(level));
    line.push_back(' ');
  }
  // One event, one line: a message never spreads over several (a peer's text
  // could otherwise forge lines of its own).
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  for (char c : message) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  return line;
}

// JOURNAL_STREAM must be two decimal numbers joined by a colon, device then inode; any other text,
// or a failing fstat, keeps the timestamped form. Comparing them with standard error's own device
// and inode is what tells the journal stream from one that was inherited and then redirected.
bool StderrIsJournal() {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (env == nullptr || *env == '\0') return false;
  const std::string_view text(env);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  char* end = nullptr;
  const std::string dev_text(text.substr(0, colon)), ino_text(text.substr(colon + 1));
  errno = 0;
  const unsigned long long dev = std::strtoull(dev_text.c_str(), &end, 10);
  if (errno != 0 || end == dev_text.c_str() || *end != '\0') return false;
  const unsigned long long ino = std::strtoull(ino_text.c_str(), &end, 10);
  if (errno != 0 || end == ino_text.c_str() || *end != '\0') return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

namespace {
std::atomic<bool> debug_logging{false};
}  // namespace

void SetDebugLogging(bool on) {
  debug_logging.store(on, std::memory_order_relaxed);
}

bool DebugLogging() {
  return debug_logging.load(std::memory_order_relaxed);
}

void Log(LogLevel level, std::string_view message) {
  if (level == LogLevel::kDebug && !DebugLogging()) return;
  // Decided once: standard error does not change under a running daemon.
  static const bool journal = StderrIsJournal();
  const std::string line = FormatLogLine(level, message, journal, SystemClock().Now().Unix());
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t w = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    // A write interrupted by a signal is retried; any other error, or a write of nothing, drops
    // the rest of the line, since there is nowhere left to report it.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

}  // namespace meshkeep::base
