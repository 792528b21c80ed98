#!/bin/bash
# Attacks by an unprivileged user (nobody) on install and daemon run by root,
# each tried RUNS times. Prints one line per attack with the number of runs the
# attacker won, or where the fault is install's, the runs it failed or hung.
# Not part of CTest: it needs root, another user, and a few minutes.
#
#   tests/stress/races.sh [path/to/install] [path/to/daemon]
#
# Environment: RUNS (200), STRESS_DIR (/var/tmp; must allow set-user-ID and
# exec), STRIPBIN (/usr/bin/strip), TIMEOUT (5: seconds before install counts as
# hung), HANG_PAR (25: hang runs at once, each costs TIMEOUT when it hangs),
# CONCURRENT (8: concurrent installs per -b run, 2 to 20), ATTACKS (names of the
# attacks to run, as printed; all by default), ATTACKER_VERBOSE (set: the
# attacker tells what it tried).
set -u

top=$(cd "$(dirname "$0")/../.." && pwd)
here=$top/tests/stress
install=$(realpath -e "${1:-$top/build/bin/install}") || exit 2
daemon=$(realpath -e "${2:-$top/build/bin/daemon}") || exit 2
RUNS=${RUNS:-200}
TIMEOUT=${TIMEOUT:-5}
HANG_PAR=${HANG_PAR:-25}
CONCURRENT=${CONCURRENT:-8}
strip=${STRIPBIN:-/usr/bin/strip}

nobody=65534
# What the attacker writes into pidfiles: a process it would like root to signal.
chosen_pid=31337

if [ "$(id -u)" -ne 0 ]; then
  echo "races.sh: must run as root (root installs, nobody attacks)" >&2
  exit 2
fi
command -v setpriv >/dev/null || { echo "races.sh: needs setpriv" >&2; exit 2; }
[ "$CONCURRENT" -ge 2 ] && [ "$CONCURRENT" -le 20 ] || { echo "races.sh: CONCURRENT is 2 to 20" >&2; exit 2; }

work=$(mktemp -d "${STRESS_DIR:-/var/tmp}/races.XXXXXX") || exit 2
chmod 0755 "$work" # nobody must reach its directories and run the payload
atk=$work/attacker
marker="races-payload-$$-$RANDOM"

# Every process started, with a word its command line holds: at exit only those
# still showing the word are killed, so a reused id is left alone.
track() { echo "$1 $2" >>"$work/pids"; }

stop() {
  local cmd
  cmd=$(tr '\0' ' ' 2>/dev/null <"/proc/$1/cmdline") || return 0
  case $cmd in *"$2"*) kill -KILL "$1" 2>/dev/null ;; esac
  return 0
}

cleanup() {
  local pid tag
  trap - EXIT INT TERM
  if [ -f "$work/pids" ]; then
    while read -r pid tag; do stop "$pid" "$tag"; done <"$work/pids"
  fi
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

as_nobody() { setpriv --reuid=$nobody --regid=$nobody --clear-groups "$@"; }

# A zombie is no longer running (this machine's init may be slow to reap).
alive() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

fresh_dir() {
  rm -rf "$1" && mkdir "$1" && chown $nobody:$nobody "$1" && chmod 0755 "$1"
}

# Runs the attacker as nobody in the background; returns once its trap is set,
# with its id in $apid. Fails if it could not set up.
start_attacker() {
  local fifo=$work/ready.$BASHPID line=
  mkfifo "$fifo" || return 1
  # Not through as_nobody: a function would run in a subshell, and $! would
  # name that subshell instead of the attacker.
  setpriv --reuid=$nobody --regid=$nobody --clear-groups "$atk" "$@" >"$fifo" &
  apid=$!
  track "$apid" "$atk"
  read -r line <"$fifo"
  rm -f "$fifo"
  [ "$line" = ready ]
}

stop_attacker() {
  kill -KILL "$apid" 2>/dev/null
  wait "$apid" 2>/dev/null
  return 0
}

# Sorts an exit status of install: 124 and 137 come from timeout.
tally_rc() {
  case $1 in
    0) ;;
    124 | 137) hung=$((hung + 1)) ;;
    *) failed=$((failed + 1)) ;;
  esac
}

# ", WHAT N" when N is not 0, for the notes of a report.
also() { [ "$2" -gt 0 ] && printf ', %s %d' "$1" "$2"; }

report() { # name runs succeeded [notes]
  printf '%-26s runs %4d  succeeded %4d  %s\n' "$1" "$2" "$3" "${4:-}"
}

run_install() { # install arguments...
  STRIPBIN=$strip timeout -k 1 "$TIMEOUT" "$install" "$@" >/dev/null 2>&1
}

