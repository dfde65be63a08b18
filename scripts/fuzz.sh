#!/usr/bin/env bash
# Runs the fuzz targets of tests/fuzz with libFuzzer (clang 14 from Debian),
# each for a given time, under AddressSanitizer and UBSan. The checked-in
# corpus seeds each run; new inputs go to <build>/corpus/<target>, crashing
# inputs to <build>/findings/. Prints one summary line per target.
#
#   scripts/fuzz.sh [-t seconds-per-target] [-p parallel-targets] [target...]
#
# See tests/fuzz/README.md for why libFuzzer and how the build is made.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=300
parallel=1
while getopts "t:p:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    p) parallel=$OPTARG ;;
    *) echo "usage: $0 [-t seconds] [-p parallel] [target...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

bash scripts/install-deps.sh

dir=${MESHKEEP_FUZZ_BUILD_DIR:-build-fuzz}
# clang 14 with GCC 12's libstdc++: tests/fuzz/compat supplies std::expected,
# which that pairing lacks. Warnings are GCC's business; the normal build
# keeps them errors.
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMESHKEEP_SANITIZE=address -DMESHKEEP_WERROR=OFF -DMESHKEEP_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-isystem $PWD/tests/fuzz/compat -fsanitize=fuzzer-no-link" \
  -DMESHKEEP_FUZZ_ENGINE=-fsanitize=fuzzer >/dev/null

if [ $# -eq 0 ]; then
  set -- $(cd tests/fuzz && ls ./*_fuzz.cc | sed 's|^\./||; s|_fuzz\.cc$||')
fi
cmake --build "$dir" -j"$(nproc)" --target $(printf 'fuzz_%s ' "$@")

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
mkdir -p "$dir/findings" "$dir/logs"

run_target() {
  local name=$1
  mkdir -p "$dir/corpus/$name"
  local log="$dir/logs/$name.log" rc=0
  # -timeout: an input that takes 10 s is a hang worth a finding.
  "$dir/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$dir/findings/$name-" "$dir/corpus/$name" "tests/fuzz/corpus/$name" >"$log" 2>&1 || rc=$?
  local execs cov corpus
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  corpus=$(find "$dir/corpus/$name" -type f | wc -l)
  local result=ok
  [ "$rc" -ne 0 ] && result="FINDING (exit $rc, see $log)"
  printf '%-14s %4ss  execs %-10s cov %-6s corpus %-6s %s\n' "$name" "$seconds" "${execs:-?}" "${cov:-?}" \
    "$corpus" "$result"
  return "$rc"
}

failed=0
running=0
for name in "$@"; do
  run_target "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
