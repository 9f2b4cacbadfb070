#!/usr/bin/env bash
# Deploys and sync_transfer downloads against rsync -a, sftp put -r, sftp put and sftp get -r, all to
# the test sshd (run it inside scripts/with-services.sh); interleaved rounds, medians, ratios. The
# first deploys open a new connection in every round, as rsync does: on a generated tree and on a
# real one (a copy of BENCH_REAL, /usr/include by default, and three files of 30-50 MB); and the first
# deploys through sudo (2,000 files of 10 kB, the generated tree and the real one) into a folder only
# root may write, against rsync -a --rsync-path="sudo -n rsync", also on a new connection each round;
# the real tree through sudo once more through the program itself, a fresh process each round (its
# start not timed), asked through its headless bridge and timed from deploy_run to its "done"; and so,
# direct and through sudo, 20,000 files of 200 bytes in 100 folders and a copy of the project's own
# ui/node_modules (BENCH_NODE_MODULES to name another; its built-in deploy excludes taken out); and
# redeploys of the generated tree with 1% of its files changed and of 60,000 unchanged tiny files; and
# root's own login, 2,000 folders of one file each, against rsync -a as root.
#   BENCH_ROWS=words   only the rows whose titles hold one of the words (e.g. "first", "sudo"); words
#                      joined by "+" ask for all of them ("sudo+real": the real tree through sudo)
#   BENCH_BUSY=1       a busy machine: the benchmark, everything it starts and the test sshd's new
#                      connections are pinned to the processors BENCH_CPUS (default 0,1), beside three
#                      busy loops per processor (scripts/busy.sh; THB_BUSY_PER_CORE to change)
#   BENCH_ROUNDS, BENCH_FILES, BENCH_MIB, BENCH_SMALL: rounds, files of the generated tree, size of
#                      the large file, number of small files
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
# A build failure shows its compiler output.
out=$(ninja -C "$root/build" deploy_bench tarnikhub 2>&1) || { echo "$out"; exit 1; }
export BENCH_NODE_MODULES=${BENCH_NODE_MODULES:-$root/ui/node_modules}
args=("${BENCH_ROUNDS:-5}" "${BENCH_FILES:-10000}" "${BENCH_MIB:-256}" "${BENCH_SMALL:-2000}")
if [[ -z ${BENCH_BUSY:-} ]]; then
  exec "$root/build/deploy_bench" "${args[@]}"
fi
[[ -n ${THB_SSHD_PID:-} ]] || { echo "no test sshd: run through scripts/with-services.sh" >&2; exit 1; }
cpus=${BENCH_CPUS:-0,1}
# The server side shares the busy processors too: its sessions are forked from the listener.
was=$(taskset -p -c "$THB_SSHD_PID" | sed 's/.*: //')
taskset -p -c "$cpus" "$THB_SSHD_PID" >/dev/null
trap 'taskset -p -c "$was" "$THB_SSHD_PID" >/dev/null 2>&1' EXIT
BENCH_BUSY="processors $cpus, ${THB_BUSY_PER_CORE:-3} busy loops each" \
  taskset -c "$cpus" bash "$root/scripts/busy.sh" "$root/build/deploy_bench" "${args[@]}"
