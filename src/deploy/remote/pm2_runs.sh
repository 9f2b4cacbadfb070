# Whether pm2's daemon runs, a condition within a command ({pm2_runs} of the scan's scripts, and the
# listing of pm2's processes). pm2 answers from its daemon and starts one when none runs: without a
# running daemon there is nothing to list, and asking would leave a daemon behind on the server and
# cost a node start. A daemon that died leaves its socket behind; the process named by its pid file
# tells whether one runs.
command -v pm2 >/dev/null 2>&1 && [ -S "${PM2_HOME:-$HOME/.pm2}/rpc.sock" ] &&
pm2_pid=$(cat "${PM2_HOME:-$HOME/.pm2}/pm2.pid" 2>/dev/null) &&
case "$pm2_pid" in ''|*[!0-9]*) false ;; *) kill -0 "$pm2_pid" 2>/dev/null ;; esac
