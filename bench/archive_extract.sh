#!/usr/bin/env bash
# The install's archive extraction against `tar -xzf`, both into fresh folders on the same disk, in
# this run: a tgz of 10,000 files of incompressible data (about 200 MB). Goal: within 1.5x of tar.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
source "$root/bench/lib/trees.sh"
bench_prepare archive_extract_bench archive tar python3

python3 - "$work/src" <<'PY'
import os, sys
base = sys.argv[1]
for i in range(10_000):
    d = os.path.join(base, f"d{i // 100:03d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i:05d}.bin"), "wb") as f:
        f.write(os.urandom(20_000))
PY
tar -czf "$work/pack.tgz" -C "$work/src" .
rm -rf "$work/src"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# Best of three extractions into a fresh folder, in milliseconds.
best_of_3() {
  local best=999999999 t0 t1
  for _ in 1 2 3; do
    rm -rf "$work/out"; mkdir -p "$work/out"; sync
    t0=$(now_ms); "$@" >/dev/null; t1=$(now_ms)
    (( t1 - t0 < best )) && best=$((t1 - t0))
  done
  echo "$best"
}
size=$(du -m "$work/pack.tgz" | cut -f1)
ours=$(best_of_3 "$bin" "$work/pack.tgz" "$work/out")
files=$(find "$work/out" -type f | wc -l)
ref=$(best_of_3 tar -xzf "$work/pack.tgz" -C "$work/out")
ratio=$(awk -v a="$ours" -v b="$ref" 'BEGIN { printf "%.2f", a / (b > 0 ? b : 1) }')
printf '%-10s %8s %8s %9s %8s %8s\n' archive MB files ours_ms tar_ms ours/tar
printf '%-10s %8s %8s %9s %8s %8s\n' pack.tgz "$size" "$files" "$ours" "$ref" "$ratio"
