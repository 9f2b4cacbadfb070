#!/usr/bin/env bash
# Runs every test suite (inside with-services.sh) and prints the closing tally.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
passed=0 failed=0 skipped=0
add() { passed=$((passed + $1)); failed=$((failed + $2)); }

# The page's suites (Vitest, and the end-to-end suite in headless Chromium) start first and run beside
# ctest: every suite waits on sockets, sshd and browsers for much of its time, so on a small machine
# one after another leaves the cores idle. Their output is kept and printed after ctest's.
# One page suite: its summary and failures into $2, the counts "passed failed" into $3.
ui_suite() {
  local suite=$1 report=$2 counts=$3 out start=$SECONDS rc
  out=$(mktemp --suffix=.json)
  # Not niced: Vitest gives a worker a fixed 90 s to start, which a starved worker (a page
  # environment and its imports) missed on a loaded machine, and its files then never ran.
  (cd ui && cpu_of "$report.cpu" npm run "$suite" --silent -- --reporter=json --outputFile="$out" >"$report.out" 2>&1)
  rc=$?
  if [[ -s $out ]]; then
    read -r p f < <(node -e 'const r=JSON.parse(require("fs").readFileSync(process.argv[1],"utf8"));console.log(r.numPassedTests, r.numFailedTests)' "$out")
    # The report is removed below, so a red run names its failures (and why) here.
    node -e '
      const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
      for (const file of r.testResults ?? []) {
        const failed = (file.assertionResults ?? []).filter((a) => a.status === "failed");
        if (!failed.length && file.status === "failed")
          console.log(`FAILED ${file.name}\n  ${String(file.message ?? "").split("\n").slice(0, 40).join("\n  ")}`);
        // A test past its time limit is reported with the stack of where it was declared alone.
        const said = (m) => m.replace(/^Error: STACK_TRACE_ERROR/, "Error: the test ran past its time limit");
        for (const a of failed)
          console.log(`FAILED ${file.name} > ${a.fullName}\n  ${(a.failureMessages ?? []).map(said).join("\n").split("\n").slice(0, 40).join("\n  ")}`);
      }
      // Where the end-to-end time went: the slowest files.
      if (process.argv[2] === "e2e") {
        const slow = (r.testResults ?? []).map((f) => [Math.round((f.endTime - f.startTime) / 1000), f.name.split("/").pop()]).sort((x, y) => y[0] - x[0]);
        console.log(`slowest: ${slow.slice(0, 5).map(([s, n]) => `${n} ${s} s`).join(", ")}`);
      }' "$out" "$suite" >"$report"
    # A failure outside every test (a worker that never started, an error between tests) is told only
    # in Vitest's own output, and the tests it kept from running are in no count.
    if ((rc != 0 && f == 0)); then
      f=1
      { echo "FAILED ui $suite outside any test (exit $rc):"; grep -v '^{' "$report.out" | tail -n 40 | sed 's/^/  /'; } >>"$report"
    fi
    echo "ui $suite: $p passed, $f failed ($((SECONDS - start)) s$(cpu_said "$report.cpu"))" >>"$report"
    echo "$p $f" >"$counts"
  else
    { echo "ui $suite: no report (exit $rc)"; tail -n 40 "$report.out" | sed 's/^/  /'; } >"$report"
    echo "0 1" >"$counts"
  fi
  rm -f "$out"
}

# The CPU seconds a suite's processes used, beside its time: a suite whose CPU is near its time
# times the cores it may use waits on the processor; one far below it waits on something else.
cpu_of() {
  local out=$1
  shift
  /usr/bin/time -f '%U %S' -o "$out" "$@"
}
cpu_said() {
  [[ -s $1 ]] && awk 'END { if (NF == 2) printf ", CPU %d s", $1 + $2 }' "$1"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
if [[ -f ui/package.json ]]; then
  for suite in e2e test; do
    grep -q "\"$suite\"" ui/package.json || continue
    # The end-to-end suite logs in to the test sshd as a user of its own, so that what it leaves on
    # the server (stand-in state, a pm2 daemon, staged uploads) never meets the unit tests' user.
    THB_SSH_USER_NOPASSWD=${THB_SSH_USER_E2E:-${THB_SSH_USER_NOPASSWD:-}} ui_suite "$suite" "$work/$suite.txt" "$work/$suite.counts" &
    pids+=($!)
  done
fi

# ctest: unit and integration tests of the back end. Most of them wait on a server, a process or a
# time limit for most of their time (their CPU is about a fifth of their time on two cores): one
# test a core left the cores idle for most of the run, and the suite took longer than the page suites
# beside it. Two a core keep a small machine's cores busy; past four cores, one a core and four more:
# sixteen at once beside six browser files made every process of the run wait its turn on a machine
# where starting one is dear, and the browser files, the run's longest, twice as slow as on two
# cores. THB_CTEST_JOBS sets the number instead.
cores=$(nproc)
ctest_jobs=${THB_CTEST_JOBS:-$((cores <= 4 ? 2 * cores : cores + 4))}
log=$work/ctest.log
start=$SECONDS
cpu_of "$work/ctest.cpu" ctest --test-dir build --output-on-failure -j "$ctest_jobs" --timeout 600 2>&1 | tee "$log"
line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
if [[ -n $line ]]; then
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  nfail=$(sed -E 's/.*tests passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  # Skipped tests (a check that cannot run as root, a missing display tool) are not passes.
  skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .*\(Skipped\)$' "$log")
  add $((total - nfail - skipped)) "$nfail"
else
  add 0 1
fi
echo "ctest: $((SECONDS - start)) s$(cpu_said "$work/ctest.cpu")"

for pid in "${pids[@]}"; do wait "$pid"; done
for suite in test e2e; do
  [[ -f $work/$suite.counts ]] || continue
  cat "$work/$suite.txt"
  read -r p f <"$work/$suite.counts"
  add "$p" "$f"
done

echo "$passed passed, $failed failed, $skipped skipped"
((failed == 0))
