// Collectors for the standard `process_` metrics of the running process.
//
// ProcessCollector reports what every Prometheus client reports about its own
// process: CPU time, resident and virtual memory, open and maximum file
// descriptors, and the start time. RuntimeCollector adds the run-time
// statistics this program exposes beyond those: `process_threads`, the number
// of OS threads. Both read /proc/self afresh at every Collect(); a figure that
// cannot be read is left out of that collection rather than reported as zero.
//
// The collectors hold no state, so Collect() may run on any number of threads
// at once. Linux only.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "base/error.h"

namespace meshkeep::metrics {

// The fields of /proc/<pid>/stat the collectors use, in the units the kernel
// writes them (clock ticks, bytes, pages).
struct ProcStat {
  uint64_t utime_ticks = 0;
  uint64_t stime_ticks = 0;
  int64_t num_threads = 0;
  uint64_t starttime_ticks = 0;  // since boot
  uint64_t vsize_bytes = 0;
  int64_t rss_pages = 0;
};

// Parses the one line of /proc/<pid>/stat. The command name in parentheses
// may itself hold blanks and parentheses, so fields are counted from the last
// ')'. Errors: "malformed process stat".
base::Result<ProcStat> ParseProcStat(std::string_view text);

// The boot time in Unix seconds from the "btime" line of /proc/stat.
// Errors: "no btime in /proc/stat".
base::Result<int64_t> ParseBootTime(std::string_view text);

class ProcessCollector : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
};

class RuntimeCollector : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
};

}  // namespace meshkeep::metrics
