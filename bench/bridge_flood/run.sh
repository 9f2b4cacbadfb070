#!/usr/bin/env bash
# The headless bridge's memory across repeated connection floods, against its own size before them.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/lib/bridge_bench.sh"
bridge_bench bridge_flood "${BENCH_FLOOD_ROUNDS:-5}"
