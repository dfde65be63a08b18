#!/usr/bin/env bash
# Checks the daemon's lock rules: they are Clang thread-safety annotations in
# the code (docs/architecture.md), and this compiles every source file of the
# core library with clang and -Werror=thread-safety (syntax and analysis
# only, no objects). Run by scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${MESHKEEP_TSA_BUILD_DIR:-build-thread-safety}
# clang 14 with GCC 12's libstdc++ lacks std::expected: tests/fuzz/compat
# supplies it, as for the fuzz build.
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DMESHKEEP_WERROR=OFF \
  -DMESHKEEP_BENCH=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_CXX_FLAGS="-isystem $PWD/tests/fuzz/compat -Wthread-safety -Werror=thread-safety" >/dev/null
# The listener file is left out: clang 14 cannot compile the HTTP library's
# coroutines against libstdc++ 12, and it holds no state lock.
python3 - "$dir/compile_commands.json" "$(nproc)" <<'PY'
import json, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor
entries = [e for e in json.load(open(sys.argv[1]))
           if "/src/" in e["file"] and not e["file"].endswith("api/http_server.cc")]
def check(e):
    args = shlex.split(e["command"])
    out = args.index("-o")
    del args[out:out + 2]
    args = [a for a in args if a != "-c"] + ["-fsyntax-only"]
    r = subprocess.run(args, cwd=e["directory"], capture_output=True, text=True)
    return e["file"], r.returncode, r.stderr
failed = 0
with ThreadPoolExecutor(int(sys.argv[2])) as pool:
    for f, rc, err in pool.map(check, entries):
        if rc != 0:
            failed += 1
            sys.stderr.write(err)
if failed:
    sys.exit(f"check-thread-safety: {failed} file(s) break the lock rules or do not compile")
print(f"check-thread-safety: the lock annotations hold in {len(entries)} files")
PY
