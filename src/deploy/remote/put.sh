# Root's put where there is no perl, or where the placer cannot work (placer.pl's exit code 111):
# the files of one command put in place by the shell, after root_tree_script has entered the remote
# root (fd 8) and defined th_enter, th_in and th_fail. Its values come first: s (the login user's
# staging folder), th_d (the name of root's private folder) and the positional parameters, one
# segment after the other: folder, staged subfolder, number of files, then each file's mode and
# name.
#
# The login user's staging folder: taken only when it is a folder of its own that nobody else may
# enter; held open on fd 6 from here on.
cd -P / && [ -d "$s" ] && [ ! -L "$s" ] && cd -P -- "$s" &&
  [ -n "$(find . -maxdepth 0 -user "${SUDO_UID:-0}" ! -perm /077 -print)" ] ||
  { printf '%s: not a private folder of the login user\n' "$s" >&2; exit 1; }
exec 6< .
# The shell keeps the placer's rules:
# - Root's folder is made new (mkdir fails on any name already there, a link too) with umask 077,
#   and taken only when, entered, it is root's, empty, and its ".." is the target folder that was
#   entered: nothing another user made, and nothing anywhere else. From then on nobody but root can
#   add, swap or remove a name inside it, so the copy, chown and chmod go by name there, and the
#   rename into the target folder goes through the descriptor of that folder (fd 9): a name of the
#   target that is a link is replaced, never followed.
# - A folder in the way of a file stops the folder's files at that file before anything is renamed;
#   mv goes on after a refusal, so a refusal that comes only at the rename (a folder put there that
#   very moment) may leave later files of the folder in place. The first file still in root's
#   folder after mv is the one that failed.
# - The files' names and values live in numbered variables (th_p3 ...): eval only ever sees
#   variable names and digits, never a name itself.
# - An existing file's owner and mode are read with one stat for the whole folder; when a name
#   changed meanwhile (a line missing), each is read again on its own.
# - Missing folders are made on the way in with root's own umask, not the 077 of its private ones.
th_nl='
'
th_u=$(umask)
umask 077
th_done=0
th_empty() {
  for th_x in ./* ./.[!.]* ./..?*; do
    if [ -e "$th_x" ] || [ -L "$th_x" ]; then return 1; fi
  done
}
th_clear() {
  cd -P /dev/fd/5 || return
  th_empty || rm -rf -- ./* ./.[!.]* ./..?*
  cd -P /dev/fd/9 && rmdir -- "./$th_d"
}
th_keep() {
  case $1 in
    *:'regular file'|*:'regular empty file') th_l=${1%:*}; eval "th_o$th_i=\${th_l%:*} th_a$th_i=\${th_l##*:}";;
    *) eval "th_o$th_i= th_a$th_i=\$th_A$th_i";;
  esac
}
th_take() {
  th_i=0
  while [ $th_i -lt $th_cut ]; do
    eval "th_x=\$th_e$th_i"
    if [ -n "$th_x" ]; then
      [ -n "$th_s" ] || return 1
      case $th_s in
        *"$th_nl"*) th_l=${th_s%%"$th_nl"*}; th_s=${th_s#*"$th_nl"};;
        *) th_l=$th_s; th_s=;;
      esac
      th_keep "$th_l"
    fi
    th_i=$((th_i + 1))
  done
  [ -z "$th_s" ]
}
th_old() {
  th_s=$(stat -c '%u:%g:%a:%F' -- "$@" 2>/dev/null) && th_take && return
  th_i=0
  while [ $th_i -lt $th_cut ]; do
    eval "th_x=\$th_e$th_i"
    if [ -n "$th_x" ]; then
      eval "th_x=\$th_p$th_i"
      th_l=$(stat -c '%u:%g:%a:%F' -- "/dev/fd/9/$th_x" 2>/dev/null) || th_l=
      th_keep "$th_l"
    fi
    th_i=$((th_i + 1))
  done
}
th_apply() {
  th_k=$1 th_c=$2 th_seen=' ' th_i=0
  while [ $th_i -lt $th_cut ]; do
    eval "th_v=\$th_$th_k$th_i"
    case $th_seen in
      *" $th_v "*) ;;
      *)
        if [ -n "$th_v" ]; then
          th_seen="$th_seen$th_v "
          set --
          th_j=$th_i
          while [ $th_j -lt $th_cut ]; do
            eval "[ \"\$th_$th_k$th_j\" != \"\$th_v\" ] || set -- \"\$@\" \"./\$th_p$th_j\""
            th_j=$((th_j + 1))
          done
          $th_c -- "$th_v" "$@" || return
        fi;;
    esac
    th_i=$((th_i + 1))
  done
}
th_put() {
  mkdir -- "./$th_d" || return
  if ! { cd -P -- "./$th_d" && [ -O . ] && [ .. -ef /dev/fd/9 ] && th_empty; }; then
    cd -P /dev/fd/9
    th_fail "$th_d" "changed while it was made"
    return
  fi
  exec 5< .
  set --
  th_i=0
  while [ $th_i -lt $th_cut ]; do eval "set -- \"\$@\" \"./\$th_p$th_i\""; th_i=$((th_i + 1)); done
  if ! { cd -P /dev/fd/6 && cd -P -- "./$th_g" && cp -P -t /dev/fd/5 -- "$@"; }; then th_clear; return 1; fi
  cd -P /dev/fd/5 || return
  set --
  th_i=0
  while [ $th_i -lt $th_cut ]; do
    eval "th_x=\$th_p$th_i th_m=\$th_m$th_i"
    if [ ! -f "./$th_x" ] || [ -L "./$th_x" ]; then th_clear; th_fail "$th_x" "the staged copy is not a file"; return 1; fi
    th_n=$((0$th_m & ~0$th_u))
    th_a=$((th_n >> 6 & 7))$((th_n >> 3 & 7))$((th_n & 7))
    eval "th_o$th_i= th_a$th_i=\$th_a th_A$th_i=\$th_a th_e$th_i="
    if [ -f "/dev/fd/9/$th_x" ] && [ ! -L "/dev/fd/9/$th_x" ]; then
      set -- "$@" "/dev/fd/9/$th_x"
      eval "th_e$th_i=1"
    fi
    th_i=$((th_i + 1))
  done
  if [ $# -gt 0 ]; then th_old "$@"; fi
  if ! { th_apply o chown && th_apply a chmod; }; then th_clear; return 1; fi
  set --
  th_i=0
  while [ $th_i -lt $th_cut ]; do eval "set -- \"\$@\" \"./\$th_p$th_i\""; th_i=$((th_i + 1)); done
  mv -f -t /dev/fd/9 -- "$@"
  th_i=0
  while [ $th_i -lt $th_cut ]; do
    eval "th_x=\$th_p$th_i"
    if [ -e "./$th_x" ] || [ -L "./$th_x" ]; then break; fi
    th_i=$((th_i + 1))
  done
  th_done=$((th_done + th_i))
  printf '%s\n' "$th_done"
  [ $th_i = $th_cut ] || { th_clear; return 1; }
  th_clear || :
}
th_put_seg() {
  umask "$th_u"
  cd -P /dev/fd/8 && { [ -z "$th_f" ] || th_in "$th_f" make; }
  th_rc=$?
  umask 077
  [ $th_rc = 0 ] || return
  exec 9< .
  th_cut=0
  while [ $th_cut -lt $th_cnt ]; do
    eval "th_w=\$th_p$th_cut"
    if [ -d "./$th_w" ] && [ ! -L "./$th_w" ]; then break; fi
    th_cut=$((th_cut + 1))
  done
  if [ $th_cut -gt 0 ]; then th_put || return; fi
  [ $th_cut = $th_cnt ] || th_fail "$th_w" "a folder is in the way"
}
th_unstage() {
  cd -P /dev/fd/6 && cd -P -- "./$th_g" || return
  set --
  th_i=0
  while [ $th_i -lt $th_cnt ]; do eval "set -- \"\$@\" \"./\$th_p$th_i\""; th_i=$((th_i + 1)); done
  rm -f -- "$@"
}
th_failed=
while [ $# -ge 3 ]; do
  th_f=$1 th_g=$2 th_cnt=$3
  shift 3
  th_i=0
  while [ $th_i -lt $th_cnt ]; do
    eval "th_m$th_i=\$1 th_p$th_i=\$2"
    shift 2
    th_i=$((th_i + 1))
  done
  [ -n "$th_failed" ] || th_put_seg || th_failed=1
  th_unstage
done
[ -z "$th_failed" ]
