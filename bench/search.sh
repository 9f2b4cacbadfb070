#!/usr/bin/env bash
# fs_search against ripgrep with the same caps (5 MiB files, the first 1000 matching lines, hidden
# files searched, .git skipped), over two large trees, plain words and regular expressions, plus
# case-insensitive search. Prints each time and CPU time and their ratios search/rg. Goal: CPU within
# 1.5x of rg.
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

# Five runs of a command (whose hits go to /dev/null): "<best wall ms> <median CPU ms>", the CPU being
# user + system time of the searching program itself.
measure() {
  local walls=() cpus=() t
  for _ in 1 2 3 4 5; do
    "$@" >/dev/null 2>&1 || true
    read -r -a t <"$work/time"
    walls+=("$(awk -v e="${t[0]}" 'BEGIN { printf "%d", e * 1000 }')")
    cpus+=("$(awk -v u="${t[1]}" -v s="${t[2]}" 'BEGIN { printf "%d", (u + s) * 1000 }')")
  done
  echo "$(printf '%s\n' "${walls[@]}" | sort -n | head -1) $(printf '%s\n' "${cpus[@]}" | sort -n | sed -n 3p)"
}
timed() { /usr/bin/time -q -f '%e %U %S' -o "$work/time" "$@"; }
ours() { timed "$bin" "$@"; }
# rg with our caps; head stops it at the 1000th matching line like the hit cap does.
theirs() {
  local dir=$1 query=$2 regex=$3 cs=$4 args=(-n --no-heading --hidden --max-filesize 5M -g '!.git')
  [[ $regex == 1 ]] || args+=(-F)
  [[ $cs == 1 ]] && args+=(-s) || args+=(-i)
  { timed rg "${args[@]}" -e "$query" "$dir" || true; } | head -n 1000
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / (b > 0 ? b : 1) }'; }

printf '%-10s %-28s %6s %6s %9s %9s %8s %9s %9s %8s\n' tree query hits rg_hits search_ms rg_ms ratio search_cpu rg_cpu cpu_ratio
run() {
  local tree=$1 query=$2 regex=$3 cs=$4 dir="$work/$1"
  local hits rg_hits a b
  hits=$("$bin" "$dir" "$query" "$regex" "$cs")
  rg_hits=$(theirs "$dir" "$query" "$regex" "$cs" | wc -l)
  read -r -a a < <(measure ours "$dir" "$query" "$regex" "$cs")
  read -r -a b < <(measure theirs "$dir" "$query" "$regex" "$cs")
  printf '%-10s %-28s %6s %6s %9s %9s %8s %9s %9s %8s\n' "$tree" "$query$([[ $regex == 1 ]] && echo ' (re)')$([[ $cs == 1 ]] || echo ' (i)')" \
    "$hits" "$rg_hits" "${a[0]}" "${b[0]}" "$(ratio "${a[0]}" "${b[0]}")" "${a[1]}" "${b[1]}" "$(ratio "${a[1]}" "${b[1]}")"
}
for tree in include generated; do
  measure ours "$work/$tree" warm 0 1 >/dev/null  # warm the page cache
  run "$tree" no_such_word_anywhere 0 1
  run "$tree" pthread_mutex_t 0 1
  run "$tree" MUTEX 0 0
  run "$tree" 'fo+_ba[rz][0-9]{3}' 1 1
  run "$tree" '^#define\s+\w+_H\b' 1 1
  run "$tree" 'handler\s+config' 1 0
done
