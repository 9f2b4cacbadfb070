# Sourced by the desktop benchmarks (inside a private session): an Xvfb display, the program's
# folders with a seeded data folder, and the memory of a process tree.
#   desktop_xvfb            starts Xvfb on a free display, exports DISPLAY, sets $xvfb
#   desktop_home <dir>      the program linked into <dir>/bin, its XDG folders, the data folder made by a
#                           headless start with the page's update check pointed at a closed loopback
#                           port; sets $app_env (an env list) and $app_bin
#   tree_of <pid>, pss_tree_mb <pid> [own]   (own: that process alone)
#   anon_mb <pid> [comm]    anonymous memory (its PSS) of that process, or of the process of that name in
#                           its tree: unlike the whole PSS, not moved by other programs mapping the same
#                           libraries
desktop_xvfb() {
  local f
  f=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$f" 2>/dev/null &
  xvfb=$!
  for _ in $(seq 100); do [[ -s $f ]] && break; sleep 0.1; done
  export DISPLAY=:$(cat "$f")
  rm -f "$f"
}

desktop_home() {
  local home=$1 data serve_pid
  mkdir -p "$home"/{home,data,config,cache,runtime,bin}
  chmod 700 "$home/runtime"
  ln "$root/build/tarnikhub" "$home/bin/tarnikhub" 2>/dev/null || cp "$root/build/tarnikhub" "$home/bin/tarnikhub"
  app_bin=$home/bin/tarnikhub
  app_env=(HOME="$home/home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
    XDG_RUNTIME_DIR="$home/runtime" NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory)
  data=$home/data/com.tarnikhub.app
  mkdir -p "$data"
  env "${app_env[@]}" "$app_bin" --serve --port 0 --data-dir "$data" >"$home/serve.txt" 2>&1 &
  serve_pid=$!
  for _ in $(seq 600); do grep -q "listening on" "$home/serve.txt" 2>/dev/null && break; sleep 0.05; done
  kill $serve_pid
  wait $serve_pid 2>/dev/null
  sqlite3 "$data/tarnikhub.sqlite" "INSERT INTO settings (key, value) VALUES ('update.url', 'https://127.0.0.1:9/update.json')
    ON CONFLICT(key) DO UPDATE SET value = excluded.value"
}

tree_of() {
  local all=("$1") i=0
  while ((i < ${#all[@]})); do
    for c in $(cat /proc/"${all[i]}"/task/*/children 2>/dev/null); do all+=("$c"); done
    ((i++))
  done
  echo "${all[@]}"
}

pss_tree_mb() {
  local k=0 pids
  if [[ ${2:-} == own ]]; then pids=$1; else pids=$(tree_of "$1"); fi
  for p in $pids; do k=$((k + $(awk '/^Pss:/ {s += $2} END {print s + 0}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0))); done
  echo $((k / 1024))
}

anon_mb() {
  local pid=$1 p
  if [[ -n ${2:-} ]]; then
    pid=
    for p in $(tree_of "$1"); do [[ $(cat /proc/"$p"/comm 2>/dev/null) == "$2" ]] && pid=$p && break; done
    [[ -z $pid ]] && echo 0 && return
  fi
  awk '/^Pss_Anon:/ {print int($2 / 1024)}' /proc/"$pid"/smaps_rollup 2>/dev/null || echo 0
}
