# Shared by the server-side stand-ins (sourced). Their state lives in a folder the test writes, one
# subfolder per login user (the sudo caller when run through sudo), next to the folder they run from:
#   <bin>/../standin-state/<user>/
# Every call appends a record to calls.log there: a line "@@ <program> <user who ran it>", then one
# line "  <argument>" per argument, so a test can tell each argument apart and who ran the program.
standin_user=${SUDO_USER:-$(id -un)}
standin_state="${0%/*}/../standin-state/$standin_user"
standin_log() {
  [ -d "$standin_state" ] || return 0
  {
    printf '@@ %s %s\n' "$1" "$(id -un)"
    shift
    for a in "$@"; do printf '  %s\n' "$a"; done
  } >>"$standin_state/calls.log"
}
