#!/usr/bin/env bash
# Builds the page (when it exists), the program and the tests into build/. With --program-only the
# page is taken as built and only the program is built: the test libraries need not be installed.
# With --page only the page is built. The page is built only when its sources, settings or lock file
# changed since its last build here (or its output is missing): a build of the page takes most of a
# minute on two cores, and an edit of the program alone must not wait for it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Everything under ui/ but the installed packages and the outputs, by path and content: an edit, a
# new file, a removed file and a changed lock file all change it.
page_sources() {
  find ui -path ui/node_modules -prune -o -path ui/dist -prune -o -name '*.tsbuildinfo' -prune \
    -o -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1
}
build_page() {
  [[ -f ui/package.json ]] || return 0
  local stamp=build/page-sources.sha256 now
  now=$(page_sources)
  if [[ -f ui/dist/index.html && -f $stamp && $(cat "$stamp") == "$now" ]]; then
    echo "page unchanged since its last build (ui/dist)"
    return 0
  fi
  rm -f "$stamp"
  (cd ui && npm run build --silent)
  mkdir -p build
  echo "$now" >"$stamp"
}

target=()
tests=ON
case ${1:-} in
  --page) build_page; exit 0 ;;
  --program-only) target=(tarnikhub); tests=OFF ;;
  *) build_page ;;
esac
werror=OFF
[[ -n ${CI:-} ]] && werror=ON
# A compiler cache, when the machine has one, makes rebuilds of other checkouts of the same sources cheap.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Both ways share build/ and its flags, so ./test.sh after ./run.sh compiles only the tests.
cmake -S . -B build -G Ninja -DTH_WERROR=$werror -DTH_TESTS=$tests "${launcher[@]}" >/dev/null
# THB_JOBS caps the parallel compiles on a machine shared with other builds.
ninja -C build ${THB_JOBS:+-j "$THB_JOBS"} "${target[@]}"
