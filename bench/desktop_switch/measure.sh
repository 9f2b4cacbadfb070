#!/usr/bin/env bash
# Inside a private session (run.sh): runs the program with the click driver, animations on and off in turn.
set -uo pipefail
root=$1
runs=${BENCH_SWITCH_RUNS:-2}
rounds=${BENCH_SWITCH_ROUNDS:-2}
tmp=$(mktemp -d)
source "$root/bench/lib/desktop.sh"
desktop_xvfb
app_pid=
trap '[[ -n $app_pid ]] && kill $app_pid 2>/dev/null; kill $xvfb 2>/dev/null; rm -rf "$tmp"' EXIT

script=$tmp/switch.js
{ echo "window.__thbSwitchConfig = {rounds: $rounds, rest: 1200, settle: 5000};"; cat "$root/bench/desktop_switch/switch.js"; } >"$script"

# One run: prints the driver's report (a JSON line) or nothing.
one() {
  local anim=$1 home=$tmp/run-$2 line=""
  desktop_home "$home"
  sqlite3 "$home/data/com.tarnikhub.app/tarnikhub.sqlite" "INSERT INTO settings (key, value) VALUES ('ui.animations', '$anim')
    ON CONFLICT(key) DO UPDATE SET value = excluded.value"
  env "${app_env[@]}" THB_TEST_PAGE_SCRIPT="$script" "$app_bin" --test-hooks >"$home/out.txt" 2>"$home/err.txt" &
  app_pid=$!
  for _ in $(seq 1800); do
    line=$(grep -o '{"switch".*' "$home/out.txt" 2>/dev/null | tail -1)
    [[ -n $line ]] && break
    kill -0 $app_pid 2>/dev/null || break
    sleep 0.1
  done
  kill $app_pid 2>/dev/null; wait $app_pid 2>/dev/null; app_pid=
  if [[ -z $line ]]; then echo "no report from a run (animations $anim):" >&2; tail -n 5 "$home/err.txt" >&2; fi
  echo "$line"
}

: >"$tmp/on.jsonl"; : >"$tmp/off.jsonl"
for i in $(seq "$runs"); do
  one true "on$i" >>"$tmp/on.jsonl"
  one false "off$i" >>"$tmp/off.jsonl"
done

python3 - "$tmp/on.jsonl" "$tmp/off.jsonl" <<'PY'
import json, statistics, sys
def load(path):
    out = {"painted": [], "shown": [], "soft": None, "lost": 0}
    for line in open(path):
        line = line.strip()
        if not line: continue
        j = json.loads(line)
        if j.get("switch") != "done": continue
        out["soft"] = j.get("soft")
        for k in ("painted", "shown"):
            good = [v for v in j[k] if v >= 0]
            out["lost"] += len(j[k]) - len(good)
            out[k] += good
    return out
on, off = load(sys.argv[1]), load(sys.argv[2])
if not on["painted"] or not off["painted"]:
    print("no figures: a run gave no report"); sys.exit(1)
med = lambda l: statistics.median(l) if l else float("nan")
p90 = lambda l: sorted(l)[int(0.9 * (len(l) - 1))] if l else float("nan")
print(f"page change under Xvfb, {len(on['painted'])} clicks animated, {len(off['painted'])} with animations off; "
      f"software rendering class on the page: {on['soft']}")
print(f"{'':40} {'anim off':>10} {'animated':>10} {'ratio':>8}")
def row(name, a, b):
    print(f"{name:40} {a:10.0f} {b:10.0f} {b / max(a, 1):8.2f}")
row("click -> new page painted, median ms", med(off["painted"]), med(on["painted"]))
row("click -> new page painted, 90th pct ms", p90(off["painted"]), p90(on["painted"]))
row("click -> new page first shown, median ms", med(off["shown"]), med(on["shown"]))
print("where the window draws in software (the class above), a page change is instant with animations on too;"
      " elsewhere its animation lasts 560 ms (old page leaves 280 ms, then the new one enters 280 ms)")
if on["lost"] or off["lost"]:
    print(f"clicks with no painted page within 30 s: animated {on['lost']}, off {off['lost']}")
PY
