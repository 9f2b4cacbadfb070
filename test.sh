#!/usr/bin/env bash
# Installs what is missing, builds, starts the test services in a private session, runs every test
# and ends with one line "N passed, N failed, N skipped". `--bench` runs the benchmarks instead of the tests.
set -uo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root"
bench=0
[[ ${1:-} == --bench ]] && bench=1

bash scripts/deps.sh || { echo "deps failed"; echo "0 passed, 1 failed"; exit 1; }
bash scripts/build.sh || { echo "build failed"; echo "0 passed, 1 failed"; exit 1; }

if ((bench)); then
  exec bash scripts/with-services.sh bash bench/run.sh
fi

# Everything below runs inside a private D-Bus session with an unlocked keyring, HOME and the XDG
# folders in a temporary directory: the tests never touch the real home or keyring.
bash scripts/with-services.sh bash scripts/run-tests.sh
rc=$?
exit $rc
