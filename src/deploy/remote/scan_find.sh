# Where projects may live: one find walks every root of {search_roots} (quoted words) that is a
# folder, in the roots' order, for the files {names} (find's tests, -name ... -o ...). Its output is
# cut at 5000 lines by the server's head; the scan counts again. The folders of what it found are
# identified in the same run, after a "##IDENTIFY" line.
f=$(for r in {search_roots}; do [ -d "$r" ] && set -- "$@" "$r"; done
  [ $# -gt 0 ] && find "$@" -maxdepth 4 \( -name .git -type d -print -prune \) -o \( -name node_modules -o -name vendor -o -name venv -o -name .venv -o -name target -o -name __pycache__ -o -name .cache -o -name .npm -o -name .nvm -o -name .cargo -o -name .rustup -o -name snap \) -prune -o -type f \( {names} \) -print 2>/dev/null | head -n 5000)
printf '%s\n' "$f"
echo '##IDENTIFY'
printf '%s\n' "$f" | awk '{ sub(/\/[^\/]*$/, ""); if (!seen[$0]++) print }' | while IFS= read -r d; do
  [ -n "$d" ] || continue
  {markers}
done | {read_markers}
true
