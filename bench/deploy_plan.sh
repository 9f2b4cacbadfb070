#!/usr/bin/env bash
# A deploy plan (SHA-256 on both sides) against `rsync -n -c -r --delete` over ssh, both to the test
# sshd as the same user and the same folder: 10,000 files of mixed sizes, unchanged and with a tenth
# of them changed.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
ninja -C "$root/build" deploy_plan_bench >/dev/null
"$root/build/deploy_plan_bench" "${BENCH_FILES:-10000}" "${BENCH_ROUNDS:-3}"
