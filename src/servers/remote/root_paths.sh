# The functions root's scripts walk a server's folders with; root_paths.hpp says what each does.
#
# Why each step is as it is:
# - `cd -P` only: a logical cd goes to "$PWD/name" by its whole path again, through names others may
#   have replaced meanwhile. After it, $PWD is the folder's real path.
# - A walk is taken as done only when every folder entered, seen from where the walk ended, is the
#   very entry of its name in the folder before it ("../../b" itself, not what a link there leads
#   to), and the chain of ".." leads back to where the walk began (held open on fd 7). One stat
#   reads them all, so no swap can fall between two looks; a link put in place of a name between the
#   look and the cd is noticed, wherever it led. The check also runs before a folder is made and
#   before a link is followed, so neither happens anywhere but where the walk meant to be.
# - A link is followed where only root or the user that sudo acts for could have made it; in any
#   other folder its target is someone else's choice.
# - th_same compares a name with an open descriptor the same way: one lstat of the name.
th_fail() {
  th_at=$PWD
  [ "$th_at" = / ] && th_at=
  printf '%s/%s: %s\n' "$th_at" "$1" "$2" >&2
  return 1
}
th_private() {
  [ -n "$(find . -maxdepth 0 \( -user 0 -o -user "${SUDO_UID:-0}" \) ! -perm -020 ! -perm -002 -print)" ]
}
th_begin() {
  exec 7< .
  th_seg=
}
th_verify() {
  [ -n "$th_seg" ] || return 0
  th_list=$th_seg th_up=
  set --
  while [ -n "$th_list" ]; do
    th_x=${th_list##*/}
    case $th_list in */*) th_list=${th_list%/*};; *) th_list=;; esac
    set -- "$@" "${th_up:-.}" "${th_up}../$th_x"
    th_up=${th_up}../
  done
  if th_ids=$(stat --printf '%d:%i ' -- "$@") && [ "${th_up%/}" -ef /dev/fd/7 ]; then
    set -- $th_ids
    while [ $# -ge 2 ] && [ "$1" = "$2" ]; do shift 2; done
    [ $# = 0 ] && return
  fi
  printf '%s: changed while it was entered\n' "$th_path" >&2
  return 1
}
th_follow() {
  th_verify || return
  th_private || { th_fail "$1" "a link in a folder that other users may change"; return; }
  th_hops=$((th_hops + 1))
  [ "$th_hops" -le 40 ] || { th_fail "$1" "too many levels of links"; return; }
  th_to=$(readlink -- "./$1") && [ -n "$th_to" ]
}
th_enter() {
  th_rest=$1 th_make=$2 th_path=$1
  case $th_rest in /*) cd -P / || return;; esac
  th_begin
  while [ -n "$th_rest" ]; do
    th_c=${th_rest%%/*}
    case $th_rest in */*) th_rest=${th_rest#*/};; *) th_rest=;; esac
    case $th_c in
      ''|.) continue;;
      ..) th_verify && cd -P .. || return; th_begin; continue;;
    esac
    if [ -L "./$th_c" ]; then
      th_follow "$th_c" || return
      case $th_to in /*) cd -P / || return;; esac
      th_begin
      th_rest=$th_to${th_rest:+/$th_rest}
      continue
    fi
    if [ ! -d "./$th_c" ]; then
      if [ "$th_make" != make ]; then
        if [ -e "./$th_c" ]; then th_fail "$th_c" "Not a directory"; else th_fail "$th_c" "No such file or directory"; fi
        return
      fi
      th_verify || return
      th_err=$(mkdir -- "./$th_c" 2>&1) || [ -d "./$th_c" ] || { printf '%s\n' "$th_err" >&2; return 1; }
    fi
    cd -P -- "./$th_c" || return
    th_seg=${th_seg:+$th_seg/}$th_c
  done
  th_verify
}
th_file() {
  case $1 in */*) th_enter "${1%/*}/" || return;; esac
  th_name=${1##*/}
  while [ -L "./$th_name" ]; do
    th_follow "$th_name" || return
    case $th_to in */*) th_enter "${th_to%/*}/" || return;; esac
    th_name=${th_to##*/}
  done
  case $th_name in ''|.|..) th_fail "$th_name" "not a file"; return;; esac
}
th_same() {
  th_ids=$(stat -L --printf '%d:%i ' /dev/fd/3 && stat --printf '%d:%i ' -- "./$1") && th_a=${th_ids%% *}
  [ "$th_ids" = "$th_a $th_a " ] || th_fail "$1" "changed while it was opened"
}
th_hops=0
