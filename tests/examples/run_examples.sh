#!/bin/sh
# Runs the examples of the installer's manual page and of the README's
# "Using install" section as they are written, each block in a fresh
# directory, with the programs on PATH under their installed names.  The
# absolute paths the examples write to (/usr/local, /srv, /etc/ssh, /mnt)
# are empty file systems of a private mount namespace, so nothing outside
# changes.  The staging examples run as the unprivileged user nobody.
# A block passes when every command succeeds and every "install: " line it
# shows is printed.
#
#   run_examples.sh BINDIR MANUAL README
#
# Exit status 0 when all pass, 1 when one fails, 77 when this machine
# cannot run them (not root, no unshare, setpriv, bsdtar, mtree or strip).
set -u

bindir=$1
manual=$2
readme=$3

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root for a private mount namespace" >&2
  exit 77
fi
for tool in unshare setpriv bsdtar mtree strip; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed" >&2; exit 77; }
done
if [ -z "${EXAMPLES_IN_NAMESPACE:-}" ]; then
  EXAMPLES_IN_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/examples.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"

# The system as each example finds it: empty file systems over the places
# examples write to, holding what they expect there.
prepare_system() {
  for where in /usr/local /srv /etc/ssh /mnt; do
    mkdir -p "$where" && mount -t tmpfs -o mode=0755 examples "$where" || exit 1
  done
  mkdir -p /usr/local/bin /usr/local/include /usr/local/lib /mnt/target/etc/chrony
  echo 'PermitRootLogin yes' > /etc/ssh/sshd_config
  echo 'libfoo' > /usr/local/lib/libfoo.so.1
  printf 'root:x:0:0:root:/root:/bin/bash\n_chrony:x:109:118:Chrony daemon,,,:/var/lib/chrony:/usr/sbin/nologin\n' \
    > /mnt/target/etc/passwd
  printf 'root:x:0:\n_chrony:x:118:\n' > /mnt/target/etc/group
}

# The programs under the names they are installed as, reachable by nobody.
mkdir "$work/bin"
cp "$bindir/install" "$work/bin/sys-install"
PATH=$work/bin:$PATH
export PATH

# The files the examples name.
prepare() {
  cp /bin/true "$1/prog"
  printf '.TH PROG 1\n' > "$1/prog.1"
  echo 'library' > "$1/libx.so.1"
  echo '#define X 1' > "$1/config.h"
  echo 'PermitRootLogin no' > "$1/sshd_config"
  echo 'pool 2.debian.pool.ntp.org iburst' > "$1/chrony.conf"
}

failures=0
blocks=0

# run_block NAME FILE: the commands in FILE, the "install: " lines expected
# in FILE.expected.
run_block() {
  blocks=$((blocks + 1))
  dir=$work/block$blocks
  mkdir "$dir"
  prepare "$dir"
  prepare_system
  as=""
  if grep -q -- ' -U ' "$1.sh"; then
    chown -R nobody "$dir"
    as="setpriv --reuid=65534 --regid=65534 --clear-groups"
  fi
  if ! (cd "$dir" && $as sh -e "$1.sh") > "$1.out" 2>&1; then
    echo "FAILED: $2" >&2
    sed 's/^/  | /' "$1.sh" "$1.out" >&2
    failures=$((failures + 1))
    return
  fi
  while IFS= read -r line; do
    grep -qxF -- "$line" "$1.out" || {
      echo "FAILED: $2: missing output line: $line" >&2
      failures=$((failures + 1))
    }
  done < "$1.expected"
  echo "ok: $2"
}

# The manual's blocks between .EX and .EE, its escapes undone and its
# continued lines joined.
awk -v out="$work/manual" '
  /^\.EX/ { n++; file = out n ".sh"; printf "" > file; printf "" > (out n ".expected"); inblock = 1; next }
  /^\.EE/ { inblock = 0; close(file); next }
  inblock {
    gsub(/\\-/, "-"); gsub(/\\\(aq/, "\047"); gsub(/\\e/, "\\")
    print >> file
  }' "$manual"
for script in "$work"/manual*.sh; do
  base=${script%.sh}
  run_block "$base" "manual example ${base##*manual}: $(head -n 1 "$script")"
done

# The README's console blocks under "Using install": "$ " lines are the
# commands, "install: " lines what they print.
awk -v out="$work/readme" '
  /^## / { section = $0 }
  section == "## Using install" && /^```console/ {
    n++; file = out n; printf "" > (file ".sh"); printf "" > (file ".expected"); inblock = 1; next }
  inblock && /^```/ { inblock = 0; next }
  inblock && /^\$ / { print substr($0, 3) >> (file ".sh"); next }
  inblock && /^install: / { print >> (file ".expected") }' "$readme"
for script in "$work"/readme*.sh; do
  base=${script%.sh}
  run_block "$base" "README example ${base##*readme}: $(head -n 1 "$script")"
done

echo "$blocks examples, $failures failed"
[ "$blocks" -gt 0 ] && [ "$failures" -eq 0 ]
