# Shared body of the stand-in AI command-line tools (sourced by ./claude and ./gemini, which set
# `name`). Driven by the test through the environment:
#   FAKE_CLI_DIR      each run records argv, env, cwd, pid and stdin in $FAKE_CLI_DIR/call<N>/
#   FAKE_CLI_SCRIPT   lines replayed on standard output; "#sleep S", "#stderr TEXT", "#exit N",
#                     "#hang" and "#printf FORMAT" (bytes, no line feed added) are directions
#   FAKE_CLI_PLAIN    the script of a plain-text run (no streaming option)
#   FAKE_CLI_VERSION  the "--version" line instead of the usual one; "hang" never answers
#   FAKE_CLI_REFUSE_FORMAT=1  the streaming option is refused the way an old release does
#   FAKE_CLI_NO_STDIN=1       standard input is never read
if [[ "${1-}" == --version ]]; then
  case "${FAKE_CLI_VERSION-}" in
    hang) while :; do sleep 1; done ;;
    '') if [[ $name == claude ]]; then echo "2.0.31 (Claude Code)"; else echo "0.11.3"; fi ;;
    *) printf '%s\n' "$FAKE_CLI_VERSION" ;;
  esac
  exit 0
fi

dir=${FAKE_CLI_DIR:?FAKE_CLI_DIR is not set}
n=0
while ! mkdir "$dir/call$n" 2>/dev/null; do n=$((n + 1)); done
call=$dir/call$n
printf '%s\n' "$@" >"$call/argv"
env >"$call/env"
pwd >"$call/cwd"
echo $$ >"$call/pid"
if [[ -z ${FAKE_CLI_NO_STDIN-} ]]; then cat >"$call/stdin"; fi

streaming=0
for a in "$@"; do [[ $a == stream-json ]] && streaming=1; done
if [[ $streaming == 1 && -n ${FAKE_CLI_REFUSE_FORMAT-} ]]; then
  echo "Unknown arguments: output-format, outputFormat" >&2
  exit 1
fi
script=${FAKE_CLI_SCRIPT-}
[[ $streaming == 0 && -n ${FAKE_CLI_PLAIN-} ]] && script=$FAKE_CLI_PLAIN
[[ -n $script ]] || exit 0
while IFS= read -r line || [[ -n $line ]]; do
  case "$line" in
    '#sleep '*) sleep "${line#\#sleep }" ;;
    '#stderr '*) printf '%s\n' "${line#\#stderr }" >&2 ;;
    '#exit '*) exit "${line#\#exit }" ;;
    '#hang') while :; do sleep 1; done ;;
    '#printf '*) printf "${line#\#printf }" ;;
    *) printf '%s\n' "$line" ;;
  esac
done <"$script"
exit 0
