#!/usr/bin/env bash
# Deploys and sync_transfer downloads against rsync -a, sftp put -r, sftp put and sftp get -r, all to
# the test sshd; interleaved rounds, medians, ratios. BENCH_ROWS=downloads (words of the rows' titles)
# runs only those rows.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
# A build failure shows its compiler output.
out=$(ninja -C "$root/build" deploy_bench 2>&1) || { echo "$out"; exit 1; }
"$root/build/deploy_bench" "${BENCH_ROUNDS:-3}" "${BENCH_FILES:-10000}" "${BENCH_MIB:-256}" "${BENCH_SMALL:-2000}"
