#!/usr/bin/env bash
# Inside a private session (run.sh).
set -uo pipefail
root=$1
projects=${BENCH_SOAK_PROJECTS:-500}
clicks=${BENCH_SOAK_CLICKS:-1000}
interval=${BENCH_SOAK_INTERVAL_MS:-250}
every=${BENCH_SOAK_EVERY:-100}
# Only these sidebar pages, in turn (comma-separated page ids): which page makes the memory grow.
pages=${BENCH_SOAK_PAGES:-}
rest_ms=${BENCH_SOAK_MARK_REST_MS:-20000}
# shellcheck source=../lib/desktop.sh
source "$root/bench/lib/desktop.sh"
tmp=$(mktemp -d)
desktop_xvfb
app_pid=
trap '[[ -n $app_pid ]] && kill $app_pid 2>/dev/null; kill $xvfb 2>/dev/null; rm -rf "$tmp"' EXIT
desktop_home "$tmp/app" || { echo "could not seed the data folder" >&2; exit 1; }

mkdir -p "$tmp/projects"
for i in $(seq 0 $((projects - 1))); do
  mkdir -p "$tmp/projects/p$i"
  printf '{"name":"p%s","scripts":{"dev":"vite"}}' "$i" >"$tmp/projects/p$i/package.json"
done
# A mark every $every switches: the page's engine runs a full collection (a page left some switches
# ago outlived the young ones and waits for it; the program's own process is not made to collect, as
# the garbage that takes grows its heap for good), the page rests 20 s (by default) before and after
# the report (the allocators hand freed memory back to the system only some seconds later), and the
# memory is read then. What is held is the lowest figure over the
# rest after the report: a single read still swings by tens of MB with the allocators' timing.
marks=$(seq -s, "$every" "$every" "$clicks")
[[ ,$marks, == *,$clicks,* ]] || marks=$marks,$clicks
{
  printf 'window.__thbDriveConfig = {"root":"%s","projects":%d,"clicks":%d,"interval":%d,"marks":[%s],"markRest":%d,"pages":%s};\n' \
    "$tmp/projects" "$projects" "$clicks" "$interval" "$marks" "$rest_ms" "$(jq -cn --arg p "$pages" '$p | split(",") | map(select(. != ""))')"
  cat "$root/tests/fixtures/desktop/drive.js"
} >"$tmp/drive.js"

# Waits for a line of the page driver's report; fails when the program ends first.
wait_report() {
  for _ in $(seq 36000); do
    grep -q "$1" "$tmp/app.txt" 2>/dev/null && return 0
    kill -0 "$app_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
fail() {
  echo "desktop soak: $1" >&2
  tail -n 5 "$tmp/app.err" >&2
  grep -ho 'pas panic.*' "$tmp/app.txt" >&2
  exit 1
}

start=$(date +%s)
env "${app_env[@]}" THB_TEST_PAGE_SCRIPT="$tmp/drive.js" "$app_bin" --test-hooks >"$tmp/app.txt" 2>"$tmp/app.err" &
app_pid=$!
wait_report '"drive":"projects"' || fail "the page did not start"
# One row per mark: PSS of the tree and of the program's own process, the anonymous memory of the
# page's process and of the program's own (PSS moves when other programs map the same libraries, as
# another soak beside this one does; this does not), the page's element count, and
# how many pages left earlier are still held after the collection (each page's content element is
# held weakly once it is left; a page kept per visit would make this count grow).
curve=()
for m in ${marks//,/ }; do
  wait_report "\"drive\":\"mark\",\"clicks\":$m," || fail "the program ended before $m switches"
  tree=$(pss_tree_mb $app_pid) own=$(pss_tree_mb $app_pid own)
  anon="$(anon_mb $app_pid WebKitWebProces)/$(anon_mb $app_pid)"
  floor=$tree
  for _ in $(seq $((rest_ms * 3 / 4 / 1000))); do
    sleep 1
    f=$(pss_tree_mb $app_pid)
    ((f > 0 && f < floor)) && floor=$f
  done
  page=$(grep -o "{\"drive\":\"mark\",\"clicks\":$m,[^}]*}" "$tmp/app.txt" | tail -1)
  curve+=("$(printf '%8s %10s %10s %10s %12s %8s %14s %6s' "$m" "$floor" "$tree" "$own" "$anon" "$(jq -r '.nodes' <<<"$page")" \
    "$(jq -r '"\(.kept)/\(.visits)"' <<<"$page")" "$(jq -r '.full' <<<"$page")")")
  [[ -z ${first:-} ]] && first=$tree first_ui=$own first_floor=$floor
  last=$tree last_ui=$own last_floor=$floor
done
wait_report '"drive":"done"' || fail "the program ended after the switches"
# Whether the rest is kept or only not yet handed back: the same figure after the page rested.
sleep "${BENCH_SOAK_REST_SECONDS:-30}"
rested=$(pss_tree_mb $app_pid)
summary=$(grep -o '{"drive":"clicks".*' "$tmp/app.txt" | tail -1)
kill $app_pid
wait $app_pid 2>/dev/null
app_pid=

ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b <= 0) b = 1; printf "%.2f", a / b }'; }
echo "$projects projects, $clicks page switches (every $interval ms at most), $(($(date +%s) - start)) s;" \
  "PSS of the process tree after full collections"
printf '%-38s %10s %10s %8s\n' "" "first-$every" "last-$every" ratio
printf '%-38s %10s %10s %8s\n' "PSS MB held (goal: ratio <= 1.10)" "$first_floor" "$last_floor" "$(ratio "$last_floor" "$first_floor")"
printf '%-38s %10s %10s %8s\n' "PSS MB as the page reports the mark" "$first" "$last" "$(ratio "$last" "$first")"
printf '%-38s %10s %10s %8s\n' "  of which the program's own process" "$first_ui" "$last_ui" "$(ratio "$last_ui" "$first_ui")"
printf '%-38s %10s %10s %8s\n' "PSS MB after ${BENCH_SOAK_REST_SECONDS:-30} s of rest" "$first_floor" "$rested" "$(ratio "$rested" "$first_floor")"
echo "requests: $summary"
printf '%8s %10s %10s %10s %12s %8s %14s %6s\n' switches "held MB" "PSS MB" "own MB" "anon page/own" elements "kept/visited" rounds
printf '%s\n' "${curve[@]}"
