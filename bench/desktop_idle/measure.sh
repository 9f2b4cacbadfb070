#!/usr/bin/env bash
# Inside a private session (run.sh): measures the bare window, then the program.
set -uo pipefail
root=$1 bare=$2
# Long enough that the bare window's few ticks at rest are counted, not rounded away.
quiet=${BENCH_IDLE_SECONDS:-120}
# Both windows get as long after their first frame to finish starting before anything is measured:
# for some 30 s after a start, the web process's allocator hands the start's garbage back to the
# system and its collector runs, a cost of starting, not of resting.
rest=${BENCH_REST_SECONDS:-30}
tmp=$(mktemp -d)
source "$root/bench/lib/desktop.sh"
desktop_xvfb
trap 'kill $xvfb 2>/dev/null; rm -rf "$tmp"' EXIT

now() { date +%s.%N; }
# Every process below (and including) a pid.
tree() { tree_of "$1"; }
ticks() { local t=0; for p in $(tree "$1"); do read -r -a f < <(sed 's/.*) //' /proc/"$p"/stat 2>/dev/null) && t=$((t + f[11] + f[12])); done; echo $t; }
# PSS divides each shared page among the processes that map it, so another program of the same
# libraries running meanwhile lowers it; the private pages (USS) do not depend on anything else.
mem_mb() {
  local k=0 field=$2
  for p in $(tree "$1"); do k=$((k + $(awk -v f="$field" '$1 ~ f {s += $2} END {print s + 0}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0))); done
  echo $((k / 1024))
}
pss_mb() { mem_mb "$1" '^Pss:'; }
uss_mb() { mem_mb "$1" '^Private_(Clean|Dirty):'; }
idle_ticks() { local a b; a=$(ticks "$1"); sleep "$quiet"; b=$(ticks "$1"); echo $((b - a)); }
# Seconds from `since` until the middle of the screen shows something brighter than the background.
first_frame() {
  local since=$1 cx=$2 cy=$3 pid=${4:-}
  for _ in $(seq 600); do
    if [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null; then echo "the program ended before its first frame:" >&2; tail -n 5 "$tmp/app.err" >&2; break; fi
    v=$(import -silent -window root -crop 240x240+$((cx - 120))+$((cy - 120)) +repage -format '%[fx:maxima]' info: 2>/dev/null || echo 0)
    if awk -v v="$v" 'BEGIN{exit !(v > 0.5)}'; then echo "$(now) - $since" | bc; return; fi
    sleep 0.05
  done
  echo nan
}
wait_line() { for _ in $(seq 3000); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done; return 1; }
root_window=$(xdotool search --maxdepth 0 --name '' 2>/dev/null | head -1)
# Focus on the root window with the pointer outside the program's window: no window of it is in front.
unfocus() { xdotool mousemove 0 0 2>/dev/null; xdotool windowfocus "$root_window" 2>/dev/null; }

# The bare window.
bare_start=$(now)
"$bare" >"$tmp/bare.txt" 2>/dev/null &
bare_pid=$!
wait_line "$tmp/bare.txt" loaded
bare_load=$(now)
bare_paint=$(first_frame "$bare_load" 960 540)
bare_start_paint=$(echo "$bare_load - $bare_start + $bare_paint" | bc)
sleep "$rest"
unfocus
bare_pss=$(pss_mb $bare_pid)
bare_uss=$(uss_mb $bare_pid)
bare_idle=$(idle_ticks $bare_pid)
kill $bare_pid; wait $bare_pid 2>/dev/null

# The program's folders. Its data folder is made and migrated by a headless start first, so that the
# page's silent update check can be pointed at a closed loopback port: no run looks up the real address.
home=$tmp/app; mkdir -p "$home"/{home,data,config,cache,runtime,bin}; chmod 700 "$home/runtime"
# Started from a link in the work folder: the program keeps its extensions folder beside itself.
ln "$root/build/tarnikhub" "$home/bin/tarnikhub" 2>/dev/null || cp "$root/build/tarnikhub" "$home/bin/tarnikhub"
app_env=(HOME="$home/home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
  XDG_RUNTIME_DIR="$home/runtime")
data=$home/data/com.tarnikhub.app
mkdir -p "$data"
env "${app_env[@]}" "$home/bin/tarnikhub" --serve --port 0 --data-dir "$data" >"$tmp/serve.txt" 2>&1 &
serve_pid=$!
wait_line "$tmp/serve.txt" "listening on"
kill $serve_pid; wait $serve_pid 2>/dev/null
sqlite3 "$data/tarnikhub.sqlite" "INSERT INTO settings (key, value) VALUES ('update.url', 'https://127.0.0.1:9/update.json')
  ON CONFLICT(key) DO UPDATE SET value = excluded.value" || { echo "could not seed the data folder" >&2; exit 1; }

# The first frame, from a run with the test hooks: they tell when the page has loaded.
env "${app_env[@]}" "$home/bin/tarnikhub" --test-hooks >"$tmp/app.txt" 2>"$tmp/app.err" &
app_pid=$!
wait_line "$tmp/app.txt" "page main loaded"
app_load=$(now)
app_paint=$(first_frame "$app_load" 960 540 $app_pid)
wait_line "$tmp/app.txt" "page main painted"
kill $app_pid; wait $app_pid 2>/dev/null

# Until the screen holds still for three looks in a row (at most 30 s).
settle() {
  local prev="" same=0 cur
  for _ in $(seq 30); do
    cur=$(import -silent -window root -resize 25% rgb:- 2>/dev/null | md5sum)
    if [[ $cur == "$prev" ]]; then ((++same >= 2)) && return; else same=0; fi
    prev=$cur
    sleep 1
  done
}

# The figures at rest, from a run without the test hooks: their report once a second costs CPU.
start=$(now)
env "${app_env[@]}" "$home/bin/tarnikhub" >/dev/null 2>"$tmp/app.err" &
app_pid=$!
app_start_paint=$(first_frame "$start" 960 540 $app_pid)
sleep "$rest"
unfocus
settle
app_pss=$(pss_mb $app_pid)
app_uss=$(uss_mb $app_pid)
app_idle=$(idle_ticks $app_pid)
win=$(xdotool search --onlyvisible --name '^TarnikHub$' | head -1)
xdotool windowfocus "$win" 2>/dev/null
app_focused=$(idle_ticks $app_pid)
# In use: the pointer moves a little every 5 s (near the window's corner, over the background), which
# keeps the drift from resting.
( while :; do for x in 20 24; do xdotool mousemove --window "$win" $x 700 2>/dev/null; sleep 5; done; done ) &
nudger=$!
app_used=$(idle_ticks $app_pid)
kill $nudger; wait $nudger 2>/dev/null
xdotool windowunmap "$win" 2>/dev/null
# The drifting's garbage is handed back over the first seconds after it stops.
sleep 10
app_min=$(idle_ticks $app_pid)
kill $app_pid; wait $app_pid 2>/dev/null

ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b <= 0) b = 1; printf "%.2f", a / b }'; }
echo "quiet period ${quiet} s, CPU in ticks of 1/100 s (whole process tree)"
printf '%-34s %10s %10s %8s\n' "" bare program ratio
printf '%-34s %10s %10s %8s\n' "idle CPU, unfocused (goal <= 2x)" "$bare_idle" "$app_idle" "$(ratio "$app_idle" "$bare_idle")"
printf '%-34s %10s %10s %8s\n' "idle CPU, minimised" "$bare_idle" "$app_min" "$(ratio "$app_min" "$bare_idle")"
printf '%-34s %10s %10s %8s\n' "CPU, focused, at rest (goal <= 5x)" "$bare_idle" "$app_focused" "$(ratio "$app_focused" "$bare_idle")"
printf '%-34s %10s %10s %8s\n' "CPU, focused, in use (drifts)" "$bare_idle" "$app_used" "$(ratio "$app_used" "$bare_idle")"
printf '%-34s %10s %10s %8s\n' "PSS MB (goal <= 1.3x)" "$bare_pss" "$app_pss" "$(ratio "$app_pss" "$bare_pss")"
printf '%-34s %10s %10s %8s\n' "private MB (USS)" "$bare_uss" "$app_uss" "$(ratio "$app_uss" "$bare_uss")"
printf '%-34s %10s %10s %8s\n' "load -> first frame, s (goal +1 s)" "$bare_paint" "$app_paint" \
  "$(awk -v a="$app_paint" -v b="$bare_paint" 'BEGIN{printf "%+.2f", a - b}')"
printf '%-34s %10s %10s %8s\n' "start -> first frame, s" "$bare_start_paint" "$app_start_paint" \
  "$(awk -v a="$app_start_paint" -v b="$bare_start_paint" 'BEGIN{printf "%+.2f", a - b}')"
