#!/bin/sh
# Runs inside the container as a boot unit under its systemd: units of
# Type=forking, Type=exec and Type=notify that run sys-daemon, each started
# and stopped by systemctl, and what systemd concludes about them.  Prints one
# line per check, "ok: ..." or "FAILED: ...", and exits 1 when one failed.
#
# The payload has the supervisor at /usr/sbin/sys-daemon, and the README's
# units under /usr/local/share/readme-units/*/ for systemd-analyze verify.
set -u
PATH=/usr/sbin:/usr/bin:/sbin:/bin
failures=0
checks=0

ok() { checks=$((checks + 1)); echo "ok: $1"; }
fail() { checks=$((checks + 1)); failures=$((failures + 1)); echo "FAILED: $1"; }
# check DESCRIPTION COMMAND...: one check's result.
check() {
  what=$1; shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}

# Waits up to $2 tenths of a second (100 by default) for a shell condition.
wait_for() {
  tries=0
  while ! eval "$1"; do
    tries=$((tries + 1))
    [ "$tries" -ge "${2:-100}" ] && return 1
    sleep 0.1
  done
}

prop() { systemctl show -P "$2" "$1.service"; }
state_is() { [ "$(prop "$1" ActiveState)" = "$2" ]; }
# The unit ended as expected: ActiveState, Result and (when given) status.
ended_as() {
  unit=$1; active=$2; result=$3; status=${4:-}
  got="$(prop "$unit" ActiveState)/$(prop "$unit" Result)"
  [ -z "$status" ] || got="$got/$(prop "$unit" ExecMainStatus)"
  want="$active/$result"
  [ -z "$status" ] || want="$want/$status"
  [ "$got" = "$want" ] && return 0
  echo "  $unit: $got, wanted $want"
  systemctl status --no-pager -n 5 "$unit.service" 2>&1 | sed 's/^/  | /'
  return 1
}

# The test commands.
mkdir -p /usr/local/bin
cat > /usr/local/bin/ct-web <<'END'
#!/bin/sh
while :; do sleep 0.2; done
END
# ct-exit STATUS SECONDS [FILE]: ends with STATUS after SECONDS, its pid in
# FILE.
cat > /usr/local/bin/ct-exit <<'END'
#!/bin/sh
[ -z "${3:-}" ] || echo $$ > "$3"
sleep "$2"
exit "$1"
END
# ct-jobs NAME: each run leaves two jobs, one of them in a session of its own;
# the first run ends, the later ones stay.
cat > /usr/local/bin/ct-jobs <<'END'
#!/bin/sh
runs=$(cat "/run/$1.runs" 2>/dev/null || echo 0)
echo $((runs + 1)) > "/run/$1.runs"
sleep 1000 &
setsid sleep 1000 &
[ "$runs" -eq 0 ] && exit 1
while :; do sleep 0.2; done
END
chmod 0755 /usr/local/bin/ct-*
# The README's commands, for the verification of its units.
printf '#!/bin/sh\nexec sleep 1000\n' > /usr/local/bin/web
chmod 0755 /usr/local/bin/web

# unit TYPE NAME OPTIONS COMMAND [EXTRA]: writes NAME.service running
# sys-daemon OPTIONS -- COMMAND in the way TYPE needs, with the command's
# pidfile /run/NAME.pid.  No SuccessExitStatus=: a stop must read as success
# by itself.
unit() {
  type=$1 name=$2 options=$3 command=$4 extra=${5:-}
  file=/etc/systemd/system/$name.service
  {
    echo "[Service]"
    echo "Type=$type"
    case $type in
      forking)
        echo "PIDFile=/run/$name-sup.pid"
        echo "ExecStart=/usr/sbin/sys-daemon -P /run/$name-sup.pid -p /run/$name.pid $options -- $command" ;;
      exec)
        echo "ExecStart=/usr/sbin/sys-daemon --foreground -p /run/$name.pid $options -- $command" ;;
      notify)
        # A guard only: a start that never reports would otherwise wait 90 s.
        echo "TimeoutStartSec=20"
        echo "ExecStart=/usr/sbin/sys-daemon --foreground -p /run/$name.pid $options -- $command" ;;
    esac
    [ -z "$extra" ] || printf '%s\n' "$extra"
  } > "$file"
}

