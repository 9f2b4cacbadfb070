#!/usr/bin/env bash
# Installs what is missing, builds the page and the program, and starts it: the desktop when a display
# is there, otherwise the headless bridge with its address printed.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root"
bash scripts/deps.sh
bash scripts/build.sh
if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  exec ./build/tarnikhub "$@"
else
  exec ./build/tarnikhub --serve "$@"
fi
