#!/usr/bin/env bash
# The desktop program at rest against a bare WebKitGTK window, under one Xvfb in one run: CPU ticks of
# each process tree over a quiet period, total PSS, and the time from the page's load event to the
# window's first painted frame. Ratios come from the same run, so a busy machine shifts both sides.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out="$root/build/bench"
mkdir -p "$out"
cc -O2 -o "$out/desktop_idle_bare" "$root/bench/desktop_idle/bare.c" $(pkg-config --cflags --libs webkit2gtk-4.1)
exec bash "$root/scripts/with-services.sh" bash "$root/bench/desktop_idle/measure.sh" "$root" "$out/desktop_idle_bare"
