#!/usr/bin/env bash
# Lists every test of a built checkout, by suite: ctest's tests, the page's unit tests and the
# end-to-end tests (by describe block and name, then by file, since a test may move between files),
# and, when the checkout's build/walk-checks.txt exists, every check the quality walk and the looks
# tests made in a run (written by an end-to-end run with THB_E2E_CHECKS=<that file>).
#
#   scripts/test-inventory.sh list [DIR]          the lists of DIR (default: this checkout)
#   scripts/test-inventory.sh compare OLD [NEW]   both checkouts' lists side by side, section by
#                                                 section, and whether each section is the same
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# One section's lines, sorted, on stdout.
section() {
  local dir=$1 name=$2
  case $name in
    ctest)
      ctest --test-dir "$dir/build" -N 2>/dev/null | sed -nE 's/^ *Test +#[0-9]+: (.*)$/\1/p' | sort ;;
    page-unit)
      (cd "$dir/ui" && npx vitest list 2>/dev/null) | sed -E 's/^\[[^]]*\] //' | sort ;;
    e2e)
      (cd "$dir/ui" && npx vitest list --config vitest.e2e.config.ts 2>/dev/null) | sed -E 's/^\[[^]]*\] //; s/^[^>]*> //' | sort ;;
    e2e-files)
      (cd "$dir/ui" && npx vitest list --config vitest.e2e.config.ts 2>/dev/null) | sed -E 's/^\[[^]]*\] //; s|^[^>]*/||' | sort ;;
    walk-checks)
      [[ -f $dir/build/walk-checks.txt ]] && sort "$dir/build/walk-checks.txt" ;;
  esac
}
SECTIONS=(ctest page-unit e2e e2e-files walk-checks)

case ${1:-list} in
  list)
    dir=$(cd "${2:-$here}" && pwd)
    for s in "${SECTIONS[@]}"; do
      out=$(section "$dir" "$s")
      echo "## $s ($(grep -c . <<<"$out"))"
      [[ -n $out ]] && echo "$out"
    done
    ;;
  compare)
    old=$(cd "${2:?compare OLD [NEW]}" && pwd)
    new=$(cd "${3:-$here}" && pwd)
    a=$(mktemp) b=$(mktemp)
    trap 'rm -f "$a" "$b"' EXIT
    width=$(( ${COLUMNS:-200} ))
    for s in "${SECTIONS[@]}"; do
      section "$old" "$s" >"$a"
      section "$new" "$s" >"$b"
      if cmp -s "$a" "$b"; then verdict=same; else verdict=DIFFERENT; fi
      echo "## $s: $(grep -c . "$a") before, $(grep -c . "$b") after: $verdict"
      diff -y -W "$width" "$a" "$b"
    done
    ;;
  *)
    sed -n '2,10p' "$0"; exit 2 ;;
esac
