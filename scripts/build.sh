#!/usr/bin/env bash
# Builds the page (when it exists), the program and the tests into build/. With --program-only the
# page is taken as built and only the program is built: the test libraries need not be installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
target=()
tests=ON
if [[ ${1:-} == --program-only ]]; then
  target=(tarnikhub)
  tests=OFF
elif [[ -f ui/package.json ]]; then
  (cd ui && npm run build --silent)
fi
werror=OFF
[[ -n ${CI:-} ]] && werror=ON
# A compiler cache, when the machine has one, makes rebuilds of other checkouts of the same sources cheap.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Both ways share build/ and its flags, so ./test.sh after ./run.sh compiles only the tests.
cmake -S . -B build -G Ninja -DTH_WERROR=$werror -DTH_TESTS=$tests "${launcher[@]}" >/dev/null
# THB_JOBS caps the parallel compiles on a machine shared with other builds.
ninja -C build ${THB_JOBS:+-j "$THB_JOBS"} "${target[@]}"
