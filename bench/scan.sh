#!/usr/bin/env bash
# The project scan over two large trees, against `rg --files` (the floor of a gitignore-aware walk) and
# cloc (language and line counts), all measured in this run. Goal: the scan within 2x of rg --files.
#   1. a git repository made from a copy of /usr/include
#   2. a generated tree of 100,000 files
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
source "$root/bench/lib/trees.sh"
bench_prepare scan_bench scan rg cloc git python3

python3 - "$work/generated" <<'PY'
import os, random, sys
base = sys.argv[1]
rng = random.Random(7)
exts = ["js", "ts", "py", "c", "go", "rs", "md", "json", "txt", "bin", ""]
n = 0
for a in range(100):
    for b in range(10):
        d = os.path.join(base, f"pkg{a}", f"mod{b}")
        os.makedirs(d, exist_ok=True)
        for c in range(100):
            ext = exts[(a + b + c) % len(exts)]
            name = f"f{c}" + (f".{ext}" if ext else "")
            lines = rng.randint(0, 60)
            with open(os.path.join(d, name), "w") as f:
                f.write("".join(f"line {i} of {name} // TODO maybe\n" if i % 17 == 0 else f"value_{i} = {i * 7}\n"
                                for i in range(lines)))
            n += 1
    with open(os.path.join(base, f"pkg{a}", ".gitignore"), "w") as f:
        f.write("*.bin\n")
print(f"generated {n} files", file=sys.stderr)
PY

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# Best of three wall-clock runs of a command, in milliseconds.
best_of_3() {
  local best=999999999 t0 t1
  for _ in 1 2 3; do
    t0=$(now_ms); "$@" >/dev/null 2>&1; t1=$(now_ms)
    (( t1 - t0 < best )) && best=$((t1 - t0))
  done
  echo "$best"
}
once() {
  local t0 t1
  t0=$(now_ms); "$@" >/dev/null 2>&1; t1=$(now_ms)
  echo $((t1 - t0))
}

printf '%-16s %8s %9s %9s %9s %8s %10s\n' tree files scan_ms rg_ms cloc_ms scan/rg scan/cloc
for tree in include generated; do
  dir="$work/$tree"
  files=$(rg --files --hidden --glob '!.git' "$dir" | wc -l)
  best_of_3 "$bin" "$dir" >/dev/null  # warm the page cache
  scan=$(best_of_3 "$bin" "$dir")
  rg=$(best_of_3 rg --files --hidden --glob '!.git' "$dir")
  cloc=$(once cloc --quiet "$dir")
  ratio_rg=$(awk -v a="$scan" -v b="$rg" 'BEGIN { printf "%.2f", a / (b > 0 ? b : 1) }')
  ratio_cloc=$(awk -v a="$scan" -v b="$cloc" 'BEGIN { printf "%.3f", a / (b > 0 ? b : 1) }')
  printf '%-16s %8s %9s %9s %9s %8s %10s\n' "$tree" "$files" "$scan" "$rg" "$cloc" "$ratio_rg" "$ratio_cloc"
done