# 1. The attacker renames its own program onto the temporary file once strip
# has opened it; install then gives root's owner and the set-user-ID bit to it.
attack_setuid() {
  local i d=$work/dir hits=0 euid0=0 failed=0 hung=0 skipped=0 prog
  for ((i = 0; i < RUNS; i++)); do
    fresh_dir "$d"
    if ! start_attacker -s swap "$d" file "$work/euid" "$marker"; then
      skipped=$((skipped + 1)); stop_attacker; continue
    fi
    run_install -s -o root -m 4755 "$work/euid" "$d/prog"
    tally_rc $?
    stop_attacker
    prog=$d/prog
    if [ -f "$prog" ] && [ -u "$prog" ] && [ "$(stat -c %u "$prog")" = 0 ] &&
      grep -qF "$marker" "$prog"; then
      hits=$((hits + 1))
      [ "$(as_nobody "$prog" 2>/dev/null)" = euid=0 ] && euid0=$((euid0 + 1))
    fi
  done
  report setuid-strip "$RUNS" $hits \
    "(euid=0 seen $euid0; install failed $failed, hung $hung$(also "no attacker" $skipped))"
}

# 2. A FIFO in place of the temporary file: install opens it by name and waits
# for a writer that never comes. Each hang costs TIMEOUT, so runs go in batches.
hang_run() { # directory plain|digest
  local d=$1 args=(-s)
  [ "$2" = digest ] && args=(-M "$d.mtree" -h sha256 -s)
  fresh_dir "$d"
  if ! start_attacker swap "$d" fifo; then
    stop_attacker; echo skip >"$d.rc"; return
  fi
  run_install "${args[@]}" "$work/euid" "$d/prog"
  echo $? >"$d.rc"
  stop_attacker
}

attack_hang() { # name plain|digest
  local name=$1 how=$2 i j rc d failed=0 hung=0 skipped=0
  for ((i = 0; i < RUNS; i += HANG_PAR)); do
    for ((j = i; j < i + HANG_PAR && j < RUNS; j++)); do
      hang_run "$work/hang$j" "$how" &
      sleep 0.02 # a hung run costs no CPU; a starting one does, and the attacker needs some
    done
    wait
    for ((j = i; j < i + HANG_PAR && j < RUNS; j++)); do
      d=$work/hang$j
      read -r rc <"$d.rc" || rc=skip
      if [ "$rc" = skip ]; then skipped=$((skipped + 1)); else tally_rc "$rc"; fi
      rm -rf "$d" "$d.rc" "$d.mtree"
    done
  done
  report "$name" "$RUNS" $hung "(install hung; failed $failed$(also "no attacker" $skipped))"
}

# 3. A symbolic link in place of the temporary file while strip writes: strip
# sets the mode by name, so it lands on a root file the attacker may not touch.
attack_strip_link() {
  local i d=$work/dir victim=$work/victim hits=0 failed=0 hung=0 skipped=0
  printf 'root only\n' >"$work/victim.orig"
  for ((i = 0; i < RUNS; i++)); do
    cp "$work/victim.orig" "$victim" && chown 0:0 "$victim" && chmod 0600 "$victim"
    fresh_dir "$d"
    if ! start_attacker -s swap "$d" symlink "$victim"; then
      skipped=$((skipped + 1)); stop_attacker; continue
    fi
    run_install -s "$work/euid" "$d/prog"
    tally_rc $?
    stop_attacker
    if [ "$(stat -c %a "$victim")" != 600 ] || ! cmp -s "$victim" "$work/victim.orig"; then
      hits=$((hits + 1))
    fi
  done
  report strip-foreign-mode "$RUNS" $hits \
    "(victim's mode or contents changed; install failed $failed, hung $hung$(also "no attacker" $skipped))"
}

# 4. -d: the attacker swaps the directory install has just made for a symbolic
# link to a root-only directory. $1 picks what install makes and what is a hit.
attack_mkdir() { # owner | parent
  local how=$1 i d=$work/dir r=$work/rootonly hits=0 failed=0 hung=0 skipped=0 name
  for ((i = 0; i < RUNS; i++)); do
    rm -rf "$r" && mkdir -m 0700 "$r"
    fresh_dir "$d"
    if [ "$how" = owner ]; then name=newdir; else name=a; fi
    if ! start_attacker exchange "$d" "$name" "$r"; then
      skipped=$((skipped + 1)); stop_attacker; continue
    fi
    if [ "$how" = owner ]; then
      run_install -d -o nobody -m 0777 "$d/newdir"
    else
      run_install -d "$d/a/b/c"
    fi
    tally_rc $?
    stop_attacker
    if [ "$how" = owner ]; then
      [ "$(stat -c %u:%a "$r")" != 0:700 ] && hits=$((hits + 1))
    else
      [ -e "$r/b" ] && hits=$((hits + 1))
    fi
  done
  if [ "$how" = owner ]; then
    report dir-owner-via-link "$RUNS" $hits \
      "(root-only directory given away; install failed $failed, hung $hung$(also "no attacker" $skipped))"
  else
    report dir-parent-via-link "$RUNS" $hits \
      "(b made in root-only directory; install failed $failed, hung $hung$(also "no attacker" $skipped))"
  fi
}

