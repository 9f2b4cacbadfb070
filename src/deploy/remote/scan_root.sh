# Root's part of the scan: the find ({find}, scan_find.sh) with its identification in the background
# while the check ({check}, scan_check.sh) runs, and what the find gave after the check and a
# "##FOUND" line. Without a private file for the find, it runs after the check.
thb_found() {
  {find}
}
found=$(mktemp 2>/dev/null) || found=
[ -n "$found" ] && thb_found >"$found" 2>/dev/null &
{check}
echo
echo '##FOUND'
if [ -n "$found" ]; then
  wait; cat "$found"; rm -f "$found"
else
  thb_found
fi
true
