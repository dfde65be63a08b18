#!/usr/bin/env bash
# Installs what is missing, checks the include and lock rules
# (docs/architecture.md), builds meshkeep and runs every test through CTest
# (unit, component, real-host, fuzz corpus replay, end-to-end, and the
# budgeted simulation of the signing agreement, label "sim"), then the
# sanitizer runs: unit, component and real-host tests under AddressSanitizer
# with UndefinedBehaviorSanitizer, and the component tests under
# ThreadSanitizer. Any sanitizer report fails the run. Run as root on
# Debian 12.
#
# Arguments go to the first ctest (e.g. -R to pick tests). Set
# MESHKEEP_SANITIZERS=0 to skip the sanitizer runs, or to "address" or
# "thread" to run only that one.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# The folder rules and the lock rules are checked before anything runs.
bash scripts/check-includes.sh
bash scripts/check-clock.sh
bash scripts/check-thread-safety.sh

build=${MESHKEEP_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
# Two at a time: the end-to-end tests mostly wait (on gossip periods and
# host tools), and every test has its own namespaces or loopback address.
(cd "$build" && ctest --output-on-failure --timeout 600 -j"$(nproc)" "$@")

sanitizers=${MESHKEEP_SANITIZERS:-address thread}
[ "$sanitizers" = 0 ] && exit 0

# Every report stops the test at once and fails it: halt_on_error, and the
# build's -fno-sanitize-recover for UBSan. abort_on_error gives a core-like
# exit that no test can mistake for a clean one.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# Builds only the named test binaries in a sanitizer build directory and
# runs their CTest tests (selected by -L/-R arguments).
sanitizer_run() {
  local kind=$1 dir=$2 targets=$3
  shift 3
  echo "== ${kind} sanitizer: building ${targets}"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMESHKEEP_SANITIZE="$kind" -DMESHKEEP_BENCH=OFF >/dev/null
  # shellcheck disable=SC2086  # the target list is split on purpose
  cmake --build "$dir" -j"$(nproc)" --target $targets
  echo "== ${kind} sanitizer: running tests"
  # In parallel: instrumented tests wait more than they compute, and these
  # suites run side by side (each daemon on its own loopback address).
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j"$(nproc)" "$@")
}

for kind in $sanitizers; do
  case $kind in
    address)
      sanitizer_run address "${MESHKEEP_ASAN_BUILD_DIR:-build-asan}" \
        "meshkeep_unit_tests meshkeep_component_tests meshkeep_host_tests" -LE '^(e2e|fuzz|sim)$'
      ;;
    thread)
      sanitizer_run thread "${MESHKEEP_TSAN_BUILD_DIR:-build-tsan}" meshkeep_component_tests -L '^component$'
      ;;
    *)
      echo "test.sh: unknown sanitizer '${kind}' in MESHKEEP_SANITIZERS" >&2
      exit 2
      ;;
  esac
done
