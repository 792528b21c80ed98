#!/bin/sh
# Runs the README's examples of "Under a service manager" as they are written
# with the real managers: runit's runsv and sv, s6-supervise and s6-svc,
# supervisord and supervisorctl, and a PID namespace of its own.  For each:
# the manager starts the service, its stop ends the whole service (the
# supervisor, the command and the job the command left in the background),
# a start by the manager runs it again, and nothing is left at the end.
#
# Everything runs in a private mount and PID namespace: /usr/local, /run and
# /var/log are empty file systems there, the service files live in a fresh
# directory, and whatever is left running ends with the namespace.
#
#   service_managers.sh BINDIR README
#
# Exit status 0 when all that could run passed, 1 when one failed, 77 when
# none could run (not root, unshare missing, no manager installed).
set -u

bindir=$1
readme=$2

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root for private namespaces" >&2
  exit 77
fi
for tool in unshare pgrep; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed" >&2; exit 77; }
done
if [ -z "${SERVICE_MANAGERS_IN_NAMESPACE:-}" ]; then
  SERVICE_MANAGERS_IN_NAMESPACE=1 exec unshare --mount --propagation private --pid --fork \
    --mount-proc "$0" "$bindir" "$readme"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/managers.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
for where in /usr/local /run /var/log; do
  mount -t tmpfs -o mode=0755 managers "$where" || exit 1
done
mkdir -p /usr/local/sbin /usr/local/bin
cp "$bindir/daemon" /usr/local/sbin/sys-daemon
# The service: a job in the background that only a stop of the whole
# group ends, and a line now and then.
cat > /usr/local/bin/web <<'END'
#!/bin/sh
sleep 1000 &
while :; do echo "web $$ running"; sleep 0.2; done
END
chmod 0755 /usr/local/bin/web

# The blocks of the section, each written to the file its first comment
# names, under $work.
awk -v out="$work" '
  /^## / { section = $0 }
  section == "## Under a service manager" && /^```/ && !inblock { inblock = 1; n = 0; next }
  inblock && /^```/ { inblock = 0; file = ""; next }
  inblock {
    lines[++n] = $0
    if (file == "" && ($1 == "#" || $1 == ";") && $2 ~ /^\//) {
      file = out $2
      system("mkdir -p \"$(dirname \"" file "\")\"")
      for (i = 1; i <= n; i++) print lines[i] > file
      next
    }
    if (file != "") print >> file
  }
  inblock && /^\$ / { print substr($0, 3) > (out "/console.sh") }' "$readme"
find "$work/etc" -name run -exec chmod 0755 {} +

failures=0
ran=0

fail() {
  echo "FAILED: $manager: $1" >&2
  failures=$((failures + 1))
}

# Waits up to ten seconds for a shell condition.
wait_for() {
  tries=0
  while ! eval "$1"; do
    tries=$((tries + 1))
    [ "$tries" -ge 100 ] && return 1
    sleep 0.1
  done
}

pid_alive() {
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null
}

# The service runs: the command's pidfile names a live process, which logs.
running() {
  pid=$(cat /run/web.pid 2>/dev/null) && pid_alive "$pid" &&
    grep -q "^web $pid running$" /var/log/web.log 2>/dev/null
}

# Nothing of the service is left: no supervisor, no command, no job.
service_gone() {
  ! pgrep -f '^sys-daemon|/usr/local/sbin/sys-daemon|/usr/local/bin/web|^sleep 1000$' >/dev/null
}

# What is left of the service, with each process's state, for a report.
leftovers() {
  for pid in $(pgrep -f 'sys-daemon|web|sleep 1000'); do
    ps -o pid=,ppid=,pgid=,stat=,wchan:24=,args= -p "$pid"
  done
}

# check_cycle UP DOWN: the manager started the service; DOWN stops it,
# UP starts it again, DOWN stops it for the end.
check_cycle() {
  wait_for running || { fail "the service did not start"; return; }
  first=$(cat /run/web.pid)
  eval "$2" >/dev/null || fail "stop: $2"
  wait_for service_gone || { fail "the stop left: $(leftovers)"; return; }
  : > /var/log/web.log
  eval "$1" >/dev/null || fail "start: $1"
  wait_for running || { fail "the manager's start did not run it again"; return; }
  [ "$(cat /run/web.pid)" != "$first" ] || fail "the same command after the restart"
  eval "$2" >/dev/null || fail "stop: $2"
  wait_for service_gone || fail "the second stop left: $(leftovers)"
}

# end_manager PID: the manager has ended and nothing of the service is left.
end_manager() {
  wait_for "! pid_alive $1" || { fail "the manager did not end"; kill -KILL "$1"; }
  wait "$1" 2>/dev/null
  service_gone || fail "left running at the end"
  rm -f /run/web.pid /var/log/web.log
  [ "$failures" -eq "$failures_before" ] && echo "ok: $manager"
}

manager=runit
if command -v runsv >/dev/null && [ -x "$work/etc/sv/web/run" ]; then
  ran=$((ran + 1))
  failures_before=$failures
  dir=$work/etc/sv/web
  runsv "$dir" > /dev/null 2>&1 &
  runsv_pid=$!
  check_cycle "sv up $dir" "sv down $dir"
  sv exit "$dir" > /dev/null
  end_manager "$runsv_pid"
else
  echo "skipped: runit"
fi

manager=s6
if command -v s6-supervise >/dev/null && [ -x "$work/etc/s6/web/run" ]; then
  ran=$((ran + 1))
  failures_before=$failures
  dir=$work/etc/s6/web
  s6-supervise "$dir" > /dev/null 2>&1 &
  s6_pid=$!
  check_cycle "s6-svc -u $dir" "s6-svc -d $dir"
  s6-svc -x "$dir"
  end_manager "$s6_pid"
else
  echo "skipped: s6"
fi

manager=supervisord
if command -v supervisord >/dev/null && [ -f "$work/etc/supervisor/conf.d/web.conf" ]; then
  ran=$((ran + 1))
  failures_before=$failures
  conf=$work/supervisord.conf
  cat > "$conf" <<END
[unix_http_server]
file=$work/supervisor.sock
[supervisord]
nodaemon=true
logfile=$work/supervisord.log
pidfile=$work/supervisord.pid
childlogdir=$work
[rpcinterface:supervisor]
supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface
[supervisorctl]
serverurl=unix://$work/supervisor.sock
[include]
files = $work/etc/supervisor/conf.d/*.conf
END
  supervisord -c "$conf" > /dev/null 2>&1 &
  supervisord_pid=$!
  check_cycle "supervisorctl -c $conf start web" "supervisorctl -c $conf stop web"
  supervisorctl -c "$conf" shutdown > /dev/null
  end_manager "$supervisord_pid"
else
  echo "skipped: supervisord"
fi

# The first process of a PID namespace: started as written, stopped by
# SIGTERM to the supervisor as a container runtime stops it.
manager="PID namespace"
if [ -s "$work/console.sh" ]; then
  ran=$((ran + 1))
  failures_before=$failures
  sh "$work/console.sh" > /dev/null 2>&1 &
  namespace_pid=$!
  wait_for "grep -q '^web [0-9]* running$' /var/log/web.log 2>/dev/null" ||
    fail "the service did not start"
  supervisor=$(pgrep -f '^sys-daemon: /usr/local/bin/web')
  [ -n "$supervisor" ] && kill -TERM $supervisor
  end_manager "$namespace_pid"
fi

echo "$ran managers, $failures failed"
[ "$ran" -gt 0 ] || exit 77
[ "$failures" -eq 0 ]
