#!/usr/bin/env bash
# A chat turn streaming 100,000 small text pieces, through the headless bridge's event stream to a
# reader, against curl -N reading the same stream from the same stand-in provider. Goal: at most 2x.
# Needs the test session's keyring (./test.sh --bench starts it).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
command -v curl >/dev/null || { echo "missing curl"; exit 1; }
ninja -C "$root/build" ai_provider_stand_in sse_stream_bench >/dev/null
# The agent loop alone, into a counting sink in its own process: the part of the turn before the bridge.
"$root/build/sse_stream_bench" "${BENCH_DELTAS:-100000}"
source "$root/bench/lib/bridge_bench.sh"
bridge_bench sse_stream "$root/build/ai_provider_stand_in" "${BENCH_DELTAS:-100000}" "${BENCH_SSE_ROUNDS:-3}"
