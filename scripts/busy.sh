#!/usr/bin/env bash
# Runs a command beside busy loops (three per core by default, THB_BUSY_PER_CORE to change), so that
# tests can be tried on a machine as loaded as a shared CI runner. The loops stop when the command
# ends, fails or is interrupted. Usage: scripts/busy.sh <command> [args...]; exits with its status.
set -uo pipefail
(($# > 0)) || { echo "usage: $0 <command> [args...]" >&2; exit 2; }
per_core=${THB_BUSY_PER_CORE:-3}
loops=()
stop() {
  ((${#loops[@]})) && kill "${loops[@]}" 2>/dev/null
  ((${#loops[@]})) && wait "${loops[@]}" 2>/dev/null
  loops=()
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for _ in $(seq $(($(nproc) * per_core))); do
  # A subshell spinning on a builtin: no process is started per turn, so the load is the loops alone.
  (while :; do :; done) &
  loops+=($!)
done
echo "busy.sh: ${#loops[@]} busy loops on $(nproc) cores" >&2
"$@"
