#!/bin/sh
# Whole-process measurements of the daemon supervisor:
#
#   relay     200 MB of 80-byte lines from a child through `daemon -o FILE`,
#             against `cat | cat > FILE` relaying the same stream through a
#             pipe into a file (the limit for a pipe-to-file relay): MB/s and
#             lines/s of both and the ratio of the medians
#   s6        the same against `s6-log` into a directory (one file: its size
#             limit set above the stream's)
#   rotation  the same with `--output-max-size=1M --output-keep=3`, against
#             `s6-log n3 s1048576`
#   stamps    the same through `daemon --timestamps -o FILE`, against
#             `s6-log t` stamping each line (one file)
#
#   syslog    200,000 lines of 70 bytes through `daemon --foreground -S`
#             to a receiver that keeps up (log_receiver.c, built here with
#             cc), against `cat FILE | logger -u SOCKET` to the same
#             receiver: every line must arrive, in order, on both sides.
#             The daemon's log socket is the receiver's through the
#             log_socket shim of the test build (build/tests).
#
#   Each comparison runs PAIRS pairs (default 7), the daemon and its peer
#   one after the other, after two warm-up pairs, and takes the ratio of
#   the medians.
#   idle      a supervisor with a sleeping child, and one whose child has
#             ended leaving a process that holds the output pipe, each
#             watched for 10 s: time on the CPU and wake-ups (all must be 0:
#             it blocks), and its resident memory against a plain `sleep`
#   restarts  100 restarts with the smallest delay (-R 1), each child leaving
#             a process that holds its old pipe for 2 s: the supervisor's
#             descriptors and memory after two calm restarts, at the most
#             while the left-overs come and go, and once they have ended
#             (the last must be the first: nothing grows)
#
# usage: daemon_bench.sh [path/to/daemon] [case ...]
#   Build a release tree first (cmake -DCMAKE_BUILD_TYPE=Release).  The
#   work directory is made under $BENCH_DIR, default /var/tmp; the stream
#   cases need 900 MB free there.  `s6`, `rotation` and `stamps` need s6-log
#   (Debian package s6).  Every process started is ended by the pid it was
#   given.
set -eu

