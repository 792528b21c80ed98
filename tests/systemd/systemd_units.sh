#!/bin/sh
# Boots a real systemd in a container (boot_container.sh) with the built
# supervisor as /usr/sbin/sys-daemon and the README's "Under a service
# manager" units, and runs units_in_container.sh there.
#
#   systemd_units.sh DAEMON SANITIZE README WORKDIR
#
# Exit status: 0 when every check passed, 1 when one failed, 77 when it
# cannot run here: not root, a sanitizer build (its program needs the
# sanitizers' runtime of this machine, which the container lacks), or no
# image (no debootstrap, or it could not fetch one, e.g. without network).
set -u
daemon=$1 sanitize=$2 readme=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root to boot a container" >&2
  exit 77
fi
case $sanitize in
  ""|OFF|off|0|FALSE|false|NO|no) ;;
  *) echo "skipped: a sanitizer build (SANITIZE=$sanitize) does not run in the container" >&2
     exit 77 ;;
esac

rm -rf "$work"
mkdir -p "$work/payload/usr/sbin" "$work/payload/usr/local/share/readme-units" || exit 1
cp "$daemon" "$work/payload/usr/sbin/sys-daemon" || exit 1
# Each ini block of the section under the unit file its first comment names,
# one directory per block.
awk -v out="$work/payload/usr/local/share/readme-units" '
  /^## / { section = $0 }
  section == "## Under a service manager" && /^```ini/ { n++; inblock = 1; next }
  inblock && /^```/ { inblock = 0; file = ""; next }
  inblock && file == "" && $1 == "#" && $2 ~ /\.service$/ {
    sub(/.*\//, "", $2); file = out "/" n "/" $2
    system("mkdir -p \"" out "/" n "\""); next }
  inblock && file != "" { print > file }' "$readme"

OUT=$work/run
export OUT
"$here/boot_container.sh" "$here/units_in_container.sh" "$work/payload"
status=$?
if [ "$status" -eq 125 ]; then
  echo "skipped: the container image could not be built here (see above)" >&2
  exit 77
fi
[ "$status" -eq 0 ] && rm -rf "$work"
exit "$status"
