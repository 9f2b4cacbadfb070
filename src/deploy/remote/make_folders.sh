# `th_mk DIR ./NAME...`, run in DIR below the remote root (entered by th_in), makes the names there
# with one mkdir; a name that is no plain folder then gets the whole walk (th_in ... make), which
# follows a link only where root_paths does, or fails naming what is wrong.
th_mk() {
  th_dir=$1
  shift
  mkdir -- "$@" 2>/dev/null
  for th_n; do
    [ ! -L "$th_n" ] && [ -d "$th_n" ] && continue
    th_in "${th_dir:+$th_dir/}${th_n#./}" make && th_in "$th_dir" || return
  done
}
