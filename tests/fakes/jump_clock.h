// A clock that runs with the system clock but can be jumped forward, so a
// test skips a lease or a back-off instead of sleeping through it while
// everything else (deadlines, timers, the other nodes) keeps real time.
#pragma once

#include <atomic>

#include "base/clock.h"

namespace meshkeep::fakes {

class JumpClock final : public base::Clock {
 public:
  base::Time Now() const override { return base::SystemClock().Now().AddNanos(ahead_.load()); }
  MonotonicTime Monotonic() const override {
    return base::SystemClock().Monotonic() + std::chrono::nanoseconds(ahead_.load());
  }

  void Jump(base::Duration d) { ahead_ += d; }

 private:
  std::atomic<base::Duration> ahead_{0};
};

}  // namespace meshkeep::fakes