here=$(cd "$(dirname "$0")/../.." && pwd)
daemon=${1:-${DAEMON:-$here/build/bin/daemon}}
[ $# -gt 0 ] && shift
cases=${*:-relay s6 rotation stamps syslog idle restarts}
case $daemon in /*) ;; *) daemon=$(pwd)/$daemon ;; esac
[ -x "$daemon" ] || { echo "no daemon binary at $daemon" >&2; exit 1; }

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/daemon-bench.XXXXXX")
pids=""
cleanup() {
  for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
cd "$work"

# Waits until FILE holds a process id and prints it.
pid_from() {
  while :; do
    pid=$(cat "$1" 2>/dev/null || true)
    [ -n "$pid" ] && { echo "$pid"; return; }
    sleep 0.01
  done
}

# Waits until FILE is gone (the supervisor removes its pidfile last).
wait_gone() {
  while [ -e "$1" ]; do sleep 0.002; done
}

field() { awk -v name="$2:" '$1 == name { print $2 }' "/proc/$1/status"; }
run_ns() { cut -d' ' -f1 "/proc/$1/schedstat"; }
fd_count() { ls "/proc/$1/fd" | wc -l; }

lines=2500000
make_input() {
  [ -e input ] && return
  line=$(printf '%079d' 0 | tr 0 r)
  yes "$line" | head -n "$lines" > input
}

# A script that runs the daemon with OPTIONS on the input and returns once
# the supervisor has ended: its pidfile lock goes with it (no polling).
through_daemon() {
  cat > "through_daemon_$1.sh" <<SCRIPT
"$daemon" $2 -P "$work/s.pid" -o "$work/out" cat "$work/input"
{ flock 3; } 3< "$work/s.pid" 2>/dev/null || true
SCRIPT
  echo "sh '$work/through_daemon_$1.sh'"
}

# Wall-clock seconds of one run of the shell command $2, after removing the
# outputs of the last run of that side ($1: daemon or peer).
seconds_of() {
  case $1 in
    daemon) rm -rf "$work/out" "$work/out".* ;;
    *) rm -rf "$work/peer" ;;
  esac
  start=$(date +%s%N)
  sh -c "$2"
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000 ))" | awk '{ printf "%.6f\n", $1 / 1e6 }'
}

# compare CASE NAME COMMAND PEER PEER_COMMAND [CHECK]: PAIRS pairs, each the
# daemon's run and the peer's one after the other (so that both see the
# same load), after two warm-up pairs; the medians as MB/s and lines/s and
# the ratio of the medians.  CHECK, a shell function, runs after the last
# pair, while the outputs are still there.
pairs=${PAIRS:-7}
compare() {
  : > "$1.times"
  for round in $(seq -1 "$pairs"); do
    a=$(seconds_of daemon "$3")
    b=$(seconds_of peer "$5")
    [ "$round" -ge 1 ] && echo "$a $b" >> "$1.times"
  done
  [ $# -ge 6 ] && "$6"
  bytes=$(stat -c %s "${compare_input:-input}")
  sort -n -k1,1 "$1.times" | awk '{ print $1 }' > "$1.a"
  sort -n -k2,2 "$1.times" | awk '{ print $2 }' > "$1.b"
  paste "$1.a" "$1.b" | awk -v case="$1" -v bytes="$bytes" -v lines="$lines" -v a="$2" -v b="$4" \
      -v n="$pairs" '
    { ta[NR] = $1; tb[NR] = $2 }
    END {
      m = int((n + 1) / 2)
      printf "%s %-8s median %8.3f s  %8.1f MB/s  %10.0f lines/s\n", case, a, ta[m],
             bytes / 1e6 / ta[m], lines / ta[m]
      printf "%s %-8s median %8.3f s  %8.1f MB/s  %10.0f lines/s\n", case, b, tb[m],
             bytes / 1e6 / tb[m], lines / tb[m]
      printf "%s %s/%s ratio of the medians (throughput): %.2f\n", case, a, b, tb[m] / ta[m]
    }'
}

relay_check() {
  cmp -s input out || { echo "relay: the output file differs from the input" >&2; exit 1; }
  cmp -s input peer || { echo "relay: cat's copy differs from the input" >&2; exit 1; }
}

relay() {
  make_input
  compare relay daemon "$(through_daemon plain "")" cat "cat '$work/input' | cat > '$work/peer'" \
    relay_check
}

s6_check() {
  cmp -s input out || { echo "s6: the output file differs from the input" >&2; exit 1; }
  cmp -s input peer/current || { echo "s6: s6-log's file differs from the input" >&2; exit 1; }
}

# The relay against s6-log into one file (its size limit above the stream's).
s6() {
  need_s6
  make_input
  compare s6 daemon "$(through_daemon plain "")" s6-log \
    "cat '$work/input' | s6-log s1000000000 '$work/peer'" s6_check
}

# Files of the rotation, oldest first, joined: the tail of the input.
rotation_check() {
  cat out.3 out.2 out.1 out > joined.out
  cat $(ls peer/@* 2>/dev/null | sort) peer/current > joined.peer
  for joined in joined.out joined.peer; do
    tail -c "$(stat -c %s "$joined")" input | cmp -s - "$joined" ||
      { echo "rotation: $joined is not the tail of the input" >&2; exit 1; }
  done
}

# Rotation at 1 MiB keeping 3 old files, against s6-log's n3 s1048576.
rotation() {
  need_s6
  make_input
  compare rotation daemon "$(through_daemon rotated "--output-max-size=1M --output-keep=3")" \
    s6-log "cat '$work/input' | s6-log n3 s1048576 '$work/peer'" rotation_check
}

stamps_check() {
  # Each line with its stamp and a space before it, nothing else.
  for file in out peer/current; do
    cut -d' ' -f2- "$file" | cmp -s - input ||
      { echo "stamps: $file holds other lines than the input" >&2; exit 1; }
  done
}

stamps() {
  need_s6
  make_input
  compare stamps daemon "$(through_daemon stamped --timestamps)" s6-log \
    "cat '$work/input' | s6-log t s1000000000 '$work/peer'" stamps_check
}

syslog_lines=200000
syslog_check() {
  for side in daemon peer; do
    [ "$(cat "received.$side")" = "$syslog_lines of $syslog_lines, 0 out of order" ] ||
      { echo "syslog: $side: $(cat "received.$side")" >&2; exit 1; }
  done
}

# A run that starts the receiver, waits for its socket, sends and returns
# once every line was received: $1 names the side, $2 is the sender.
through_receiver() {
  cat > "through_receiver_$1.sh" <<SCRIPT
rm -f "$work/log.sock"
"$work/log_receiver" "$work/log.sock" $syslog_lines "$work/received.$1" &
receiver=\$!
while [ ! -S "$work/log.sock" ]; do kill -0 \$receiver 2>/dev/null || exit 1; sleep 0.001; done
$2
wait \$receiver
SCRIPT
  echo "sh '$work/through_receiver_$1.sh'"
}

syslog() {
  command -v logger >/dev/null || { echo "logger is not installed (util-linux)" >&2; exit 1; }
  shim=$(dirname "$daemon")/../tests/liblog_socket.so
  [ -e "$shim" ] || { echo "no log_socket shim at $shim: build the tests" >&2; exit 1; }
  cc -O2 -o "$work/log_receiver" "$here/bench/daemon/log_receiver.c"
  [ -e syslog_input ] || seq -f %069g 1 "$syslog_lines" > syslog_input
  sent_by_daemon="LD_PRELOAD='$shim' LOG_SOCKET_PATH='$work/log.sock' '$daemon' --foreground -S \
-P '$work/s.pid' cat '$work/syslog_input'"
  sent_by_logger="cat '$work/syslog_input' | logger -u '$work/log.sock'"
  saved_lines=$lines
  lines=$syslog_lines compare_input=syslog_input
  compare syslog daemon "$(through_receiver daemon "$sent_by_daemon")" logger \
    "$(through_receiver peer "$sent_by_logger")" syslog_check
  lines=$saved_lines compare_input=input
}

need_s6() {
  command -v s6-log >/dev/null || { echo "s6-log is not installed (package s6)" >&2; exit 1; }
}

# idle_watch WHAT SUPERVISOR: 10 s of CPU time and wake-ups of SUPERVISOR.
idle_watch() {
  sleep 1
  ns0=$(run_ns "$2")
  wake0=$(field "$2" voluntary_ctxt_switches)
  sleep 10
  ns1=$(run_ns "$2")
  wake1=$(field "$2" voluntary_ctxt_switches)
  echo "idle $1 over 10 s: $((ns1 - ns0)) ns on the CPU, $((wake1 - wake0)) wake-ups"
}

idle() {
  "$daemon" -P "$work/s.pid" -p "$work/c.pid" sleep 1000
  supervisor=$(pid_from s.pid)
  child=$(pid_from c.pid)
  pids="$pids $supervisor $child"
  sleep 1000 &
  plain=$!
  pids="$pids $plain"
  idle_watch "supervisor, sleeping child" "$supervisor"
  rss=$(field "$supervisor" VmRSS)
  rss_plain=$(field "$plain" VmRSS)
  awk -v a="$rss" -v b="$rss_plain" \
    'BEGIN { printf "idle RSS: supervisor %d kB, plain sleep %d kB, ratio %.2f\n", a, b, a / b }'
  kill -TERM "$supervisor"
  kill -KILL "$plain"
  wait_gone s.pid

  # The child ends at once; the process it leaves keeps the pipe open.
  "$daemon" -P "$work/s.pid" -p "$work/c.pid" -o "$work/out" sh -c \
    'sleep 1000 & echo $! > '"'$work/left.pid'"'; echo started'
  supervisor=$(pid_from s.pid)
  left=$(pid_from left.pid)
  pids="$pids $supervisor $left"
  idle_watch "supervisor, left-over holding the pipe" "$supervisor"
  # SIGTERM must be served while the left-over still holds the pipe.
  kill -TERM "$supervisor"
  waited=0
  while [ -e s.pid ] && [ "$waited" -lt 200 ]; do
    sleep 0.01
    waited=$((waited + 1))
  done
  if [ -e s.pid ]; then
    echo "idle: SIGTERM, the left-over holding the pipe: not served within 2 s"
  else
    echo "idle: SIGTERM, the left-over holding the pipe: ended within $((waited * 10 + 10)) ms"
  fi
  kill -KILL "$left"
  wait_gone s.pid
}

# Descriptors, RSS and VmSize of the supervisor, in one line.
restart_sample() {
  echo "$(fd_count "$supervisor") $(field "$supervisor" VmRSS) $(field "$supervisor" VmSize)"
}

# Waits for the Nth start since the last call: the title names each child.
await_starts() {
  n=0
  while [ "$n" -lt "$1" ]; do
    title=$(tr '\0' ' ' < "/proc/$supervisor/cmdline")
    if [ "$title" != "$last" ]; then
      last=$title
      n=$((n + 1))
    fi
    sleep 0.05
  done
}

restarts() {
  # While `calm` exists the children leave nothing behind.
  : > calm
  "$daemon" -R 1 -P "$work/s.pid" -p "$work/c.pid" -o "$work/out" sh -c \
    '[ -e '"'$work/calm'"' ] || sleep 2 & echo started'
  supervisor=$(pid_from s.pid)
  pids="$pids $supervisor"
  last=""
  await_starts 3
  # Half a delay after a start the child is gone and the supervisor sleeps:
  # the same point of every cycle.
  sleep 0.5
  read -r fds_calm rss_calm size_calm <<SAMPLE
$(restart_sample)
SAMPLE
  rm calm
  fds_most=0
  rss_most=0
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    await_starts 10
    sleep 0.5
    fds=$(fd_count "$supervisor")
    rss=$(field "$supervisor" VmRSS)
    [ "$fds" -gt "$fds_most" ] && fds_most=$fds
    [ "$rss" -gt "$rss_most" ] && rss_most=$rss
  done
  : > calm
  await_starts 4  # three seconds and more: every left-over has ended
  sleep 0.5
  read -r fds_after rss_after size_after <<SAMPLE
$(restart_sample)
SAMPLE
  echo "restarts: two calm restarts            ${fds_calm} fds, RSS ${rss_calm} kB, VmSize ${size_calm} kB"
  echo "restarts: 100 with left-overs, at most ${fds_most} fds, RSS ${rss_most} kB"
  echo "restarts: once the left-overs ended    ${fds_after} fds, RSS ${rss_after} kB, VmSize ${size_after} kB"
  awk -v f1="$fds_calm" -v f2="$fds_after" -v r1="$rss_calm" -v r2="$rss_after" \
    -v s1="$size_calm" -v s2="$size_after" \
    'BEGIN { printf "restarts after/calm: fds %.2f, RSS %.2f, VmSize %.2f\n",
             f2 / f1, r2 / r1, s2 / s1 }'
  kill -TERM "$supervisor"
  wait_gone s.pid
}

for case in $cases; do
  case $case in
    relay | s6 | rotation | stamps | syslog | idle | restarts) "$case" ;;
    *) echo "unknown case: $case" >&2; exit 1 ;;
  esac
done
