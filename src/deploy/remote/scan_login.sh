# The whole scan in one command, as the login user: its pm2 listing in the background, root's part
# ({root}: the command that runs the script in "$1" as root) meanwhile, then the listing after a
# "##LOGIN" line. Without a private file for the listing, it runs after root's part.
pm2u_on=
pm2u=
if {pm2_runs}; then
  pm2u_on=1
  pm2u=$(mktemp 2>/dev/null) || pm2u=
  [ -n "$pm2u" ] && pm2 jlist >"$pm2u" 2>/dev/null </dev/null &
fi
{root}
echo
echo '##LOGIN'
if [ -n "$pm2u" ]; then
  wait; cat "$pm2u"; rm -f "$pm2u"
elif [ -n "$pm2u_on" ]; then
  pm2 jlist 2>/dev/null </dev/null
fi
true