command_running() {
  pid=$(cat "/run/$1.pid" 2>/dev/null) && [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null
}

# StatusText names the running command's pid, a live process.
status_names_command() {
  text=$(prop "$1" StatusText)
  pid=$(echo "$text" | sed -n 's/^running as pid \([0-9][0-9]*\).*/\1/p')
  [ -n "$pid" ] && [ "$pid" = "$(cat "/run/$1.pid" 2>/dev/null)" ] && return 0
  echo "  $1: StatusText \"$text\", command pid $(cat "/run/$1.pid" 2>/dev/null)"
  return 1
}

status_matches() { prop "$1" StatusText | grep -Eq "$2"; }

# A running command, stopped: inactive and success.
case_stop() {
  type=$1 name=ct-stop-$1
  unit "$type" "$name" "--stop-group -r" /usr/local/bin/ct-web
  systemctl daemon-reload
  check "$type: start" systemctl start "$name.service"
  if [ "$type" = exec ]; then
    check "$type: the command runs" wait_for "command_running $name"
  else
    # The start is done once the command has been executed.
    check "$type: the command runs once the start is done" command_running "$name"
  fi
  [ "$type" = notify ] && check "$type: StatusText names the command's pid" status_names_command "$name"
  check "$type: systemctl stop" systemctl stop "$name.service"
  check "$type: a stop is inactive/success" ended_as "$name" inactive success
}

# A stop while the supervisor waits to start the command again.
case_stop_in_delay() {
  type=$1 name=ct-delay-$1
  rm -f "/run/$name.ran"
  unit "$type" "$name" "-R 60" "/usr/local/bin/ct-exit 3 0.5 /run/$name.ran"
  systemctl daemon-reload
  check "$type: start (restart delay)" systemctl start "$name.service"
  check "$type: the command ended, the supervisor waits" \
    wait_for "[ -s /run/$name.ran ] && ! kill -0 \$(cat /run/$name.ran) 2>/dev/null && state_is $name active"
  [ "$type" = notify ] && check "$type: StatusText tells the restart delay" \
    wait_for "status_matches $name '^restarting in [0-9]+ s after \"exited 3\", restarts: [0-9]+$'" 30
  check "$type: systemctl stop in the restart delay" systemctl stop "$name.service"
  check "$type: a stop in the restart delay is inactive/success" ended_as "$name" inactive success
}

# With notification, each later start and each delay is told.
case_restarts_told() {
  name=ct-restarts-notify
  unit notify "$name" "-R 1" "/usr/local/bin/ct-exit 3 1"
  systemctl daemon-reload
  check "notify: start (restarts)" systemctl start "$name.service"
  check "notify: StatusText tells a later start" \
    wait_for "status_matches $name '^running as pid [0-9]+, restarts: [1-9][0-9]*$'" 150
  systemctl stop "$name.service"
}

# A command that ends by itself with 3, not restarted: failed, status 3.
case_exit3() {
  type=$1 name=ct-exit3-$1
  unit "$type" "$name" "" "/usr/local/bin/ct-exit 3 1"
  systemctl daemon-reload
  check "$type: start (command exits 3)" systemctl start "$name.service"
  check "$type: the unit ends" wait_for "state_is $name failed || state_is $name inactive" 100
  check "$type: a command's exit 3 is failed/exit-code/3" ended_as "$name" failed exit-code 3
  systemctl reset-failed "$name.service"
}

# A command that does not exist fails the start.
case_missing() {
  type=$1 name=ct-missing-$1
  unit "$type" "$name" "" /usr/local/bin/ct-missing
  systemctl daemon-reload
  if [ "$type" = exec ]; then
    # Type=exec counts the start as done once the supervisor itself has been
    # executed; the failure comes right after.
    systemctl start "$name.service"
    check "$type: the unit ends" wait_for "state_is $name failed || state_is $name inactive" 100
  else
    check "$type: systemctl start of a missing command fails" eval "! systemctl start $name.service"
  fi
  if [ "$type" = forking ]; then
    # The starting process, not a main process, ends with the status.
    check "$type: a missing command is failed/exit-code" ended_as "$name" failed exit-code
    check "$type: the start ends with 127" eval "prop $name ExecStart | grep -q 'status=127'"
  else
    check "$type: a missing command is failed/exit-code/127" ended_as "$name" failed exit-code 127
  fi
  systemctl reset-failed "$name.service"
}

# KillMode=process: systemd signals the supervisor alone, which must end
# every job of every run itself.
case_jobs() {
  type=$1 name=ct-jobs-$1
  rm -f "/run/$name.runs"
  unit "$type" "$name" "--stop-group -R 1" "/usr/local/bin/ct-jobs $name" "KillMode=process"
  systemctl daemon-reload
  check "$type: start (jobs)" systemctl start "$name.service"
  check "$type: a second run with the first run's jobs" \
    wait_for "[ \"\$(cat /run/$name.runs 2>/dev/null)\" = 2 ] && [ \$(pgrep -c -x -f 'sleep 1000') -ge 4 ]" 100
  check "$type: systemctl stop (jobs)" systemctl stop "$name.service"
  check "$type: a stop with jobs is inactive/success" ended_as "$name" inactive success
  left=$(pgrep -a -x -f 'sleep 1000')
  if [ -z "$left" ]; then ok "$type: no job of any run outlives the stop"
  else fail "$type: no job of any run outlives the stop; left:"; echo "$left" | sed 's/^/  | /'
    pkill -x -f 'sleep 1000'
  fi
}

echo "$(systemctl --version | head -n 1), $(/usr/sbin/sys-daemon --version 2>&1 | head -n 1)"
for type in forking exec notify; do
  case_stop "$type"
  case_stop_in_delay "$type"
  case_exit3 "$type"
  case_missing "$type"
  case_jobs "$type"
done
case_restarts_told

# The README's units as systemd reads them.
for file in /usr/local/share/readme-units/*/*.service; do
  [ -f "$file" ] || continue
  out=$(systemd-analyze verify "$file" 2>&1)
  if [ -z "$out" ]; then ok "README unit $(dirname "$file" | sed 's,.*/,,') verifies"
  else fail "README unit $(dirname "$file" | sed 's,.*/,,') verifies"; echo "$out" | sed 's/^/  | /'
  fi
done

echo "$checks checks, $failures failed"
[ "$failures" -eq 0 ]
