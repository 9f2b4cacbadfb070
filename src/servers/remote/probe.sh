# What connecting to a server tells of it: KEY=value lines and one TOOL=<name> per installed server
# tool, read by parse_probe. What a probe cannot learn is left empty or out.

echo "HOST=$(hostname 2>/dev/null)"
echo "OS=$( (. /etc/os-release 2>/dev/null && echo "$PRETTY_NAME") || uname -s)"
echo "KERNEL=$(uname -r)"
echo "ARCH=$(uname -m)"
echo "UPTIME=$(cut -d' ' -f1 /proc/uptime 2>/dev/null)"
echo "LOAD=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null)"
echo "CPUS=$(nproc 2>/dev/null)"
a=$(head -1 /proc/stat 2>/dev/null); sleep 0.4; b=$(head -1 /proc/stat 2>/dev/null)
echo "$a" "$b" | awk '{u1=$2+$3+$4+$7+$8; t1=u1+$5+$6; u2=$13+$14+$15+$18+$19; t2=u2+$16+$17; if (t2>t1) printf "CPU=%.1f\n", (u2-u1)*100/(t2-t1)}'
free -b 2>/dev/null | awk '/Mem:/{print "MEM_TOTAL="$2; print "MEM_USED="$3} /Swap:/{print "SWAP_TOTAL="$2; print "SWAP_USED="$3}'
df -B1 -P / 2>/dev/null | awk 'NR==2{print "DISK_TOTAL="$2; print "DISK_USED="$3}'
echo "WHOAMI=$(id -un)"
for t in docker nginx apache2 httpd pm2 node npm python3 php git mysql psql redis-server certbot systemctl ufw; do
  command -v $t >/dev/null 2>&1 && echo "TOOL=$t"
done
