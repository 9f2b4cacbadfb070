#!/usr/bin/env bash
# Installs everything the build, the program and the tests need. Safe to run again:
# it only calls apt-get/npm when something is missing. With --run, only what building and running
# the program needs (./run.sh): no test libraries, test services, browser or test npm packages.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
run_only=0
[[ ${1:-} == --run ]] && run_only=1

# System packages need root: use sudo when not run as root.
as_root=()
if [[ $(id -u) -ne 0 ]] && command -v sudo >/dev/null; then as_root=(sudo); fi

pkgs=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libsqlite3-dev libsqlitecpp-dev nlohmann-json3-dev libtomlplusplus-dev libre2-dev
  libcurl4-openssl-dev libssh-dev libssl-dev uuid-dev libarchive-dev libfmt-dev libasio-dev
  libcpp-httplib-dev zlib1g-dev libsecret-1-dev libargon2-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  nodejs npm
)
if ((!run_only)); then
  pkgs+=(
    sqlite3 libgtest-dev libgmock-dev googletest
    gnome-keyring libsecret-tools dbus xvfb xdotool imagemagick trayer
    openssh-server sudo putty-tools
    fish tcsh mksh zsh csh elvish busybox-static
    chromium-headless-shell
    ripgrep cloc hyperfine rsync procps psmisc curl time
  )
fi

# One query for all of them: each call reads the whole package database (seconds for the list on a
# busy machine, and ./run.sh asks on every start).
# dpkg-query fails when any of them was never installed, which is the case this is for.
installed=$({ dpkg-query -W -f='${Package} ${Status}\n' "${pkgs[@]}" 2>/dev/null || true; } | awk '/ install ok installed$/ {print $1}')
missing=()
for p in "${pkgs[@]}"; do
  grep -qxF "$p" <<<"$installed" || missing+=("$p")
done
# node/npm may come from outside Debian on some machines; keep those.
if command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=(); for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi
if ((${#missing[@]})); then
  echo "deps: installing ${#missing[@]} Debian package(s): ${missing[*]}"
  if [[ $(id -u) -ne 0 && ${#as_root[@]} -eq 0 ]]; then
    echo "deps: run as root: apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "deps: all Debian packages present"
fi

# The three installs run side by side: each spends most of its time on its own folder's files, and
# npm's cache takes several writers.
pids=()
if [[ -f $here/ui/package.json ]]; then
  if [[ ! -d $here/ui/node_modules ]] || [[ $here/ui/package-lock.json -nt $here/ui/node_modules/.package-lock.json ]]; then
    echo "deps: installing the page's npm packages (ui/package-lock.json)"
    (cd "$here/ui" && npm ci --no-audit --no-fund --loglevel=error) &
    pids+=($!)
  fi
fi

if ((!run_only)); then
  # Real MCP servers the extension tests start; package scripts never run.
  mcp=$here/tests/fixtures/mcp
  if [[ ! -d $mcp/node_modules ]] || [[ $mcp/package-lock.json -nt $mcp/node_modules/.package-lock.json ]]; then
    (cd "$mcp" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error) &
    pids+=($!)
  fi

  # The real pm2 that the remote service tests drive on the test sshd; package scripts never run.
  pm2dir=$here/tests/fixtures/pm2
  if [[ ! -d $pm2dir/node_modules ]] || [[ $pm2dir/package-lock.json -nt $pm2dir/node_modules/.package-lock.json ]]; then
    (cd "$pm2dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error) &
    pids+=($!)
  fi
fi

failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit $failed
