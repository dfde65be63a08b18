// The daemon's log: one line per event on standard error, with a level.
//
// On a terminal or in a file each line starts with the local date and time
// and the level ("2006/01/02 15:04:05 WARN peer ..."). When standard error is
// the systemd journal's stream (JOURNAL_STREAM names it), the line starts
// with the syslog priority instead ("<4>peer ..."), so the journal keeps the
// level and adds its own time. Thread-safe: each line is written with a
// single write call. Never pass a secret; quote values that came from peers
// or requests with base::Quote.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace meshkeep::base {

enum class LogLevel { kDebug, kInfo, kWarning, kError };

// The line as written, newline included. `journal` selects the priority
// prefix; otherwise `unix_seconds` gives the local date and time.
std::string FormatLogLine(LogLevel level, std::string_view message, bool journal, int64_t unix_seconds);

// Whether standard error is the journal stream that JOURNAL_STREAM
// ("device:inode") names; a stderr redirected elsewhere by a child keeps the
// timestamped form.
bool StderrIsJournal();

// Writes one line at the level; debug lines only once SetDebugLogging(true).
void Log(LogLevel level, std::string_view message);
// Debug lines are for a person chasing one problem: off by default, since
// some of them repeat on every change of the cluster.
void SetDebugLogging(bool on);
bool DebugLogging();

// Informational, the default.
inline void LogLine(std::string_view message) {
  Log(LogLevel::kInfo, message);
}

template <typename... Args>
void LogDebugf(fmt::format_string<Args...> format, Args&&... args) {
  if (DebugLogging()) Log(LogLevel::kDebug, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(LogLevel::kInfo, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void LogWarnf(fmt::format_string<Args...> format, Args&&... args) {
  Log(LogLevel::kWarning, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void LogErrorf(fmt::format_string<Args...> format, Args&&... args) {
  Log(LogLevel::kError, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace meshkeep::base
