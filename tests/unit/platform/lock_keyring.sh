#!/usr/bin/env bash
# Locks or unlocks the login keyring of the session that no_keyring.sh lockable made.
# Usage: lock_keyring.sh lock|unlock
set -euo pipefail
case $1 in
  lock)
    dbus-send --session --dest=org.freedesktop.secrets --type=method_call --print-reply /org/freedesktop/secrets \
      org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null ;;
  # The running daemon hands over to one that opens the keyring with its password.
  unlock)
    printf %s "$THB_KEYRING_PW" | gnome-keyring-daemon --unlock --replace --components=secrets >/dev/null 2>&1
    for _ in $(seq 200); do
      dbus-send --session --dest=org.freedesktop.secrets --print-reply /org/freedesktop/secrets/collection/login \
        org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null |
        grep -q "boolean false" && exit 0
      sleep 0.1
    done
    echo "the keyring stayed locked" >&2; exit 1 ;;
  *) echo "lock or unlock" >&2; exit 2 ;;
esac
