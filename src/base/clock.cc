/*
 * Supplies the real process clock, with wall time from CLOCK_REALTIME and monotonic time from
 * steady_clock, and a hand-driven clock whose readings change only under its mutex.
 */
#include "base/clock.h"

#include <ctime>

namespace meshkeep::base {

namespace {

class RealClock final : public Clock {
 public:
  Time Now() const override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return Time::FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
  }
  MonotonicTime Monotonic() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

Time ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Clock::MonotonicTime ManualClock::Monotonic() const {
  std::lock_guard lock(mu_);
  // The monotonic reading counts only Advance calls, starting from steady_clock's epoch.
  return MonotonicTime(std::chrono::nanoseconds(elapsed_));
}

// Moves wall time alone and leaves the monotonic reading where it was, as when the system clock is
// stepped.
void ManualClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ = now_.AddNanos(d);
  elapsed_ += d;
}

}  // namespace meshkeep::base
