# Reads what scan_markers.sh lists ({read_markers}, after the loop): one awk reads every marker file
# of every folder, a process for the whole list rather than two for each file.
awk '/^@@/ { print; next }
{ t = substr($0, 1, 1); f = substr($0, 3); while ((getline l < f) > 0) {
if (t == "M") { print "GO=" l; break }
if (t == "G" && l ~ /^[[:space:]]*url[[:space:]]*=/) { print "GIT=" l; break }
if (t == "J" && index(l, "\"name\"")) { print "JSON=" l; break }
if (t == "K" && l ~ /^name[[:space:]]*[=:]/) { print "KV=" l; break }
} close(f) }'
