# Sourced by the benchmark scripts: builds the bench program, checks the reference tools and makes the
# shared work folder with a git repository copied from /usr/include.
#   bench_prepare <program> <work-name> <tool>...   sets $bin and $work (removed on exit)
bench_prepare() {
  local program=$1 name=$2
  shift 2
  ninja -C "$root/build" "$program" >/dev/null
  bin="$root/build/$program"
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
  done
  work=$(mktemp -d "/tmp/thb-bench-$name.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  cp -r /usr/include "$work/include"
  (cd "$work/include" && git init -q && git add -A &&
    git -c user.name=bench -c user.email=bench@example.invalid commit -qm tree)
}
