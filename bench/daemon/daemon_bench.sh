#!/bin/sh
# Whole-process measurements of the daemon supervisor:
#
#   relay     200 MB of 80-byte lines from a child through `daemon -o FILE`,
#             against `cat` relaying the same stream from a pipe into a file
#             (the limit for a pipe-to-file relay): MB/s and lines/s of both
#             and their ratio                                  hyperfine
#   idle      a supervisor with a sleeping child, watched for 10 s: time on
#             the CPU and wake-ups (both must be 0: it blocks), and its
#             resident memory against a plain `sleep`
#   restarts  20 restarts of `true` with the smallest delay (-R 1): the
#             supervisor's descriptors and memory after the first restart
#             and after the last (must not grow)
#
# usage: daemon_bench.sh [path/to/daemon] [case ...]
#   Build a release tree first (cmake -DCMAKE_BUILD_TYPE=Release).  The
#   work directory is made under $BENCH_DIR, default /var/tmp; the relay
#   case needs 600 MB free there.  Every process started is ended by the
#   pid it was given.
set -eu

here=$(cd "$(dirname "$0")/../.." && pwd)
daemon=${1:-${DAEMON:-$here/build/bin/daemon}}
[ $# -gt 0 ] && shift
cases=${*:-relay idle restarts}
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

relay() {
  command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }
  lines=2500000
  line=$(printf '%079d' 0 | tr 0 r)
  yes "$line" | head -n "$lines" > input
  bytes=$(stat -c %s input)
  cat > through_daemon.sh <<SCRIPT
"$daemon" -P "$work/s.pid" -o "$work/out" cat "$work/input"
while [ -e "$work/s.pid" ]; do sleep 0.002; done
SCRIPT
  hyperfine --style basic --warmup 1 --runs 5 --export-csv relay.csv \
    --prepare "rm -f '$work/out'" --prepare "rm -f '$work/out.cat'" \
    -n daemon "sh '$work/through_daemon.sh'" \
    -n cat "cat '$work/input' | cat > '$work/out.cat'" > relay.log
  cmp -s input out || { echo "relay: the output file differs from the input" >&2; exit 1; }
  cmp -s input out.cat || { echo "relay: cat's copy differs from the input" >&2; exit 1; }
  awk -F, -v bytes="$bytes" -v lines="$lines" '
    NR > 1 { mean[$1] = $2 }
    END {
      for (name in mean)
        printf "relay %-6s %8.3f s  %8.1f MB/s  %10.0f lines/s\n", name, mean[name],
               bytes / 1e6 / mean[name], lines / mean[name]
      printf "relay daemon/cat throughput ratio: %.2f\n", mean["cat"] / mean["daemon"]
    }' relay.csv
}

idle() {
  "$daemon" -P "$work/s.pid" -p "$work/c.pid" sleep 1000
  supervisor=$(pid_from s.pid)
  child=$(pid_from c.pid)
  pids="$pids $supervisor $child"
  sleep 1000 &
  plain=$!
  pids="$pids $plain"
  sleep 1
  ns0=$(run_ns "$supervisor")
  wake0=$(field "$supervisor" voluntary_ctxt_switches)
  sleep 10
  ns1=$(run_ns "$supervisor")
  wake1=$(field "$supervisor" voluntary_ctxt_switches)
  rss=$(field "$supervisor" VmRSS)
  rss_plain=$(field "$plain" VmRSS)
  echo "idle supervisor over 10 s: $((ns1 - ns0)) ns on the CPU, $((wake1 - wake0)) wake-ups"
  awk -v a="$rss" -v b="$rss_plain" \
    'BEGIN { printf "idle RSS: supervisor %d kB, plain sleep %d kB, ratio %.2f\n", a, b, a / b }'
  kill -TERM "$supervisor"
  kill -KILL "$plain"
  wait_gone s.pid
}

restarts() {
  "$daemon" -R 1 -P "$work/s.pid" -p "$work/c.pid" true
  supervisor=$(pid_from s.pid)
  pids="$pids $supervisor"
  starts=0
  last=""
  while [ "$starts" -le 21 ]; do
    title=$(tr '\0' ' ' < "/proc/$supervisor/cmdline")
    if [ "$title" != "$last" ]; then
      last=$title
      starts=$((starts + 1))
      # Half a delay later the child is gone and the supervisor sleeps:
      # the same point of every cycle.
      if [ "$starts" -eq 2 ] || [ "$starts" -eq 21 ]; then
        sleep 0.5
        eval "fds_$starts=\$(fd_count $supervisor)"
        eval "rss_$starts=\$(field $supervisor VmRSS)"
        eval "size_$starts=\$(field $supervisor VmSize)"
      fi
      [ "$starts" -eq 21 ] && break
    fi
    sleep 0.05
  done
  echo "restarts: after the first restart ${fds_2} fds, RSS ${rss_2} kB, VmSize ${size_2} kB"
  echo "restarts: after restart 20      ${fds_21} fds, RSS ${rss_21} kB, VmSize ${size_21} kB"
  awk -v f1="$fds_2" -v f2="$fds_21" -v r1="$rss_2" -v r2="$rss_21" -v s1="$size_2" \
    -v s2="$size_21" 'BEGIN { printf "restarts last/first: fds %.2f, RSS %.2f, VmSize %.2f\n",
                              f2 / f1, r2 / r1, s2 / s1 }'
  kill -TERM "$supervisor"
  wait_gone s.pid
}

for case in $cases; do
  case $case in
    relay | idle | restarts) "$case" ;;
    *) echo "unknown case: $case" >&2; exit 1 ;;
  esac
done
