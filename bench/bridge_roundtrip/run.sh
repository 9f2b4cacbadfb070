#!/usr/bin/env bash
# A quick command through the headless bridge against a bare request to the same server.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out="$root/build/bench"
mkdir -p "$out"
c++ -O2 -std=c++20 -o "$out/bridge_roundtrip" "$root/bench/bridge_roundtrip/main.cpp" \
  $(pkg-config --cflags --libs cpp-httplib) -pthread
"$out/bridge_roundtrip" "$root/build/tarnikhub" "${BENCH_ROUNDS:-3000}"
