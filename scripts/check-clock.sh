#!/usr/bin/env bash
# Checks that the time comes from one place: only src/base/clock.cc reads the
# system clock, so every rule that depends on time can be tested on a clock
# the test drives. Run by scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
pattern='clock_gettime|gettimeofday|std::time\(|[^_a-z]time\((nullptr|NULL|0)\)|(system|steady|high_resolution)_clock::now|Time::Now\('
if hits=$(grep -rnE "$pattern" src --include='*.cc' --include='*.h' | grep -v '^src/base/clock\.cc:'); then
  echo "$hits" | sed 's/^/check-clock: reads the system time outside base\/clock.cc: /' >&2
  exit 1
fi
echo "check-clock: only base/clock.cc reads the system time"
