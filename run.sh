#!/usr/bin/env bash
# Installs what is missing, builds the page and the program (the tests are built by ./test.sh), and
# starts it: the desktop when a display is there, otherwise the headless bridge with its address.
# Each step says how long it took.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root"
step() { printf '\n==> %s\n' "$*"; step_start=$SECONDS; }
took() { printf '    (%ds)\n' $((SECONDS - step_start)); }

step "1/4 checking what the build needs (scripts/deps.sh --run)"
bash scripts/deps.sh --run
took
step "2/4 building the page (ui/) when its sources changed"
page_log=$(bash scripts/build.sh --page)
grep -o 'page unchanged.*' <<<"$page_log" | sed 's/^/    /' || true
took
step "3/4 building the program (build/tarnikhub)"
bash scripts/build.sh --program-only
took

if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  step "4/4 starting the desktop app: close its window to keep it in the tray, quit from the tray menu (or press Ctrl+C here)"
  exec ./build/tarnikhub "$@"
else
  step "4/4 no display: starting headless. Open the address printed below in a browser (it carries the access key); press Ctrl+C here to stop"
  exec ./build/tarnikhub --serve "$@"
fi
