# The marker files of a folder "$d" that the identify step reads ({markers}, the body of a loop over
# the folders), each line tagged with how it is read: G a git config (first "url =" line), J a JSON
# manifest (first line naming "name"), K a key = value manifest (first "name =" or "name:" line),
# M go.mod (its first line). "@@<folder>" leads.
printf '@@%s\n' "$d"
[ -f "$d/.git/config" ] && printf 'G %s\n' "$d/.git/config"
for m in package.json composer.json; do [ -f "$d/$m" ] && printf 'J %s\n' "$d/$m"; done
for m in Cargo.toml pyproject.toml pubspec.yaml; do [ -f "$d/$m" ] && printf 'K %s\n' "$d/$m"; done
[ -f "$d/go.mod" ] && printf 'M %s\n' "$d/go.mod"
true
