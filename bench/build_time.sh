#!/usr/bin/env bash
# Times what a newcomer waits for on a two-core machine with no compiler cache: a fresh clone's
# ./run.sh up to the printed address (deps, page, program), a rebuild of the program after one source
# file is touched, and (unless THB_BENCH_SKIP_TESTS=1) the whole ./test.sh in another fresh clone. Two cores are stood in for
# by `taskset -c 0,1`; the figures are printed against the goals: 600 s, 30 s and 1800 s.
# The clone is of the committed HEAD of this checkout. The machine's load is printed with the figures:
# other work on cores 0 and 1 slows every figure here, so each also gives the CPU time it took and
# half of it, what two idle cores would need at best.
set -uo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cores=${THB_BENCH_CORES:-0,1}
work=$(mktemp -d /tmp/thb-build-time.XXXXXX)
server=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

export CCACHE_DISABLE=1
unset THB_JOBS DISPLAY WAYLAND_DISPLAY
pin=(taskset -c "$cores")
load() { cut -d' ' -f1-3 /proc/loadavg; }
verdict() { # name seconds cpu-seconds goal
  local ok=met
  (($2 > $4)) && ok=MISSED
  printf '%-34s %6d s   goal %5d s   ratio %.2f   %s   (CPU %d s: %d s on two idle cores)\n' \
    "$1" "$2" "$4" "$(bc -l <<<"$2 / $4")" "$ok" "$3" $(($3 / 2))
}
# CPU seconds of every child a process has waited for (fields 16 and 17 of its stat), read before it is reaped.
child_cpu() { awk -v hz="$(getconf CLK_TCK)" '{print int(($16 + $17) / hz)}' "/proc/$1/stat"; }
# Runs a command and prints its children's CPU seconds on fd 3.
cpu_of() {
  local t
  t=$(bash -c '"$@"; rc=$?; times >&3; exit $rc' bash "$@" 3>&1 >&4)
  local rc=$?
  awk 'END {split($1, u, /[ms]/); split($2, s, /[ms]/); print int(u[1] * 60 + u[2] + s[1] * 60 + s[2])}' <<<"$t" >&3
  return $rc
} 4>&1

echo "build_time: cores $cores, compiler cache off, load average at start $(load) on $(nproc --all) cores"
git clone -q "$root" "$work/clone" || exit 1
cd "$work/clone"
# The page's npm packages come from npm's own cache when it has them, as on any machine used before.

# ./run.sh until it prints the address; its own step lines give the split.
log=$work/run.log
start=$SECONDS
"${pin[@]}" ./run.sh --data-dir "$work/data" >"$log" 2>&1 &
server=$!
until grep -q 'listening on http://127.0.0.1' "$log"; do
  if ! kill -0 "$server" 2>/dev/null; then
    echo "build_time: ./run.sh ended before printing the address:"; tail -20 "$log"; exit 1
  fi
  sleep 1
done
run_total=$((SECONDS - start))
run_cpu=$(child_cpu "$server")
kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; server=
mapfile -t steps < <(grep -oE '^    \([0-9]+s\)' "$log" | tr -dc '0-9\n')
printf 'run.sh steps: deps %ss, page %ss, program %ss\n' "${steps[0]:-?}" "${steps[1]:-?}" "${steps[2]:-?}"
bin=$(stat -c %s build/tarnikhub)
echo "program size: $((bin / 1024 / 1024)) MB"

# One source file of a subsystem touched, the program rebuilt.
src=src/projects/scan.cpp
touch "$src"
start=$SECONDS
touched_cpu=$(cpu_of "${pin[@]}" ninja -C build tarnikhub 3>&1 >/dev/null) || { echo "build_time: rebuild failed"; exit 1; }
touched=$((SECONDS - start))

tests_total=
if [[ ${THB_BENCH_SKIP_TESTS:-0} != 1 ]]; then
  # A clone of its own, as CI gets it: nothing built before.
  git clone -q "$root" "$work/clone2" || exit 1
  cd "$work/clone2"
  start=$SECONDS
  tests_cpu=$(cpu_of "${pin[@]}" ./test.sh 3>&1 >"$work/test.log" 2>&1)
  tests_rc=$?
  tests_total=$((SECONDS - start))
  echo "test.sh: $(tail -1 "$work/test.log") (exit $tests_rc)"
fi

echo "load average at end $(load)"
verdict "./run.sh fresh clone to address" "$run_total" "$run_cpu" 600
verdict "rebuild after touching $(basename "$src")" "$touched" "$touched_cpu" 30
[[ -n $tests_total ]] && verdict "./test.sh fresh clone" "$tests_total" "$tests_cpu" 1800
exit 0
