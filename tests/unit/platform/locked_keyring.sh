#!/usr/bin/env bash
# Runs a command next to a locked keyring whose unlock prompt is open on an Xvfb display: a private
# session bus, a gnome-keyring whose login collection is locked again after creation, and DISPLAY for
# the prompter. Usage: locked_keyring.sh <command...>. Everything started here ends with it.
set -uo pipefail
tmp=$(mktemp -d /tmp/thb-locked.XXXXXX)
mkdir -p "$tmp/home" "$tmp/run" && chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/home/.local/share" \
  XDG_CONFIG_HOME="$tmp/home/.config" NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
dbus-run-session -- bash -c '
  tmp=$1; shift
  Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$tmp/display" 2>/dev/null &
  xvfb=$!
  trap "kill $xvfb 2>/dev/null" EXIT
  for i in $(seq 100); do [[ -s $tmp/display ]] && break; sleep 0.05; done
  [[ -s $tmp/display ]] || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=:$(cat "$tmp/display")
  dbus-update-activation-environment DISPLAY NO_AT_BRIDGE >/dev/null 2>&1
  printf "locked-pw" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  dbus-send --session --dest=org.freedesktop.secrets --type=method_call --print-reply \
    /org/freedesktop/secrets org.freedesktop.Secret.Service.Lock \
    array:objpath:/org/freedesktop/secrets/collection/login >/dev/null || exit 1
  "$@"' bash "$tmp" "$@" 2>&1 | grep -v "^dbus-daemon\|SpiRegistry"
rc=${PIPESTATUS[0]}
rm -rf "$tmp"
exit "$rc"
