#!/bin/sh
# Runs the README's examples of "Under a service manager" as they are written
# with the real managers: runit's runsv and sv, s6-supervise and s6-svc,
# supervisord and supervisorctl, and a PID namespace of its own.  For each:
# the manager starts the service, its stop ends the whole service (the
# supervisor, the command and the job the command left in the background),
# a start by the manager runs it again, and nothing is left at the end.  Each
# stop is a clean one to the manager (exit status 0), none leaves a defunct
# process, s6 is told of readiness once the command has been executed, and a
# second service made from the same file with a restart delay shows that a
# stop ends the jobs of earlier runs too, in a session of their own or not.
#
# Everything runs in a private mount and PID namespace: /usr/local, /run and
# /var/log are empty file systems there, /usr/sbin holds the supervisor on a
# layer of its own, the service files live in a fresh directory, and
# whatever is left running ends with the namespace.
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
# Lazily: a supervisor left running after a failure still holds the overlay.
trap 'umount -l /usr/sbin 2>/dev/null; umount -l "$work/sbin" 2>/dev/null; rm -rf "$work"' EXIT
for where in /usr/local /run /var/log; do
  mount -t tmpfs -o mode=0755 managers "$where" || exit 1
done
mkdir -p /usr/local/sbin /usr/local/bin "$work/sbin"
mount -t tmpfs -o mode=0755 managers "$work/sbin" || exit 1
mkdir "$work/sbin/upper" "$work/sbin/work"
mount -t overlay -o "lowerdir=/usr/sbin,upperdir=$work/sbin/upper,workdir=$work/sbin/work" \
  managers /usr/sbin || exit 1
cp "$bindir/daemon" /usr/sbin/sys-daemon
# The service: a job in the background that only a stop of the whole
# group ends, and a line now and then.
cat > /usr/local/bin/web <<'END'
#!/bin/sh
sleep 1000 &
while :; do echo "web $$ running"; sleep 0.2; done
END
chmod 0755 /usr/local/bin/web
# A service whose first run leaves two jobs, one in a session of its own,
# and ends; the later runs leave two more and stay.
cat > /usr/local/bin/jobs <<'END'
#!/bin/sh
runs=$(cat /run/jobs.runs 2>/dev/null || echo 0)
echo $((runs + 1)) > /run/jobs.runs
sleep 1001 &
setsid sleep 1001 &
[ "$runs" -eq 0 ] && exit 1
while :; do sleep 0.2; done
END
chmod 0755 /usr/local/bin/jobs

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
      printf "" > file
      for (i = 1; i < n; i++) print lines[i] > file
      next
    }
    if (file != "") print >> file
  }
  inblock && /^\$ / { print substr($0, 3) > (out "/console.sh") }' "$readme"
find "$work/etc" -name run -exec chmod 0755 {} +
# jobs_service FILE: the jobs service made from the web service's FILE, its
# command restarted a second after it ends.
jobs_service() {
  sed -e 's/web/jobs/g' -e 's/--stop-group/--stop-group -R 1/' -e 's/--port 8080//' "$1"
}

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
  ! pgrep -f '^sys-daemon|/usr/sbin/sys-daemon|/usr/local/bin/web|^sleep 1000$' >/dev/null
}

# No process of the namespace is left defunct.
no_defunct() {
  defunct=$(ps -eo pid=,stat=,args= | awk '$2 ~ /^Z/')
  [ -z "$defunct" ] && return 0
  fail "defunct: $defunct"
  return 1
}

# What is left of the service, with each process's state, for a report.
leftovers() {
  for pid in $(pgrep -f 'sys-daemon|web|sleep 1000'); do
    ps -o pid=,ppid=,pgid=,stat=,wchan:24=,args= -p "$pid"
  done
}

# clean_stop SERVICE: $status_command prints what the manager saw of
# SERVICE's last stop, which must read as a clean stop does, $clean (both
# shell words with $service in them).
clean_stop() {
  service=$1
  want=$(eval "echo \"$clean\"")
  wait_for '[ "$(eval "$status_command")" = "$want" ]' ||
    fail "$service: not a clean stop: $(eval "$status_command"), wanted $want"
}

# check_cycle UP DOWN: the manager started the service; DOWN stops it,
# UP starts it again, DOWN stops it for the end.  Each stop is clean.
check_cycle() {
  wait_for running || { fail "the service did not start"; return; }
  first=$(cat /run/web.pid)
  # What runit's finish wrote at an earlier stop must not pass for this one's.
  rm -f /run/web.finish
  eval "$2" >/dev/null || fail "stop: $2"
  wait_for service_gone || { fail "the stop left: $(leftovers)"; return; }
  clean_stop web
  no_defunct
  : > /var/log/web.log
  eval "$1" >/dev/null || fail "start: $1"
  wait_for running || { fail "the manager's start did not run it again"; return; }
  [ "$(cat /run/web.pid)" != "$first" ] || fail "the same command after the restart"
  rm -f /run/web.finish
  eval "$2" >/dev/null || fail "stop: $2"
  wait_for service_gone || fail "the second stop left: $(leftovers)"
  clean_stop web
}