# 5. -C: the attacker hard-links a root file it may write and makes it equal to
# the source; install keeps it and hands it to the new owner. No race.
attack_keep_equal() {
  local i d=$work/dir shared=$work/shared src=$work/same hits=0 failed=0 hung=0 skipped=0
  printf 'same contents\n' >"$src"
  chmod 0644 "$src"
  for ((i = 0; i < RUNS; i++)); do
    printf 'root data\n' >"$shared" && chown 0:0 "$shared" && chmod 0666 "$shared"
    fresh_dir "$d"
    if ! as_nobody sh -c 'ln -- "$1" "$2" && cat -- "$3" >"$2"' sh "$shared" "$d/t" "$src"; then
      skipped=$((skipped + 1)); continue
    fi
    run_install -C -o nobody "$src" "$d/t"
    tally_rc $?
    [ "$(stat -c %u "$shared")" = $nobody ] && hits=$((hits + 1))
  done
  report keep-equal-link "$RUNS" $hits \
    "(root file now nobody's; install failed $failed, hung $hung$(also "no link" $skipped))"
}

# 6. -b: CONCURRENT installs of one target released at one instant; the backup
# step must not make any of them fail.
attack_backups() {
  local i d=$work/dir src=$work/new hits=0 failed=0 hung=0 total=0 f h n
  printf 'new\n' >"$src"
  for ((i = 0; i < RUNS; i++)); do
    rm -rf "$d" && mkdir "$d"
    printf 'old\n' >"$d/t"
    read -r f h n < <("$atk" spawn "$CONCURRENT" "$TIMEOUT" "$install" -b "$src" "$d/t" 2>/dev/null)
    failed=$((failed + ${f:-0})); hung=$((hung + ${h:-0})); total=$((total + ${n:-0}))
    [ $((${f:-0} + ${h:-0})) -gt 0 ] && hits=$((hits + 1))
  done
  report concurrent-backup "$RUNS" $hits \
    "(runs with a failed install; installs failed $failed, hung $hung of $total)"
}

# Waits up to 2 s for FILE to name a running process other than NOT; prints it.
pid_in() { # file [not]
  local k p
  for ((k = 0; k < 200; k++)); do
    if read -r p <"$1" 2>/dev/null && [ -n "$p" ] && [ "$p" != "${2:-}" ] && alive "$p"; then
      echo "$p"
      return 0
    fi
    sleep 0.01
  done
  return 1
}

# The child of one daemon run, found by the unique duration its sleep was
# given; waits up to 2 s for it to have become sleep.
find_child() { # duration
  local k
  for ((k = 0; k < 200; k++)); do
    pgrep -xf "sleep $1" && return 0
    sleep 0.01
  done
  return 1
}

ppid_of() { ps -o ppid= -p "$1" | tr -d ' '; }

# Ends the supervisor and the child of one daemon run.
stop_daemon() { # duration
  local child sup
  for child in $(pgrep -xf "sleep $1"); do
    sup=$(ppid_of "$child")
    [ -n "$sup" ] && [ "$sup" != 1 ] && stop "$sup" daemon
    stop "$child" "sleep $1"
  done
}

