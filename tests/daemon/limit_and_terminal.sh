#!/bin/sh
# The supervisor as a whole program where a test process cannot easily put
# it: under a process limit that makes its fork fail, and on a terminal of
# its own (util-linux script(1)).
#
#   limit_and_terminal.sh DAEMON fork-limit|terminal
#
# fork-limit: as a user of its own (RLIMIT_NPROC does not bind root), with
# room for the supervisor (and the starting process when detached) but not
# for the command, in the foreground and detached, with -r and without: a
# failed start, status 1, the fork's error told.
# terminal: --foreground --stop-group (and -p, so that a supervisor stays)
# on script's terminal: the command reads
# the terminal's input, Ctrl-C reaches the command and not the supervisor,
# and the shell that started the supervisor reads the terminal again after.
#
# Exit status 0 when all pass, 1 when one fails, 77 when this machine cannot
# run them (not root for the first, script or setpriv missing).
set -u
daemon=$1
case_name=$2

failures=0
fail() { echo "FAILED: $1" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $1"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/limit-terminal.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
# A copy another user can run, whatever the build tree's modes.
cp "$daemon" "$work/sys-daemon" || exit 1
daemon=$work/sys-daemon

# The leak checker's end-of-process scan needs a thread of its own, which the
# process limit refuses.
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
export ASAN_OPTIONS

# fork_limit NAME NPROC OPTIONS...: the start fails with status 1 and the
# fork's error, and no process of the user is left.
fork_limit() {
  name=$1 nproc=$2
  shift 2
  dir=$work/$name
  mkdir "$dir" && chown "$uid:$uid" "$dir"
  timeout -k 5 30 prlimit --nproc="$nproc" \
    setpriv --reuid="$uid" --regid="$uid" --clear-groups \
    "$daemon" "$@" -o "$dir/out.log" -- /bin/true > "$dir/stdout" 2> "$dir/stderr"
  status=$?
  message=$(cat "$dir/stderr" "$dir/out.log" 2>/dev/null)
  if [ "$status" -ne 1 ]; then
    fail "$name: status $status, wanted 1 (a failed start): $message"
  elif ! printf '%s\n' "$message" | grep -q 'fork: Resource temporarily unavailable'; then
    fail "$name: the fork's error is not told: $message"
  else
    pass "$name: status 1, $(printf '%s\n' "$message" | head -n 1)"
  fi
  # What the starting process left is reaped by whoever adopted it.
  sleep 0.2
  left=$(ps -u "$uid" -o pid=,stat=,args= | awk '$2 !~ /^Z/')
  [ -z "$left" ] || { fail "$name: left running: $left"; pkill -KILL -U "$uid"; }
}

check_fork_limit() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root to run as a user of its own" >&2
    exit 77
  fi
  for tool in setpriv prlimit timeout pgrep; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed" >&2; exit 77; }
  done
  # A user id no process has, so that the limit counts the supervisor alone.
  uid=64123
  if pgrep -U "$uid" >/dev/null; then
    echo "skipped: user id $uid has processes" >&2
    exit 77
  fi
  # The foreground supervisor is the one process; detached, the starting
  # process waits for the supervisor to report.
  fork_limit foreground 1 --foreground
  fork_limit foreground-restart 1 --foreground -r
  fork_limit detached 2
  fork_limit detached-restart 2 -r
}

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

  # Ctrl-C once the command waits: the command's trap runs and its status
  # is the supervisor's; a supervisor reached by it would stop with 0.
  ready=$work/interrupt.ready
  on_terminal interrupt \
    "while [ ! -e '$ready' ]; do sleep 0.05; done; printf '\\003'" \
    "'$d' --foreground --stop-group -p '$work/interrupt.pid' -- sh -c 'trap \"echo interrupted; exit 5\" INT; touch $ready; read x; echo read \$x'"
  if [ "$status" -ne 5 ] || ! grep -q 'interrupted' "$work/interrupt.out"; then
    fail "interrupt: status $status, wanted 5 from the command's trap: $(cat "$work/interrupt.out")"
  else
    pass "interrupt: Ctrl-C reached the command, status 5"
  fi
}

case $case_name in
  fork-limit) check_fork_limit ;;
  terminal) check_terminal ;;
  *) echo "usage: limit_and_terminal.sh DAEMON fork-limit|terminal" >&2; exit 2 ;;
esac
[ "$failures" -eq 0 ]
