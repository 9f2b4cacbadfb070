#!/usr/bin/env bash
# The test sshd: one server on 127.0.0.1 with its own host keys on a free port, test users with a
# per-run suffix and one sudoers drop-in. Sourced by with-services.sh, which calls sshd_start before
# the tests and sshd_stop after them. Needs root (users, sudoers); without it nothing is started and
# the SSH tests skip themselves.
#
# Exported to the tests:
#   THB_SSH_HOST, THB_SSH_PORT        where the server listens
#   THB_SSH_DIR                       its folder: host_ed25519(.pub), host_ecdsa(.pub), keys/<user>, bin/
#   THB_SSHD_PID, THB_SSHD_LOG        the listener's pid and its log (LogLevel DEBUG1)
#   THB_SSH_PASSWORD                  the password of every password user (random per run)
#   THB_SSH_USER_SUDO                 password login, sudo with its password
#   THB_SSH_USER_NOPASSWD             password login, sudo without a password
#   THB_SSH_USER_E2E                  the same kind as THB_SSH_USER_NOPASSWD, for the end-to-end suite, which
#                                     runs beside the unit tests: its stand-in state, pm2 daemon and
#                                     temporary files stay apart from theirs
#   THB_SSH_USER_NOSUDO               password login, no sudo at all
#   THB_SSH_USER_KEY                  key login only (no usable password)
#   THB_SSH_USER_SLEEP                password login whose every command is forced to sleep
#   THB_SSH_KEY_ED25519, THB_SSH_KEY_ECDSA, THB_SSH_KEY_RSA
#                                     unencrypted OpenSSH private keys accepted for THB_SSH_USER_KEY and root
#   THB_SSH_STANDIN_BIN               first on PATH (and sudo's secure_path) for remote commands; holds
#                                     the server-side stand-ins (systemctl, journalctl, docker from
#                                     tests/stand-ins/remote) and the real pm2 (tests/fixtures/pm2)
#   THB_SSH_STANDIN_STATE             the stand-ins' state: one folder per login user, written by the
#                                     tests (tests/stand-ins/remote/standin-common.sh says how)

_thb_sshd_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
_thb_sshd_users=()
_thb_sshd_sudoers=""

