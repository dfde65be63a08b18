#!/usr/bin/env bash
# Fails when a file under src/ includes a header from a folder its own
# folder may not use (docs/architecture.md lists the rules). Run by
# scripts/test.sh; takes an optional source root (default: src).
set -euo pipefail
root=${1:-"$(dirname "$0")/../src"}

# folder -> the folders it may include (itself included).
declare -A allowed=(
  [base]="base"
  [cluster]="base cluster"
  [config]="base cluster config"
  [wg]="base wg"
  [metrics]="base metrics"
  [daemon]="base cluster config wg metrics daemon"
  [api]="base cluster config wg metrics daemon api"
  [lifecycle]="base cluster config wg metrics daemon api lifecycle"
  [cli]="base cluster config wg lifecycle cli"
)

status=0
while IFS= read -r -d '' file; do
  rel=${file#"$root"/}
  folder=${rel%%/*}
  [ "$folder" = "$rel" ] && folder=main
  if [ "$folder" = main ]; then
    may="cli"
  elif [ -n "${allowed[$folder]+set}" ]; then
    may=${allowed[$folder]}
  else
    echo "check-includes: $rel: folder '$folder' has no include rule" >&2
    status=1
    continue
  fi
  while IFS= read -r line; do
    target=$(sed -E 's/^[0-9]+:#include "([a-z_]+)\/.*/\1/' <<<"$line")
    if [[ " $may " != *" $target "* ]]; then
      echo "check-includes: $rel:${line%%:*}: $folder/ may not include $target/ (${line#*:})" >&2
      status=1
    fi
  done < <(grep -nE '^#include "[a-z_]+/' "$file" || true)
done < <(find "$root" -type f \( -name '*.h' -o -name '*.cc' -o -name '*.cpp' -o -name '*.in' \) -print0)

[ $status -eq 0 ] && echo "check-includes: every include follows the folder rules"
exit $status
