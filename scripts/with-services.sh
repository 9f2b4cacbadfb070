#!/usr/bin/env bash
# Runs a command inside a private session bus with an unlocked gnome-keyring, a temporary HOME and
# temporary XDG folders, next to a test sshd on 127.0.0.1 (scripts/test-sshd.sh, which lists the
# variables it exports). Everything started here is stopped when the command ends.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d /tmp/thb-test.XXXXXX)
mkdir -p "$tmp/home" "$tmp/runtime" "$tmp/data" "$tmp/config" "$tmp/cache"
chmod 700 "$tmp/runtime"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/runtime" XDG_DATA_HOME="$tmp/data" \
  XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache" NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory \
  THB_TEST_TMP="$tmp"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
source "$here/test-sshd.sh"
# Its own folder: the test users must reach their authorized keys, and $tmp is private.
sshd_dir=$(mktemp -d /tmp/thb-sshd.XXXXXX)
cleanup() { sshd_stop; rm -rf "$tmp" "$sshd_dir"; }
trap cleanup EXIT
trap 'exit 130' INT TERM
sshd_start "$sshd_dir" || { echo "test sshd failed to start" >&2; exit 1; }
export KEYRING_PW=thb-test
dbus-run-session -- bash -c '
  printf "%s" "$KEYRING_PW" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  "$@"' bash "$@"
exit $?
