# Everything else the scan asks root in one run: the project's own folder ({pinned}: a test of each
# pinned path that prints "##PINNED <its place in the list>"), the hinted paths, the units, the
# containers (whose compose folders are working folders of what runs) and the working folders of
# root's pm2 processes. pm2 answers after a node start: when it runs, it is asked first and in the
# background into a private file, so the rest does not wait for it.
pm2_on=
pm2_out=
if {pm2_runs}; then
  pm2_on=1
  pm2_out=$(mktemp 2>/dev/null) || pm2_out=
  [ -n "$pm2_out" ] && (pm2 jlist 2>/dev/null | grep -o '"pm_cwd":"[^"]*"' | cut -d'"' -f4) >"$pm2_out" &
fi
{pinned}{path_tests}
echo '##UNITS'
systemctl list-unit-files --type=service --no-legend --no-pager 2>/dev/null | awk '{print $1}'
echo '##DOCKER'
(command -v docker >/dev/null 2>&1 && docker ps -a --format '{{.Names}}|{{.Label "com.docker.compose.project"}}|{{.Label "com.docker.compose.project.working_dir"}}' 2>/dev/null)
echo '##RUNNING'
if [ -n "$pm2_out" ]; then
  wait; cat "$pm2_out"; rm -f "$pm2_out"
elif [ -n "$pm2_on" ]; then
  pm2 jlist 2>/dev/null | grep -o '"pm_cwd":"[^"]*"' | cut -d'"' -f4
fi
true
