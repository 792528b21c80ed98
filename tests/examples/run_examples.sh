#!/bin/sh
# Runs the examples of both manual pages and of the README's "Using install"
# and "Using daemon" sections as they are written, each block in a fresh
# directory and a fresh process namespace (whatever a block leaves running
# ends with it), with the programs on PATH under their installed names.  The
# places the examples write to (/usr/local, /srv, /etc/ssh, /etc/logrotate.d,
# /mnt, /run, /var/log, /var/lib/logrotate) are empty file systems of a
# private mount namespace, so nothing outside changes.  The staging examples
# (-U) run as the unprivileged user nobody.  A block passes when every
# command succeeds and every line of output it shows that starts with the
# program's name or "status " is printed (numbers in it may differ).
#
#   run_examples.sh BINDIR README MANUAL ...
#
# Exit status 0 when all pass, 1 when one fails, 77 when this machine
# cannot run them (not root, or a tool missing).
set -u

bindir=$1
readme=$2
shift 2

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root for private namespaces" >&2
  exit 77
fi
for tool in unshare setpriv bsdtar mtree strip logrotate pgrep; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed" >&2; exit 77; }
done
if [ -z "${EXAMPLES_IN_NAMESPACE:-}" ]; then
  EXAMPLES_IN_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$bindir" "$readme" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/examples.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"

# The programs under the names they are installed as, reachable by nobody.
mkdir "$work/bin"
cp "$bindir/install" "$work/bin/sys-install"
cp "$bindir/daemon" "$work/bin/sys-daemon"
PATH=$work/bin:$PATH
export PATH

# The files the examples name, in the block's directory.
prepare_directory() {
  cp /bin/true "$1/prog"
  printf '.TH PROG 1\n' > "$1/prog.1"
  echo 'library' > "$1/libx.so.1"
  echo '#define X 1' > "$1/config.h"
  echo 'PermitRootLogin no' > "$1/sshd_config"
  echo 'pool 2.debian.pool.ntp.org iburst' > "$1/chrony.conf"
}

# A service that writes a line now and then and runs until it is stopped.
service() {
  printf '#!/bin/sh\nwhile :; do echo "%s $$ running"; sleep 0.2; done\n' "${1##*/}" > "$1"
  chmod 0755 "$1"
}

# The system as each example finds it: empty file systems over the places
# examples write to, holding what they expect there.
prepare_system() {
  for where in /usr/local /srv /etc/ssh /etc/logrotate.d /mnt /run /var/log /var/lib/logrotate; do
    mkdir -p "$where" && mount -t tmpfs -o mode=0755 examples "$where" || exit 1
  done
  mkdir -p /usr/local/bin /usr/local/sbin /usr/local/include /usr/local/lib \
    /mnt/target/etc/chrony
  for command in /usr/local/sbin/myserver /usr/local/bin/web /usr/local/bin/worker \
    /usr/local/sbin/nightly-backup; do
    service "$command"
  done
  echo 'PermitRootLogin yes' > /etc/ssh/sshd_config
  echo 'libfoo' > /usr/local/lib/libfoo.so.1
  printf 'root:x:0:0:root:/root:/bin/bash\n_chrony:x:109:118:Chrony daemon,,,:/var/lib/chrony:/usr/sbin/nologin\n' \
    > /mnt/target/etc/passwd
  printf 'root:x:0:\n_chrony:x:118:\n' > /mnt/target/etc/group
}

failures=0
blocks=0

# expect_line LINE OUTPUT: LINE is printed, any number in it standing for
# any number (ids, sizes).
expect_line() {
  pattern=$(printf '%s\n' "$1" | sed -e 's/[][\.*^$/]/\\&/g' -e 's/[0-9][0-9]*/[0-9][0-9]*/g')
  grep -q -x -- "$pattern" "$2"
}

# run_block BASE NAME: the commands in BASE.sh, the lines expected in
# BASE.expected.
run_block() {
  blocks=$((blocks + 1))
  dir=$work/block$blocks
  mkdir "$dir"
  prepare_directory "$dir"
  prepare_system
  as=""
  if grep -q -- ' -U ' "$1.sh"; then
    chown -R nobody "$dir"
    as="setpriv --reuid=65534 --regid=65534 --clear-groups"
  fi
  if ! (cd "$dir" && unshare --pid --fork --mount-proc $as sh -e "$1.sh") > "$1.out" 2>&1; then
    echo "FAILED: $2" >&2
    sed 's/^/  | /' "$1.sh" "$1.out" >&2
    failures=$((failures + 1))
  else
    while IFS= read -r line; do
      expect_line "$line" "$1.out" || {
        echo "FAILED: $2: missing output line: $line" >&2
        sed 's/^/  | /' "$1.out" >&2
        failures=$((failures + 1))
      }
    done < "$1.expected"
    echo "ok: $2"
  fi
  for where in /usr/local /srv /etc/ssh /etc/logrotate.d /mnt /run /var/log /var/lib/logrotate; do
    umount "$where"
  done
}

# The manual pages' blocks between .EX and .EE, their escapes undone.
for manual in "$@"; do
  page=${manual##*/}
  awk -v out="$work/$page." '
    /^\.EX/ { n++; file = out n; printf "" > (file ".sh"); printf "" > (file ".expected"); inblock = 1; next }
    /^\.EE/ { inblock = 0; next }
    inblock {
      gsub(/\\-/, "-"); gsub(/\\\(aq/, "\047"); gsub(/\\e/, "\\")
      print >> (file ".sh")
    }' "$manual"
  for script in "$work/$page".*.sh; do
    base=${script%.sh}
    run_block "$base" "$page example ${base##*.}: $(head -n 1 "$script")"
  done
done

# The README's console blocks under "Using install" and "Using daemon":
# "$ " lines are the commands, the lines after them what they print.
awk -v out="$work/readme." '
  /^## / { section = $0 }
  (section == "## Using install" || section == "## Using daemon") && /^```console/ {
    n++; file = out n; printf "" > (file ".sh"); printf "" > (file ".expected"); inblock = 1; next }
  inblock && /^```/ { inblock = 0; next }
  inblock && /^\$ / { print substr($0, 3) >> (file ".sh"); next }
  inblock && (/^(install|sys-daemon): / || /^status /) { print >> (file ".expected") }' "$readme"
for script in "$work"/readme.*.sh; do
  base=${script%.sh}
  run_block "$base" "README example ${base##*.}: $(head -n 1 "$script")"
done

echo "$blocks examples, $failures failed"
[ "$blocks" -gt 0 ] && [ "$failures" -eq 0 ]