sshd_start() {
  local d=$1
  [[ $(id -u) == 0 && -x /usr/sbin/sshd ]] || { echo "test sshd: not root or no sshd, SSH tests will skip" >&2; return 0; }
  mkdir -p "$d/keys" "$d/bin" /run/sshd
  chmod 755 "$d" "$d/keys" "$d/bin"
  # The test users cannot read a checkout under a private home: the server's programs are copied.
  cp "$_thb_sshd_repo"/tests/stand-ins/remote/* "$d/bin/"
  mkdir -p "$d/standin-state" && chmod 1777 "$d/standin-state"
  if [[ -d $_thb_sshd_repo/tests/fixtures/pm2/node_modules/pm2 ]]; then
    mkdir -p "$d/pm2"
    cp -r "$_thb_sshd_repo/tests/fixtures/pm2/node_modules" "$d/pm2/node_modules"
    printf '#!/bin/sh\nexec node %s/pm2/node_modules/pm2/bin/pm2 "$@"\n' "$d" >"$d/bin/pm2"
    chmod 755 "$d/bin/pm2"
  fi
  chmod -R a+rX "$d/bin" "$d/pm2" 2>/dev/null
  ssh-keygen -q -t ed25519 -N '' -f "$d/host_ed25519"
  ssh-keygen -q -t ecdsa -N '' -f "$d/host_ecdsa"
  local k
  for k in ed25519 ecdsa rsa; do ssh-keygen -q -t "$k" -N '' -C "thb-test-$k" -f "$d/client_$k"; done

  local sfx pw
  sfx=$(head -c 3 /dev/urandom | od -An -tx1 | tr -d ' \n')
  pw=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  local u_sudo="thb${sfx}sudo" u_nopw="thb${sfx}nopw" u_nosudo="thb${sfx}user" u_key="thb${sfx}key" u_sleep="thb${sfx}slp"
  local u_e2e="thb${sfx}e2e"
  local u
  for u in "$u_sudo" "$u_nopw" "$u_nosudo" "$u_key" "$u_sleep" "$u_e2e"; do
    useradd -m -s /bin/bash "$u" || return 1
    _thb_sshd_users+=("$u")
  done
  for u in "$u_sudo" "$u_nopw" "$u_nosudo" "$u_sleep" "$u_e2e"; do printf '%s:%s\n' "$u" "$pw" | chpasswd; done
  # A locked account ("!") is refused even for keys when PAM is off; "*" allows keys only.
  usermod -p '*' "$u_key"
  cat "$d"/client_*.pub >"$d/keys/$u_key"
  cat "$d"/client_*.pub >"$d/keys/root"

  local path="$d/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
  _thb_sshd_sudoers="/etc/sudoers.d/thb-test-$sfx"
  cat >"$_thb_sshd_sudoers.tmp" <<SUDO
Defaults:$u_sudo secure_path="$path"
Defaults:$u_nopw secure_path="$path"
Defaults:$u_e2e secure_path="$path"
Defaults:$u_key secure_path="$path"
$u_sudo ALL=(ALL) ALL
$u_nopw ALL=(ALL) NOPASSWD: ALL
$u_e2e ALL=(ALL) NOPASSWD: ALL
$u_key ALL=(ALL) NOPASSWD: ALL
SUDO
  chmod 0440 "$_thb_sshd_sudoers.tmp"
  if visudo -cf "$_thb_sshd_sudoers.tmp" >/dev/null; then mv "$_thb_sshd_sudoers.tmp" "$_thb_sshd_sudoers"; else rm -f "$_thb_sshd_sudoers.tmp"; return 1; fi

  local port tries
  for tries in $(seq 1 20); do
    port=$((20000 + RANDOM % 40000))
    cat >"$d/sshd_config" <<CFG
Port $port
ListenAddress 127.0.0.1
HostKey $d/host_ed25519
HostKey $d/host_ecdsa
PidFile $d/sshd.pid
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile $d/keys/%u
StrictModes no
PermitRootLogin prohibit-password
MaxSessions 64
MaxStartups 100
LogLevel DEBUG1
SetEnv PATH=$path
Subsystem sftp internal-sftp
Match User $u_sleep
  ForceCommand sleep 600
CFG
    : >"$d/sshd.log"
    /usr/sbin/sshd -D -e -f "$d/sshd_config" >"$d/sshd.log" 2>&1 &
    local pid=$!
    local i
    for i in $(seq 1 40); do
      grep -q "Server listening" "$d/sshd.log" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    if grep -q "Server listening" "$d/sshd.log"; then
      export THB_SSH_HOST=127.0.0.1 THB_SSH_PORT=$port THB_SSH_DIR=$d THB_SSHD_PID=$pid \
        THB_SSHD_LOG=$d/sshd.log THB_SSH_PASSWORD=$pw \
        THB_SSH_USER_SUDO=$u_sudo THB_SSH_USER_NOPASSWD=$u_nopw THB_SSH_USER_NOSUDO=$u_nosudo \
        THB_SSH_USER_KEY=$u_key THB_SSH_USER_SLEEP=$u_sleep THB_SSH_USER_E2E=$u_e2e \
        THB_SSH_KEY_ED25519=$d/client_ed25519 THB_SSH_KEY_ECDSA=$d/client_ecdsa THB_SSH_KEY_RSA=$d/client_rsa \
        THB_SSH_STANDIN_BIN=$d/bin THB_SSH_STANDIN_STATE=$d/standin-state
      return 0
    fi
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  echo "test sshd: could not start" >&2
  cat "$d/sshd.log" >&2
  return 1
}

sshd_stop() {
  if [[ -n ${THB_SSHD_PID:-} ]]; then
    kill "$THB_SSHD_PID" 2>/dev/null
    wait "$THB_SSHD_PID" 2>/dev/null
    unset THB_SSHD_PID
  fi
  local u
  for u in "${_thb_sshd_users[@]}"; do
    pkill -KILL -u "$u" 2>/dev/null
    userdel -r "$u" >/dev/null 2>&1
  done
  _thb_sshd_users=()
  [[ -n $_thb_sshd_sudoers ]] && rm -f "$_thb_sshd_sudoers" "$_thb_sshd_sudoers.tmp"
  _thb_sshd_sudoers=""
}
