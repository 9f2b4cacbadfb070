#!/usr/bin/env bash
# Deploys of a site beside a log that a service writes meanwhile (DeploySsh.ALogWrittenWhileTheSite-
# DeploysNeverFailsARun run longer): ten runs a route, direct and through sudo, with the log written
# once a second and twenty times a second. Prints how many runs ended "done"; every one must. Run it
# inside scripts/with-services.sh. There is no reference tool: what counts is that none fails.
#   BENCH_ROUNDS   runs a route (default 10)
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
out=$(ninja -C "$root/build" unit_tests 2>&1) || { echo "$out"; exit 1; }
[[ -n ${THB_SSH_PORT:-} ]] || { echo "no test sshd: run through scripts/with-services.sh" >&2; exit 1; }
runs=${BENCH_ROUNDS:-10}
rc=0
for ms in 1000 50; do
  log=$(mktemp)
  THB_SOAK_RUNS=$runs THB_SOAK_LOG_MS=$ms "$root/build/unit_tests" \
    --gtest_filter='DeploySsh.ALogWrittenWhileTheSiteDeploysNeverFailsARun' >"$log" 2>&1
  test_rc=$?
  for route in direct "through sudo"; do
    failed=$(grep -o "deploy_ssh_test.cpp:[0-9]*: $route, run [0-9]*" "$log" | sort -u | wc -l)
    printf 'log every %4d ms, %-14s %d of %d runs done\n' "$ms" "$route:" $((runs - failed)) "$runs"
  done
  if ((test_rc != 0)); then
    rc=1
    grep -E "Failure|Which is|FAILED" "$log" | head -20
  fi
  rm -f "$log"
done
exit $rc
