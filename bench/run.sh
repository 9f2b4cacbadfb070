#!/usr/bin/env bash
# Runs every benchmark script in this folder (bench/*.sh but this one). Each prints its own ratios
# against a reference tool measured in the same run. Called by `./test.sh --bench`.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
rc=0
for script in "$here"/*.sh; do
  [[ $(basename "$script") == run.sh ]] && continue
  echo "== $(basename "$script" .sh)"
  bash "$script" "$root" || rc=1
done
exit $rc
