#!/bin/sh
# The supervisor on a terminal of its own, as util-linux script(1) gives it:
# --foreground --stop-group (and -p, so that a supervisor stays) lets the
# command read the terminal's input, Ctrl-C reaches the command and not the
# supervisor, and the shell that started the supervisor reads the terminal
# again after it.
#
#   terminal_under_script.sh DAEMON
#
# Exit status 0 when all pass, 1 when one fails, 77 when script or timeout
# is missing.
set -u
daemon=$1

failures=0
fail() { echo "FAILED: $1" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $1"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/terminal.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

# on_terminal NAME INPUT-SCRIPT COMMAND: runs COMMAND (a shell command line)
# under script on a terminal of its own, with what INPUT-SCRIPT prints as
# its input; the terminal's output in $work/NAME.out, the status in $status.
on_terminal() {
  (eval "$2") | timeout -k 5 30 script -qec "$3" /dev/null > "$work/$1.out" 2>&1
  status=$?
}

check_terminal() {
  for tool in script timeout; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed" >&2; exit 77; }
  done
  d=$(printf '%s' "$daemon" | sed "s/'/'\\\\''/g")

  # The command reads the line; the shell after the supervisor reads the
  # next one, so the terminal was handed back.
  on_terminal read "printf 'one\ntwo\n'" \
    "'$d' --foreground --stop-group -p '$work/read.pid' -- sh -c 'read x; echo got \$x'; read y; echo after \$y"
  if [ "$status" -ne 0 ]; then
    fail "read: status $status (124: it hung): $(cat "$work/read.out")"
  elif ! grep -q '^got one' "$work/read.out" || ! grep -q '^after two' "$work/read.out"; then
    fail "read: the command or the shell after it did not read its line: $(cat "$work/read.out")"
  else
    pass "read: the command read the terminal, the shell after it too"
  fi

  # Ctrl-C once the command waits (30 s at the most: a command that never
  # starts must not hold the test): the command's trap runs and its status
  # is the supervisor's; a supervisor reached by it would stop with 0.
  ready=$work/interrupt.ready
  on_terminal interrupt \
    "i=0; while [ ! -e '$ready' ] && [ \$i -lt 600 ]; do sleep 0.05; i=\$((i + 1)); done; printf '\\003'" \
    "'$d' --foreground --stop-group -p '$work/interrupt.pid' -- sh -c 'trap \"echo interrupted; exit 5\" INT; touch $ready; read x; echo read \$x'"
  if [ "$status" -ne 5 ] || ! grep -q 'interrupted' "$work/interrupt.out"; then
    fail "interrupt: status $status, wanted 5 from the command's trap: $(cat "$work/interrupt.out")"
  else
    pass "interrupt: Ctrl-C reached the command, status 5"
  fi
}

check_terminal
[ "$failures" -eq 0 ]
