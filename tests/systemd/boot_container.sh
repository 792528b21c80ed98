#!/bin/sh
# Boots a real systemd (Debian bookworm's) as the init of a systemd-nspawn
# container, on a host whose own init need not be systemd; runs one script in
# it as a boot unit, powers the container off and exits with the script's
# status.
#
#   boot_container.sh TEST_SCRIPT [PAYLOAD_DIR]
#
# TEST_SCRIPT runs inside as root under the container's systemd, after
# multi-user.target (systemctl and journalctl work; is-system-running says
# "starting" until the script ends).  PAYLOAD_DIR, when given, is copied over
# the container's root for this boot only (PAYLOAD_DIR/usr/sbin/...,
# PAYLOAD_DIR/etc/systemd/system/x.service).  The script's output is printed
# at the end and kept in $OUT/io/test.log; what the boot changed (journal,
# logs) stays in $OUT/upper.  Every boot starts from the untouched image.
#
# Environment: IMG (the image, built once with debootstrap, about 250 MB and
# 40 s), OUT (this boot's directory), SUITE, MIRROR, TIMEOUT (seconds for the
# boot and the script, 600 by default).
#
# Exit status: the script's; 2 for a usage error or not root; 125 when the
# image cannot be built here (no debootstrap or systemd-nspawn, no archive
# in apt's sources, or debootstrap failed: the end of $OUT/debootstrap.log is
# printed); 1 when the container did not run the script (its console is
# printed).
set -eu
T=${1:?usage: boot_container.sh TEST_SCRIPT [PAYLOAD_DIR]}; P=${2:-}
IMG=${IMG:-/var/tmp/systemd-container/img}; OUT=${OUT:-$(mktemp -d /var/tmp/systemd-container.run.XXXXXX)}
SUITE=${SUITE:-bookworm}; TIMEOUT=${TIMEOUT:-600}
# The archive apt already uses here: deb822 sources first, then sources.list.
if [ -z "${MIRROR:-}" ]; then
  MIRROR=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -n1)
  [ -n "$MIRROR" ] || MIRROR=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; exit } }' /etc/apt/sources.list 2>/dev/null)
  [ -n "$MIRROR" ] || { echo "no Debian archive found in apt's sources; set MIRROR" >&2; exit 125; }
fi
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 2; }

# The tools, from Debian (tools/build installs them): debootstrap and
# systemd-nspawn.
for tool in debootstrap systemd-nspawn; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 125; }
done

# The image, once: minbase with systemd, dbus, and procps for ps and pgrep.
# Built aside and renamed, so that a failed or concurrent build never leaves
# half an image under the name.
mkdir -p "$(dirname "$IMG")"
if [ ! -x "$IMG/lib/systemd/systemd" ]; then
  new=$(mktemp -d "$IMG.new.XXXXXX")
  # A build cut short (a time limit, ^C) leaves nothing behind either.
  trap 'rm -rf "$new"' EXIT
  trap 'exit 143' INT TERM
  mkdir -p "$OUT"
  debootstrap --variant=minbase --include=systemd,dbus,procps "$SUITE" "$new" "$MIRROR" \
    >"$OUT/debootstrap.log" 2>&1 || { tail -20 "$OUT/debootstrap.log" >&2; rm -rf "$new"; exit 125; }
  echo ct > "$new/etc/hostname"
  : > "$new/etc/machine-id"          # a fresh id at each boot
  chmod 755 "$new"
  [ -x "$IMG/lib/systemd/systemd" ] || rm -rf "$IMG"   # what a build cut short left
  mv -T "$new" "$IMG" 2>/dev/null || rm -rf "$new"     # another build won the race
  trap - EXIT INT TERM
fi

# This boot's own layer: an overlay's upper directory with the payload, the
# script and the unit that runs it.
mkdir -p "$OUT/upper" "$OUT/work" "$OUT/root" "$OUT/io"
# The payload's top directory mode (0700 from mktemp) must not become /'s.
[ -n "$P" ] && cp -a "$P/." "$OUT/upper/" && chmod 755 "$OUT/upper"
mkdir -p "$OUT/upper/usr/local/bin" "$OUT/upper/etc/systemd/system/multi-user.target.wants"
install -m 755 "$T" "$OUT/upper/usr/local/bin/ct-test"
cat > "$OUT/upper/etc/systemd/system/ct-test.service" <<'END'
[Unit]
Description=run /usr/local/bin/ct-test, then end the container with its status
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/bin/sh -c '/usr/local/bin/ct-test >/ct-io/test.log 2>&1; echo $$? >/ct-io/status; systemctl --no-block exit $$(cat /ct-io/status)'
END
ln -sf ../ct-test.service "$OUT/upper/etc/systemd/system/multi-user.target.wants/ct-test.service"

# The boot.  A private mount namespace holds the overlay, and a tmpfs on /run
# for nspawn's scratch directories so that nothing is left on the host.  The
# container gets a cgroup of its own in each hierarchy: with --keep-unit
# nspawn uses the caller's cgroup, and would otherwise put the container's
# systemd at the hierarchy's root.  --register=no --keep-unit: there may be no
# host systemd, machined or system bus to ask for a scope.
CG=sysd-ct.$$
CGH=$(for h in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified; do [ -d $h ] && echo $h; done
      [ -f /sys/fs/cgroup/cgroup.controllers ] && echo /sys/fs/cgroup; true)   # hybrid, or cgroup2 alone
CGH=$(echo $CGH)
rc=0
unshare --mount --propagation private sh -c '
  set -e
  for h in '"$CGH"'; do mkdir -p $h/'"$CG"'; echo $$ > $h/'"$CG"'/cgroup.procs; done
  mount -t overlay overlay -o lowerdir='"$IMG"',upperdir='"$OUT"'/upper,workdir='"$OUT"'/work '"$OUT"'/root
  mount -t tmpfs -o mode=755 tmpfs /run
  exec timeout -k 30 '"$TIMEOUT"' systemd-nspawn -q -D '"$OUT"'/root -M ct$$ --register=no --keep-unit \
       --boot --console=pipe --bind='"$OUT"'/io:/ct-io </dev/null
' > "$OUT/console.log" 2>&1 || rc=$?

# nspawn leaves empty payload/ and supervisor/ groups under ours.
for h in $CGH; do
  if [ -d "$h/$CG" ]; then find "$h/$CG" -depth -type d -exec rmdir {} \; 2>/dev/null || true; fi
done
cat "$OUT/io/test.log" 2>/dev/null || true
status=$(cat "$OUT/io/status" 2>/dev/null || echo none)
echo "boot_container: nspawn exit $rc, script status $status, output in $OUT" >&2
[ "$status" = none ] && { cat "$OUT/console.log" >&2; exit 1; }
exit "$status"
