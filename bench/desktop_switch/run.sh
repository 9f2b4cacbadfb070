#!/usr/bin/env bash
# The desktop window's page change: from a click on a sidebar entry until the new page's content is
# painted, under Xvfb (software OpenGL), with the page's animations on against the same program with
# them turned off in its settings, interleaved in one run. Medians over every click.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec bash "$root/scripts/with-services.sh" bash "$root/bench/desktop_switch/measure.sh" "$root"
