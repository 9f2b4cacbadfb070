#!/usr/bin/env bash
# Times what a newcomer waits for on a two-core machine with no compiler cache: a fresh clone's
# ./run.sh up to the printed address (deps, page, program), ./run.sh again after one source file is
# touched (rebuild and restart, up to the address), and (unless THB_BENCH_SKIP_TESTS=1) the whole ./test.sh in another fresh clone. Two cores are stood in for
# by `taskset -c 0,1`; the figures are printed against the goals: 600 s, 30 s and 1800 s.
# The clone is of the committed HEAD of this checkout. The machine's load is printed with the figures:
# other work on cores 0 and 1 slows every figure here, so each also gives the CPU time it took and
# half of it, what two idle cores would need at best.
set -uo pipefail
cpuacct=/sys/fs/cgroup/cpuacct
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cores=${THB_BENCH_CORES:-0,1}
work=$(mktemp -d /tmp/thb-build-time.XXXXXX)
server=
# ./run.sh runs in a subshell that may not hand its pid on by exec: its whole tree is stopped, the
# program last reached by it included, so no run leaves the program running.
kill_tree() {
  local c
  for c in $(pgrep -P "$1"); do kill_tree "$c"; done
  kill "$1" 2>/dev/null
}
cleanup() {
  [[ -n $server ]] && kill_tree "$server" && wait "$server" 2>/dev/null
  local g
  for g in "$cpuacct"/thb-build-time-$$-*; do group_drop "$g"; done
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
# CPU time is counted by a cpuacct control group where one can be made: it holds every process a
# command started, also those left running after their parent ended (a browser's renderer
# processes), which a parent's count of its waited-for children misses. Elsewhere that count is
# taken, and undercounts such processes.
# Makes a group named $1 and prints its folder; fails where none can be made.
group_new() {
  [[ -w $cpuacct/cgroup.procs ]] || return 1
  local g=$cpuacct/thb-build-time-$$-$1
  mkdir "$g" 2>/dev/null || return 1
  echo "$g"
}
group_cpu() { echo $(($(cat "$1/cpuacct.usage") / 1000000000)); }
# Processes still in the group go back to the root group; the empty group is removed.
group_drop() {
  local pid
  [[ -d $1 ]] || return 0
  while read -r pid; do echo "$pid" >"$cpuacct/cgroup.procs" 2>/dev/null; done <"$1/cgroup.procs"
  rmdir "$1" 2>/dev/null
}
# Runs a command inside group $1 (none: as it is).
in_group() {
  local g=$1
  shift
  bash -c '[[ -n $0 ]] && echo $$ >"$0/cgroup.procs"; exec "$@"' "$g" "$@"
}
# CPU seconds of every child a process has waited for (fields 16 and 17 of its stat), read before it is reaped.
child_cpu() { awk -v hz="$(getconf CLK_TCK)" '{print int(($16 + $17) / hz)}' "/proc/$1/stat"; }
# Runs a command (after the name of its group) and prints its CPU seconds on fd 3: those of its
# group, else of its children.
cpu_of() {
  local t g rc name=$1
  shift
  if g=$(group_new "$name"); then
    in_group "$g" "$@" >&4
    rc=$?
    group_cpu "$g" >&3
    group_drop "$g"
    return $rc
  fi
  t=$(bash -c '"$@"; rc=$?; times >&3; exit $rc' bash "$@" 3>&1 >&4)
  rc=$?
  awk 'END {split($1, u, /[ms]/); split($2, s, /[ms]/); print int(u[1] * 60 + u[2] + s[1] * 60 + s[2])}' <<<"$t" >&3
  return $rc
} 4>&1

probe=$(group_new probe) && how="a cpuacct control group" || how="the children's times (processes left running are missed)"
[[ -n $probe ]] && group_drop "$probe"
echo "build_time: cores $cores, compiler cache off, load average at start $(load) on $(nproc --all) cores; CPU counted by $how"
git clone -q "$root" "$work/clone" || exit 1
cd "$work/clone"
# The page's npm packages come from npm's own cache when it has them, as on any machine used before.

# ./run.sh until it prints the address, in control group $1; sets run_total and run_cpu, and leaves
# the log in $log. Its own step lines give the split.
run_to_address() {
  local group
  : >"$log"
  start=$SECONDS
  group=$(group_new "$1") || group=
  in_group "$group" "${pin[@]}" ./run.sh --data-dir "$work/data" >"$log" 2>&1 &
  server=$!
  until grep -q 'listening on http://127.0.0.1' "$log"; do
    if ! kill -0 "$server" 2>/dev/null; then
      echo "build_time: ./run.sh ended before printing the address:"; tail -20 "$log"; exit 1
    fi
    sleep 0.2
  done
  run_total=$((SECONDS - start))
  if [[ -n $group ]]; then run_cpu=$(group_cpu "$group"); else run_cpu=$(child_cpu "$server"); fi
  kill_tree "$server"; wait "$server" 2>/dev/null; server=
  [[ -n $group ]] && group_drop "$group"
  mapfile -t steps < <(grep -oE '^    \([0-9]+s\)' "$log" | tr -dc '0-9\n')
  printf 'run.sh steps: deps %ss, page %ss, program %ss\n' "${steps[0]:-?}" "${steps[1]:-?}" "${steps[2]:-?}"
}

log=$work/run.log
run_to_address run.sh
fresh_total=$run_total fresh_cpu=$run_cpu
bin=$(stat -c %s build/tarnikhub)
echo "program size: $((bin / 1024 / 1024)) MB"

# An edit of one source file of a subsystem, and ./run.sh again: the program is rebuilt, the page is
# not (its sources did not change), and the program is back at its address.
src=src/projects/scan.cpp
touch "$src"
run_to_address restart
touched=$run_total touched_cpu=$run_cpu

tests_total=
if [[ ${THB_BENCH_SKIP_TESTS:-0} != 1 ]]; then
  # A clone of its own, as CI gets it: nothing built before.
  git clone -q "$root" "$work/clone2" || exit 1
  cd "$work/clone2"
  start=$SECONDS
  tests_cpu=$(cpu_of test.sh "${pin[@]}" ./test.sh 3>&1 >"$work/test.log" 2>&1)
  tests_rc=$?
  tests_total=$((SECONDS - start))
  echo "test.sh: $(tail -1 "$work/test.log") (exit $tests_rc)"
fi

echo "load average at end $(load)"
verdict "./run.sh fresh clone to address" "$fresh_total" "$fresh_cpu" 600
verdict "touch $(basename "$src"), ./run.sh to address" "$touched" "$touched_cpu" 30
[[ -n $tests_total ]] && verdict "./test.sh fresh clone" "$tests_total" "$tests_cpu" 1800
exit 0
