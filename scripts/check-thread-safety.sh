#!/usr/bin/env bash
# Compiles the core library with clang's thread-safety analysis as errors:
# the daemon's lock rules (which state needs which lock) are annotations in
# the code, and this build is what checks them. Run by scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${MESHKEEP_TSA_BUILD_DIR:-build-thread-safety}
# clang 14 with GCC 12's libstdc++ lacks std::expected: tests/fuzz/compat
# supplies it, as for the fuzz build. Only the analysis is made an error
# here; the GCC build keeps every other warning an error.
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DMESHKEEP_WERROR=OFF \
  -DMESHKEEP_BENCH=OFF -DCMAKE_CXX_FLAGS="-isystem $PWD/tests/fuzz/compat -g0 -Wthread-safety -Werror=thread-safety" \
  >/dev/null
cmake --build "$dir" -j"$(nproc)" --target meshkeep_core
echo "check-thread-safety: the lock annotations hold"
