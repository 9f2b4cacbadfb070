#!/usr/bin/env bash
# A streamed model answer of 100,000 text pieces through the agent loop into a counting event sink,
# against `curl -N` reading the same stream from the same stand-in to /dev/null. Prints the ratio
# loop/curl. Goal: at most 2x. Needs the test session's keyring (./test.sh --bench starts it).
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
command -v curl >/dev/null || { echo "missing curl"; exit 1; }
ninja -C "$root/build" sse_stream_bench >/dev/null
"$root/build/sse_stream_bench" 100000
