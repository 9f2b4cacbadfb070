#!/usr/bin/env bash
# The desktop window through a day of clicking: 500 registered projects, 1,000 switches between the
# sidebar's pages, driven from inside the page. The program must stay up; its memory (PSS of the whole
# process tree held after full garbage collections) after the last 100 switches is compared with the
# figure after the first 100 (goal: within 10 %).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec bash "$root/scripts/with-services.sh" bash "$root/bench/desktop_soak/measure.sh" "$root"
