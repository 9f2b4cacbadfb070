#!/usr/bin/env bash
# fs_search against ripgrep with the same caps (5 MiB files, the first 1000 matching lines, hidden
# files searched, .git skipped), over two large trees, plain words and regular expressions, plus
# case-insensitive search. Prints each time and the ratio search/rg. Goal: within 1.5x of rg.
#   1. a git repository made from a copy of /usr/include
#   2. a generated tree of 60,000 files
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
source "$root/bench/lib/trees.sh"
bench_prepare search_bench search rg git python3

python3 - "$work/generated" <<'PY'
import os, random, sys
base = sys.argv[1]
rng = random.Random(11)
words = ["alpha", "beta", "gamma", "delta", "render", "value", "mutex", "handler", "config", "Error"]
for a in range(60):
    for b in range(10):
        d = os.path.join(base, f"pkg{a}", f"mod{b}")
        os.makedirs(d, exist_ok=True)
        for c in range(100):
            lines = rng.randint(5, 120)
            with open(os.path.join(d, f"f{c}.txt"), "w") as f:
                for i in range(lines):
                    f.write(" ".join(rng.choice(words) for _ in range(rng.randint(2, 12))) + f" {i}\n")
PY

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
best_of_5() {
  local best=999999999 t0 t1
  for _ in 1 2 3 4 5; do
    t0=$(now_ms); "$@" >/dev/null 2>&1 || true; t1=$(now_ms)
    (( t1 - t0 < best )) && best=$((t1 - t0))
  done
  echo "$best"
}
ours() { "$bin" "$@"; }
# rg with our caps; head stops it at the 1000th matching line like the hit cap does.
theirs() {
  local dir=$1 query=$2 regex=$3 cs=$4 args=(-n --no-heading --hidden --max-filesize 5M -g '!.git')
  [[ $regex == 1 ]] || args+=(-F)
  [[ $cs == 1 ]] && args+=(-s) || args+=(-i)
  { rg "${args[@]}" -e "$query" "$dir" || true; } | head -n 1000
}

printf '%-10s %-28s %6s %6s %9s %9s %8s\n' tree query hits rg_hits search_ms rg_ms ratio
run() {
  local tree=$1 query=$2 regex=$3 cs=$4 dir="$work/$1"
  local hits rg_hits t_ours t_rg
  hits=$(ours "$dir" "$query" "$regex" "$cs")
  rg_hits=$(theirs "$dir" "$query" "$regex" "$cs" | wc -l)
  t_ours=$(best_of_5 ours "$dir" "$query" "$regex" "$cs")
  t_rg=$(best_of_5 theirs "$dir" "$query" "$regex" "$cs")
  printf '%-10s %-28s %6s %6s %9s %9s %8s\n' "$tree" "$query$([[ $regex == 1 ]] && echo ' (re)')$([[ $cs == 1 ]] || echo ' (i)')" \
    "$hits" "$rg_hits" "$t_ours" "$t_rg" "$(awk -v a="$t_ours" -v b="$t_rg" 'BEGIN { printf "%.2f", a / (b > 0 ? b : 1) }')"
}
for tree in include generated; do
  best_of_5 ours "$work/$tree" warm 0 1 >/dev/null  # warm the page cache
  run "$tree" no_such_word_anywhere 0 1
  run "$tree" pthread_mutex_t 0 1
  run "$tree" MUTEX 0 0
  run "$tree" 'fo+_ba[rz][0-9]{3}' 1 1
  run "$tree" '^#define\s+\w+_H\b' 1 1
  run "$tree" 'handler\s+config' 1 0
done
