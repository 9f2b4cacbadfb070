# `th_real DIR` prints the real path of DIR, as `realpath -m` does, then a NUL: the links of the part
# that exists are followed (`cd -P`, which a shell with busybox's tools has too; busybox's realpath
# takes no options), a link by its text, so that one into a folder the user may not enter (root's
# home) still tells where it leads, and the rest, from the first name that is missing or that the user
# may not enter, is taken as text.
th_real() {
  if [ -d "$1" ] && cd -P -- "$1" 2>/dev/null; then printf '%s\0' "$PWD"; return; fi
  th_rest=$1 th_miss= th_hops=0
  cd -P / || return
  while [ -n "$th_rest" ]; do
    th_c=${th_rest%%/*}
    case $th_rest in */*) th_rest=${th_rest#*/};; *) th_rest=;; esac
    case $th_c in
      ''|.) continue;;
      ..) if [ -n "$th_miss" ]; then case $th_miss in */*) th_miss=${th_miss%/*};; *) th_miss=;; esac
          else cd -P .. || return; fi
          continue;;
    esac
    if [ -n "$th_miss" ]; then th_miss=$th_miss/$th_c
    elif [ -L "./$th_c" ]; then
      th_hops=$((th_hops + 1))
      [ "$th_hops" -le 40 ] || { printf '%s: too many levels of links\n' "$1" >&2; return 1; }
      th_to=$(readlink -- "./$th_c") || return
      case $th_to in /*) cd -P / || return;; esac
      th_rest=$th_to${th_rest:+/$th_rest}
    elif [ -d "./$th_c" ] && cd -P -- "./$th_c" 2>/dev/null; then :
    else th_miss=$th_c
    fi
  done
  th_at=${PWD%/}
  th_at=$th_at${th_miss:+/$th_miss}
  printf '%s\0' "${th_at:-/}"
}
