#!/usr/bin/env bash
# A deploy plan (SHA-256 on both sides) against `rsync -n -c -r --delete` over ssh, both to the test
# sshd as the same user and the same folder: 10,000 files of mixed sizes, unchanged and with a few
# hundred of them changed; medians of interleaved rounds.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
# A build failure shows its compiler output.
out=$(ninja -C "$root/build" deploy_plan_bench 2>&1) || { echo "$out"; exit 1; }
"$root/build/deploy_plan_bench" "${BENCH_FILES:-10000}" "${BENCH_ROUNDS:-5}"
