// Small helpers shared by the benchmark programs: durations in milliseconds
// and the median of a sample.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace meshkeep::bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace meshkeep::bench
