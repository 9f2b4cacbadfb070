#!/usr/bin/env bash
# project_detect_remote on the test sshd against one find over the same roots. Goal: at most 2x.
# Needs the test services (./test.sh --bench starts them).
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
ninja -C "$root/build" remote_detect_bench >/dev/null
"$root/build/remote_detect_bench" "${BENCH_DETECT_ROUNDS:-5}"
