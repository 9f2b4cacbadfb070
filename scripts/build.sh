#!/usr/bin/env bash
# Builds the page (when it exists) and the program into build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [[ -f ui/package.json ]]; then
  (cd ui && npm run build --silent)
fi
werror=OFF
[[ -n ${CI:-} ]] && werror=ON
cmake -S . -B build -G Ninja -DTH_WERROR=$werror >/dev/null
ninja -C build
