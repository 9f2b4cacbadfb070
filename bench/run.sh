#!/usr/bin/env bash
# Runs every benchmark: each bench/<name>/run.sh prints its own ratio lines. Not part of the default
# test run; `./test.sh --bench` calls this after the build.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
rc=0
for b in "$here"/*/run.sh; do
  [[ -f $b ]] || continue
  echo "== $(basename "$(dirname "$b")")"
  bash "$b" || { echo "benchmark $(basename "$(dirname "$b")") failed"; rc=1; }
done
exit $rc
