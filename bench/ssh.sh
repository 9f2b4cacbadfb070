#!/usr/bin/env bash
# A remote command on a cached session against ssh over an open ControlMaster, both to the test sshd.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
ninja -C "$root/build" ssh_bench >/dev/null
"$root/build/ssh_bench" "${BENCH_ROUNDS:-300}"
