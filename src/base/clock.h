// The one place that reads the system time.
//
// Everything that needs the time takes a Clock (components that keep time:
// leases, expiry, back-off, reachability, the gossip loop) or a `now`
// argument (pure rules), so tests drive time by hand instead of waiting.
// Wall time is what the cluster state records; monotonic time measures
// durations that must not jump when the wall clock is stepped.
#pragma once

#include <chrono>
#include <mutex>

#include "base/duration.h"
#include "base/time.h"

namespace meshkeep::base {

class Clock {
 public:
  using MonotonicTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // The current wall-clock time in UTC.
  virtual Time Now() const = 0;
  virtual MonotonicTime Monotonic() const = 0;
};

// The process's real clock; lives for the whole process.
const Clock& SystemClock();

// A clock that moves only when told to. Both readings advance together, so
// code that mixes wall and monotonic time sees one consistent story.
// Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time start = Time::FromUnix(1'700'000'000, 0)) : now_(start) {}

  Time Now() const override;
  MonotonicTime Monotonic() const override;

  void Set(Time t);
  void Advance(Duration d);

 private:
  mutable std::mutex mu_;
  Time now_;
  Duration elapsed_ = 0;
};

}  // namespace meshkeep::base
