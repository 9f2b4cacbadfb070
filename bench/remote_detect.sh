#!/usr/bin/env bash
# project_detect_remote on the test sshd against one find over the same roots, on a plain server (goal:
# at most 2x), with pm2 installed, and with a pm2 daemon running.
# Needs the test services (./test.sh --bench starts them).
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
# A build failure shows its compiler output.
out=$(ninja -C "$root/build" remote_detect_bench 2>&1) || { echo "$out"; exit 1; }
"$root/build/remote_detect_bench" "${BENCH_DETECT_ROUNDS:-5}"
