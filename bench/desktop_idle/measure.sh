#!/usr/bin/env bash
# Inside a private session (run.sh): measures the bare window, then the program.
set -uo pipefail
root=$1 bare=$2
quiet=${BENCH_IDLE_SECONDS:-20}
tmp=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$tmp/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [[ -s $tmp/display ]] && break; sleep 0.1; done
export DISPLAY=:$(cat "$tmp/display")
trap 'kill $xvfb 2>/dev/null; rm -rf "$tmp"' EXIT

now() { date +%s.%N; }
# Every process below (and including) a pid.
tree() {
  local all=("$1") i=0
  while ((i < ${#all[@]})); do
    for c in $(cat /proc/"${all[i]}"/task/*/children 2>/dev/null); do all+=("$c"); done
    ((i++))
  done
  echo "${all[@]}"
}
ticks() { local t=0; for p in $(tree "$1"); do read -r -a f < <(sed 's/.*) //' /proc/"$p"/stat 2>/dev/null) && t=$((t + f[11] + f[12])); done; echo $t; }
pss_mb() { local k=0; for p in $(tree "$1"); do k=$((k + $(awk '/^Pss:/{print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0))); done; echo $((k / 1024)); }
idle_ticks() { local a b; a=$(ticks "$1"); sleep "$quiet"; b=$(ticks "$1"); echo $((b - a)); }
# Seconds from `since` until the middle of the screen shows something brighter than the background.
first_frame() {
  local since=$1 cx=$2 cy=$3
  for _ in $(seq 600); do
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
"$bare" >"$tmp/bare.txt" 2>/dev/null &
bare_pid=$!
wait_line "$tmp/bare.txt" loaded
bare_load=$(now)
bare_paint=$(first_frame "$bare_load" 960 540)
sleep 5
unfocus
bare_pss=$(pss_mb $bare_pid)
bare_idle=$(idle_ticks $bare_pid)
kill $bare_pid; wait $bare_pid 2>/dev/null

# The program, on its dashboard (its test hooks tell when the page has loaded and painted; they
# add a report once a second).
home=$tmp/app; mkdir -p "$home"/{home,data,config,cache,runtime,bin}; chmod 700 "$home/runtime"
# Started from a link in the work folder: the program keeps its extensions folder beside itself.
ln "$root/build/tarnikhub" "$home/bin/tarnikhub" 2>/dev/null || cp "$root/build/tarnikhub" "$home/bin/tarnikhub"
HOME=$home/home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache \
  XDG_RUNTIME_DIR=$home/runtime "$home/bin/tarnikhub" --test-hooks >"$tmp/app.txt" 2>/dev/null &
app_pid=$!
wait_line "$tmp/app.txt" "page main loaded"
app_load=$(now)
app_paint=$(first_frame "$app_load" 960 540)
wait_line "$tmp/app.txt" "page main painted"
sleep 5
unfocus
app_pss=$(pss_mb $app_pid)
app_idle=$(idle_ticks $app_pid)
win=$(xdotool search --onlyvisible --name '^TarnikHub$' | head -1)
xdotool windowfocus "$win" 2>/dev/null
app_focused=$(idle_ticks $app_pid)
xdotool windowunmap "$win" 2>/dev/null
sleep 2
app_min=$(idle_ticks $app_pid)
kill $app_pid; wait $app_pid 2>/dev/null

ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b <= 0) b = 1; printf "%.2f", a / b }'; }
echo "quiet period ${quiet} s, CPU in ticks of 1/100 s (whole process tree)"
printf '%-34s %10s %10s %8s\n' "" bare program ratio
printf '%-34s %10s %10s %8s\n' "idle CPU, unfocused (goal <= 2x)" "$bare_idle" "$app_idle" "$(ratio "$app_idle" "$bare_idle")"
printf '%-34s %10s %10s %8s\n' "idle CPU, minimised" "$bare_idle" "$app_min" "$(ratio "$app_min" "$bare_idle")"
printf '%-34s %10s %10s %8s\n' "CPU, focused (background drifts)" "$bare_idle" "$app_focused" "$(ratio "$app_focused" "$bare_idle")"
printf '%-34s %10s %10s %8s\n' "PSS MB (goal <= 1.3x)" "$bare_pss" "$app_pss" "$(ratio "$app_pss" "$bare_pss")"
printf '%-34s %10s %10s %8s\n' "load -> first frame, s (goal +1 s)" "$bare_paint" "$app_paint" \
  "$(awk -v a="$app_paint" -v b="$bare_paint" 'BEGIN{printf "%+.2f", a - b}')"
