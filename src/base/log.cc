#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <string>

namespace meshkeep::base {

void LogLine(std::string_view message) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  char prefix[32];
  const size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(prefix, n);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t w = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

}  // namespace meshkeep::base