# check_jobs UP DOWN: UP starts the jobs service; once its second run has
# started, DOWN stops it, and no job of either run is left, nor a defunct.
check_jobs() {
  rm -f /run/jobs.runs
  eval "$1" >/dev/null || fail "start: $1"
  wait_for '[ "$(cat /run/jobs.runs 2>/dev/null)" = 2 ] && [ "$(pgrep -c -x -f "sleep 1001")" -ge 4 ]' ||
    { fail "the jobs service did not run twice with its jobs: $(pgrep -a -f 'jobs|sleep 1001')"; }
  eval "$2" >/dev/null || fail "stop: $2"
  wait_for '! pgrep -f "/usr/local/bin/jobs|^sleep 1001$" >/dev/null' ||
    { fail "the stop left jobs of earlier runs: $(pgrep -a -f 'jobs|sleep 1001')"; pkill -x -f 'sleep 1001'; }
  clean_stop jobs
  no_defunct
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
  # runsv runs ./finish with the exit code and the wait status of ./run.
  mkdir -p "$work/etc/sv/jobs"
  jobs_service "$dir/run" > "$work/etc/sv/jobs/run"
  for service in web jobs; do
    printf '#!/bin/sh\necho "$1 $2" > /run/%s.finish\n' "$service" > "$work/etc/sv/$service/finish"
    chmod 0755 "$work/etc/sv/$service/finish" "$work/etc/sv/$service/run"
  done
  status_command='cat /run/$service.finish 2>/dev/null' clean="0 0"
  runsv "$dir" > /dev/null 2>&1 &
  runsv_pid=$!
  check_cycle "sv up $dir" "sv down $dir"
  touch "$work/etc/sv/jobs/down"
  runsv "$work/etc/sv/jobs" > /dev/null 2>&1 &
  runsv_jobs_pid=$!
  wait_for "sv status $work/etc/sv/jobs >/dev/null 2>&1"
  check_jobs "sv up $work/etc/sv/jobs" "sv down $work/etc/sv/jobs"
  sv exit "$work/etc/sv/jobs" > /dev/null
  wait_for "! pid_alive $runsv_jobs_pid" || kill -KILL "$runsv_jobs_pid"
  sv exit "$dir" > /dev/null
  end_manager "$runsv_pid"
else
  echo "skipped: runit"
fi

# check_s6_readiness DIR: with DIR's notification-fd, s6-svwait -U returns
# once the command has been executed (the command then runs, without the
# descriptor); for the same service with a command that does not exist, it
# never does.
check_s6_readiness() {
  if [ ! -f "$1/notification-fd" ]; then
    fail "the README's s6 service has no notification-fd"
    return
  fi
  s6-svc -u "$1"
  if s6-svwait -U -t 10000 "$1"; then
    pid=$(pgrep -f '^/bin/sh /usr/local/bin/web')
    [ -n "$pid" ] || fail "ready before the command was executed"
    fd=$(cat "$1/notification-fd")
    for p in $pid; do
      [ ! -e "/proc/$p/fd/$fd" ] || fail "the command has the readiness descriptor $fd"
    done
  else
    fail "s6-svwait -U: no readiness"
  fi
  s6-svc -d "$1"
  wait_for service_gone || fail "the stop left: $(leftovers)"
  missing=$work/etc/s6/missing
  mkdir -p "$missing"
  cp "$1/notification-fd" "$missing/"
  sed 's,/usr/local/bin/web,/usr/local/bin/missing,' "$1/run" > "$missing/run"
  chmod 0755 "$missing/run"
  s6-supervise "$missing" > /dev/null 2>&1 &
  missing_pid=$!
  ! s6-svwait -U -t 2000 "$missing" 2>/dev/null || fail "ready with a command that does not exist"
  s6-svc -dx "$missing"
  wait_for "! pid_alive $missing_pid" || kill -KILL "$missing_pid"
  wait "$missing_pid" 2>/dev/null
}

manager=s6
if command -v s6-supervise >/dev/null && [ -x "$work/etc/s6/web/run" ]; then
  ran=$((ran + 1))
  failures_before=$failures
  dir=$work/etc/s6/web
  status_command='s6-svstat -o up,exitcode $work/etc/s6/$service' clean="false 0"
  s6-supervise "$dir" > /dev/null 2>&1 &
  s6_pid=$!
  check_cycle "s6-svc -u $dir" "s6-svc -d $dir"
  check_s6_readiness "$dir"
  s6-svc -x "$dir"
  end_manager "$s6_pid"
  mkdir -p "$work/etc/s6/jobs"
  jobs_service "$dir/run" > "$work/etc/s6/jobs/run"
  chmod 0755 "$work/etc/s6/jobs/run"
  cp "$dir/notification-fd" "$work/etc/s6/jobs/"
  touch "$work/etc/s6/jobs/down"
  s6-supervise "$work/etc/s6/jobs" > /dev/null 2>&1 &
  s6_pid=$!
  wait_for "s6-svstat $work/etc/s6/jobs >/dev/null 2>&1"
  check_jobs "s6-svc -u $work/etc/s6/jobs" "s6-svc -d $work/etc/s6/jobs"
  s6-svc -x "$work/etc/s6/jobs"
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
  jobs_service "$work/etc/supervisor/conf.d/web.conf" |
    sed 's/^\[program:jobs\]$/&\nautostart=false/' > "$work/etc/supervisor/conf.d/jobs.conf"
  # supervisord logs each stop with how the program ended.
  status_command='grep "stopped: $service " $work/supervisord.log | tail -n 1 | sed "s/.*stopped: //"'
  clean='$service (exit status 0)'
  supervisord -c "$conf" > /dev/null 2>&1 &
  supervisord_pid=$!
  check_cycle "supervisorctl -c $conf start web" "supervisorctl -c $conf stop web"
  check_jobs "supervisorctl -c $conf start jobs" "supervisorctl -c $conf stop jobs"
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
