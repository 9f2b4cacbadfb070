# What runs a project on its server, asked as root (services_detect.cpp): the systemd units that name
# one of the project's folders ({roots}) or that the scan found ({units}), both filled in as quoted
# words; the containers; the processes listening on TCP ports; the web server configurations that
# name a folder. Each "##" line opens the section the parser reads; every probe hides its errors and
# the script always succeeds, so the output, not the exit status, tells what the server has.
echo '##SYSTEMD'
for P in {roots}; do
  grep -lsF -- "$P" /etc/systemd/system/*.service /etc/systemd/system/*/*.service /lib/systemd/system/*.service /usr/lib/systemd/system/*.service 2>/dev/null
done | while IFS= read -r f; do printf '%s\n' "${f##*/}"; done | sort -u | while IFS= read -r u; do
  printf '%s\n' "$u|$(systemctl is-active -- "$u" 2>/dev/null)|$(systemctl is-enabled -- "$u" 2>/dev/null)"
done
for u in {units}; do printf '%s\n' "$u|$(systemctl is-active -- "$u" 2>/dev/null)|$(systemctl is-enabled -- "$u" 2>/dev/null)"; done
echo '##DOCKER'
if command -v docker >/dev/null 2>&1; then
  docker ps -aq 2>/dev/null | xargs -r docker inspect --format '{{.Name}}|{{.State.Status}}|{{.Config.Image}}|{{index .Config.Labels "com.docker.compose.project.working_dir"}}|{{range .Mounts}}{{.Source}};{{end}}|{{range $p, $b := .NetworkSettings.Ports}}{{if $b}}{{(index $b 0).HostPort}}->{{$p}};{{end}}{{end}}' -- 2>/dev/null
fi
echo '##PORTS'
ss -ltnpH 2>/dev/null | while IFS= read -r l; do
  port=$(printf '%s\n' "$l" | awk '{print $4}' | sed 's/.*://')
  for pid in $(printf '%s\n' "$l" | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u); do
    cwd=$(readlink /proc/$pid/cwd 2>/dev/null)
    cg=$(grep -o '[^/]*\.service' /proc/$pid/cgroup 2>/dev/null | head -n1)
    cmd=$(tr '\0' ' ' < /proc/$pid/cmdline 2>/dev/null | cut -c1-200)
    echo "$port|$pid|$cwd|$cg|$cmd"
  done
done
echo '##WEB'
for P in {roots}; do
  grep -lsrF -- "$P" /etc/nginx/sites-enabled /etc/nginx/conf.d /etc/apache2/sites-enabled /etc/httpd/conf.d /etc/caddy 2>/dev/null
done | sort -u
true
