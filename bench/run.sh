#!/usr/bin/env bash
# Runs every benchmark: bench/<name>/run.sh and bench/<name>.sh each print their own ratios against a
# reference tool measured in the same run. Not part of the default test run; `./test.sh --bench` calls
# this after the build.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
rc=0
for b in "$here"/*/run.sh "$here"/*.sh; do
  [[ -f $b && $b != "$here/run.sh" ]] || continue
  if [[ $(dirname "$b") == "$here" ]]; then name=$(basename "$b" .sh); else name=$(basename "$(dirname "$b")"); fi
  echo "== $name"
  bash "$b" "$root" || { echo "benchmark $name failed"; rc=1; }
done
exit $rc
