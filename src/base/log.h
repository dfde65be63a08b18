// The daemon's log: one line per event on standard error, prefixed with the
// local date and time ("2006/01/02 15:04:05 "). Thread-safe: each line is
// written with a single write call. Never pass a secret.
#pragma once

#include <string_view>

#include <fmt/core.h>

namespace meshkeep::base {

void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace meshkeep::base
