/*
 * Turns /proc/self/stat, /proc/stat, the /proc/self/fd listing and getrlimit into Prometheus
 * metric families, each with a single sample. The helpers report a failure as an empty optional.
 * ParseProcStat and ParseBootTime only parse text, so they can be given fixed strings. Each
 * Collect() reads /proc/self/stat once and takes several figures from that one snapshot. When a
 * source fails, only the figures built from it are dropped.
 */
#include "metrics/process_collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

#include "base/strings.h"

namespace meshkeep::metrics {
namespace {

// /proc files report a size of 0, so they are read until end of file rather
// than by their stat size.
std::optional<std::string> ReadProcFile(const char* path) {
  // O_CLOEXEC keeps this descriptor from passing into a child process that another thread starts
  // while the file is open.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A read that a signal interrupts before any data arrives is retried, not treated as a
    // failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    // A read of zero bytes means end of file, and only then is the content complete.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

template <typename T>
bool ParseNumber(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be a number: "12x" stops early and fails, an empty view fails, and a
  // leading '-' fails for an unsigned T.
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

prometheus::MetricFamily Single(const char* name, const char* help, prometheus::MetricType type,
                                double value) {
  prometheus::MetricFamily family;
  family.name = name;
  family.help = help;
  family.type = type;
  prometheus::ClientMetric metric;
  // Any type other than Counter is stored as a gauge value.
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  family.metric.push_back(std::move(metric));
  return family;
}

std::optional<ProcStat> ReadSelfStat() {
  auto text = ReadProcFile("/proc/self/stat");
  if (!text) return std::nullopt;
  auto stat = ParseProcStat(*text);
  // The parse error message is dropped here, so callers only see that the figure is missing.
  if (!stat) return std::nullopt;
  return *stat;
}

std::optional<int64_t> ReadBootTime() {
  auto text = ReadProcFile("/proc/stat");
  if (!text) return std::nullopt;
  auto btime = ParseBootTime(*text);
  if (!btime) return std::nullopt;
  return *btime;
}

std::optional<int64_t> CountOpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  int64_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    // The listing has one entry per open descriptor plus the two directory links, and those two
    // are not counted.
    if (name != "." && name != "..") ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

base::Result<ProcStat> ParseProcStat(std::string_view text) {
  size_t close_paren = text.rfind(')');
  if (close_paren == std::string_view::npos) return base::Fail("malformed process stat");
  // After the command name come the fields numbered from 3 in proc(5).
  std::vector<std::string_view> fields;
  // TrimSpace strips the trailing newline, and the empty fields that repeated blanks produce are
  // skipped.
  for (std::string_view field : base::Split(base::TrimSpace(text.substr(close_paren + 1)), ' ')) {
    if (!field.empty()) fields.push_back(field);
  }
  auto field = [&](int number) { return fields[static_cast<size_t>(number - 3)]; };
  constexpr int kLastUsedField = 24;  // rss
  // Field 24 sits at index 21, so at least 22 fields are needed before the lambda may index up to
  // it.
  if (fields.size() < kLastUsedField - 2) return base::Fail("malformed process stat");
  ProcStat stat;
  if (!ParseNumber(field(14), stat.utime_ticks) || !ParseNumber(field(15), stat.stime_ticks) ||
      !ParseNumber(field(20), stat.num_threads) || !ParseNumber(field(22), stat.starttime_ticks) ||
      !ParseNumber(field(23), stat.vsize_bytes) || !ParseNumber(field(24), stat.rss_pages)) {
    return base::Fail("malformed process stat");
  }
  return stat;
}

base::Result<int64_t> ParseBootTime(std::string_view text) {
  for (std::string_view line : base::Split(text, '\n')) {
    constexpr std::string_view kPrefix = "btime ";
    if (!line.starts_with(kPrefix)) continue;
    int64_t btime = 0;
    if (ParseNumber(base::TrimSpace(line.substr(kPrefix.size())), btime)) return btime;
    // Only the first btime line counts: if its value does not parse, later lines are not searched.
    break;
  }
  return base::Fail("no btime in /proc/stat");
}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> families;
  // sysconf returns -1 when the value is unavailable, so every figure that divides by it is
  // guarded by ticks_per_second > 0.
  const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
  const auto stat = ReadSelfStat();
  if (stat && ticks_per_second > 0) {
    // For example, 150 user ticks plus 50 system ticks at 100 ticks per second give 2.0 seconds.
    families.push_back(Single("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                              MetricType::Counter,
                              static_cast<double>(stat->utime_ticks + stat->stime_ticks) / ticks_per_second));
  }
  if (stat) {
    // The kernel counts RSS in pages, so 300 pages with a 4096-byte page give 1228800 bytes.
    families.push_back(Single("process_resident_memory_bytes", "Resident memory size in bytes.",
                              MetricType::Gauge,
                              static_cast<double>(stat->rss_pages) * static_cast<double>(getpagesize())));
    families.push_back(Single("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                              MetricType::Gauge, static_cast<double>(stat->vsize_bytes)));
  }
  if (auto fds = CountOpenFds()) {
    families.push_back(Single("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
                              static_cast<double>(*fds)));
  }
  // rlim_cur is the soft limit, which is the one open() enforces.
  if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    families.push_back(Single("process_max_fds", "Maximum number of open file descriptors.",
                              MetricType::Gauge, static_cast<double>(limit.rlim_cur)));
  }
  if (stat && ticks_per_second > 0) {
    if (auto btime = ReadBootTime()) {
      // starttime counts ticks since boot, so a boot time of 1000 and 500 ticks at 100 ticks per
      // second give 1005.
      families.push_back(Single(
          "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
          MetricType::Gauge,
          static_cast<double>(*btime) + static_cast<double>(stat->starttime_ticks) / ticks_per_second));
    }
  }
  return families;
}

std::vector<prometheus::MetricFamily> RuntimeCollector::Collect() const {
  std::vector<prometheus::MetricFamily> families;
  // Reads /proc/self/stat on its own, so the thread count comes from a separate snapshot from
  // ProcessCollector's figures.
  if (auto stat = ReadSelfStat()) {
    families.push_back(Single("process_threads", "Number of OS threads in the process.",
                              prometheus::MetricType::Gauge, static_cast<double>(stat->num_threads)));
  }
  return families;
}

}  // namespace meshkeep::metrics
