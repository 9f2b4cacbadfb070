#!/usr/bin/env bash
# A quick command through the headless bridge against a bare request to the same server.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/lib/bridge_bench.sh"
bridge_bench bridge_roundtrip "${BENCH_ROUNDS:-3000}"