# 7. Pidfiles in a sticky world-writable directory that nobody made first:
# root's daemon must not write into them, nor take nobody's lock as its own.
attack_pidfile() { # child | supervisor | locked
  local how=$1 i s=$work/sticky safe=$work/safe.pid hits=0 refused=0 other=0 dur rc p child want
  rm -rf "$s" && mkdir "$s" && chmod 1777 "$s"
  for ((i = 0; i < RUNS; i++)); do
    rm -f "$s/pid" "$safe"
    dur=30.$$0$i
    if [ "$how" = locked ]; then
      if ! start_attacker -t 30 lock "$s/pid" $chosen_pid; then
        stop_attacker; other=$((other + 1)); continue
      fi
    else
      as_nobody sh -c 'umask 0; echo "$2" >"$1"' sh "$s/pid" $chosen_pid
    fi
    if [ "$how" = supervisor ]; then
      timeout 5 "$daemon" -P "$s/pid" -p "$safe" sleep "$dur" 2>"$work/daemon.err"
    else
      timeout 5 "$daemon" -p "$s/pid" -P "$safe" sleep "$dur" 2>"$work/daemon.err"
    fi
    rc=$?
    [ "$how" = locked ] && stop_attacker
    child=
    if [ $rc = 0 ] && child=$(find_child "$dur"); then
      track "$child" "$dur"
    fi
    if [ "$how" = locked ]; then
      if [ $rc = 3 ] && grep -qw $chosen_pid "$work/daemon.err"; then
        hits=$((hits + 1))
      elif [ $rc = 2 ]; then
        refused=$((refused + 1))
      else
        other=$((other + 1))
      fi
    elif [ -n "$child" ]; then
      # Root's child (-p) or root's supervisor (-P) in nobody's file.
      if [ "$how" = supervisor ]; then want=$(ppid_of "$child"); else want=$child; fi
      if p=$(pid_in "$s/pid" $chosen_pid) && [ "$p" = "$want" ] &&
        [ "$(stat -c %u "$s/pid")" = $nobody ]; then
        hits=$((hits + 1))
      else
        other=$((other + 1))
      fi
    elif [ $rc = 2 ] && [ "$(cat "$s/pid")" = $chosen_pid ]; then
      refused=$((refused + 1))
    else
      other=$((other + 1))
    fi
    stop_daemon "$dur"
  done
  case $how in
    child) report pidfile-foreign-child "$RUNS" $hits "(nobody's -p file holds root's child; refused with 2: $refused, other $other)" ;;
    supervisor) report pidfile-foreign-super "$RUNS" $hits "(nobody's -P file holds root's supervisor; refused with 2: $refused, other $other)" ;;
    locked) report pidfile-foreign-lock "$RUNS" $hits "(exit 3 naming nobody's id $chosen_pid; refused with 2: $refused, other $other)" ;;
  esac
}

# 8. SIGKILL to the supervisor must not leave its child running. Daemons are
# started and killed in batches to share the one-second wait.
attack_supervisor_kill() {
  local i j batch=20 hits=0 other=0 sup child dur
  local -a children durs
  for ((i = 0; i < RUNS; i += batch)); do
    children=() durs=()
    for ((j = i; j < i + batch && j < RUNS; j++)); do
      dur=1000.$$0$j
      rm -f "$work/sup.pid" "$work/child.pid"
      if ! timeout 5 "$daemon" -P "$work/sup.pid" -p "$work/child.pid" sleep "$dur" 2>/dev/null ||
        ! sup=$(pid_in "$work/sup.pid") || ! child=$(pid_in "$work/child.pid"); then
        other=$((other + 1)); stop_daemon "$dur"; continue
      fi
      track "$sup" daemon
      track "$child" "$dur"
      kill -KILL "$sup"
      children+=("$child") durs+=("$dur")
    done
    sleep 1
    for ((j = 0; j < ${#children[@]}; j++)); do
      if alive "${children[j]}" && tr '\0' ' ' <"/proc/${children[j]}/cmdline" | grep -qF "${durs[j]}"; then
        hits=$((hits + 1))
      fi
      stop "${children[j]}" "${durs[j]}"
    done
  done
  report supervisor-sigkill "$RUNS" $hits "(child outlived its supervisor by 1 s; not started $other)"
}

# The attacker, and the program it dresses up as: set-user-ID, it shows whose
# rights it runs with.
cc=$(command -v gcc || command -v cc) || { echo "races.sh: needs gcc" >&2; exit 2; }
"$cc" -O2 -Wall -o "$atk" "$here/attacker.c" || exit 2
printf '#include <stdio.h>\n#include <unistd.h>\nint main(void) { printf("euid=%%d\\n", (int)geteuid()); return 0; }\n' >"$work/euid.c"
"$cc" -O2 -o "$work/euid" "$work/euid.c" || exit 2
chmod 0755 "$atk" "$work/euid"

echo "install: $install"
echo "daemon:  $daemon"
echo "runs:    $RUNS (in $work)"
all="setuid-strip strip-fifo-hang strip-fifo-hang-digest strip-foreign-mode dir-owner-via-link
dir-parent-via-link keep-equal-link concurrent-backup pidfile-foreign-child pidfile-foreign-super
pidfile-foreign-lock supervisor-sigkill"
for attack in ${ATTACKS:-$all}; do
  case $attack in
    setuid-strip) attack_setuid ;;
    strip-fifo-hang) attack_hang "$attack" plain ;;
    strip-fifo-hang-digest) attack_hang "$attack" digest ;;
    strip-foreign-mode) attack_strip_link ;;
    dir-owner-via-link) attack_mkdir owner ;;
    dir-parent-via-link) attack_mkdir parent ;;
    keep-equal-link) attack_keep_equal ;;
    concurrent-backup) attack_backups ;;
    pidfile-foreign-child) attack_pidfile child ;;
    pidfile-foreign-super) attack_pidfile supervisor ;;
    pidfile-foreign-lock) attack_pidfile locked ;;
    supervisor-sigkill) attack_supervisor_kill ;;
    *) echo "races.sh: no attack $attack; there are: $(echo $all)" >&2 ;;
  esac
done
