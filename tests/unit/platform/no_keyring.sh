#!/usr/bin/env bash
# Runs a command where no credential store can be had, or one that is there and fails, and tells it
# which in THB_NO_KEYRING. Usage: no_keyring.sh MODE <command...>, MODE one of
#   nobus    no session bus at all and no display to start one
#   deadbus  a session bus address that leads nowhere
#   bare     a session bus on which nothing provides or can start the Secret Service
#   empty    a session bus that starts a keyring daemon which has no keyring yet: a store that is
#            there and refuses to store (it can ask nobody for a new keyring's password)
#   lockable a session bus with a keyring unlocked with the password in THB_KEYRING_PW and no display
#            for an unlock prompt; the command locks and unlocks it with lock_keyring.sh
# Everything started here ends with it.
set -uo pipefail
mode=$1
shift
tmp=$(mktemp -d /tmp/thb-nokr.XXXXXX)
mkdir -p "$tmp/home" "$tmp/run" && chmod 700 "$tmp/run"
# A home and runtime folder of its own: a keyring daemon started here must not find the test one.
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/home/.local/share" \
  XDG_CONFIG_HOME="$tmp/home/.config" NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory THB_NO_KEYRING=$mode
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
case $mode in
  nobus) "$@" ;;
  deadbus) DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus" "$@" ;;
  bare)
    cat > "$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$tmp/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
CONF
    dbus-run-session --config-file="$tmp/bus.conf" -- "$@" ;;
  empty) dbus-run-session -- "$@" ;;
  lockable)
    export THB_KEYRING_PW=thb-lockable
    dbus-run-session -- bash -c 'printf %s "$THB_KEYRING_PW" | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "$@"' bash "$@" ;;
  *) echo "unknown mode $mode" >&2; false ;;
esac 2> >(grep -v "^dbus-daemon\|fd limit\|Activat\|gnome-keyring\|discover_other_daemon\|Gtk-WARNING\|prompt" >&2)
rc=$?
rm -rf "$tmp"
exit "$rc"
