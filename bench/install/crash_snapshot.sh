#!/bin/sh
# A power loss without fsync, simulated: a journaled ext4 (data=ordered,
# auto_da_alloc, the defaults; a commit every second, so that commits fall
# within the run) on a loop device holds 1,000 old targets,
# flushed; install replaces them all in one call (no -S), and the loop
# device's backing file, which holds exactly what the file system has sent
# to its "disk", is copied at moments during and after the run, before the
# kernel's own writeback would have flushed everything.  Each copy is then
# mounted (the journal replayed, as after a crash) and every target must be
# the old file or the new one, whole: never empty, short or mixed.
#
# usage: crash_snapshot.sh [path/to/install] [rounds]   (as root)
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
ours=${1:-$here/build/bin/install}
rounds=${2:-10}
[ "$(id -u)" -eq 0 ] || { echo "needs root (loop devices, mount)" >&2; exit 77; }
base=${BENCH_DIR:-/var/tmp}
work=$(mktemp -d "$base/crash-snapshot.XXXXXX")
mnt=$work/mnt
check=$work/check
mkdir "$mnt" "$check"
cleanup() {
  [ -n "${copier:-}" ] && kill "$copier" 2>/dev/null && wait "$copier" 2>/dev/null
  umount "$mnt" 2>/dev/null || true
  umount "$check" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

files=1000
bad=0
snapshots=0
mixed=0
round=0
while [ $round -lt "$rounds" ]; do
  rm -f "$work/fs.img"
  truncate -s 128M "$work/fs.img"
  mkfs.ext4 -q -F "$work/fs.img"
  mount -o loop,commit=1 "$work/fs.img" "$mnt"
  mkdir "$mnt/src" "$mnt/dst"
  i=0
  while [ $i -lt $files ]; do
    head -c $((4096 + i * 37)) /dev/zero | tr '\0' o > "$mnt/dst/f$i"
    head -c $((6000 + i * 53)) /dev/zero | tr '\0' n > "$mnt/src/f$i"
    i=$((i + 1))
  done
  sync
  # The copies: during the run, just after it, and a little later.
  (
    for delay in 0.05 0.2 0.4 0.7 1 1.5 2.5; do
      sleep "$delay"
      cp "$work/fs.img" "$work/snap.$delay"
    done
  ) &
  copier=$!
  "$ours" -m 644 "$mnt"/src/f* "$mnt/dst"
  wait $copier
  umount "$mnt"
  for snap in "$work"/snap.*; do
    snapshots=$((snapshots + 1))
    mount -o loop "$snap" "$check"
    i=0
    old=0
    new=0
    while [ $i -lt $files ]; do
      f=$check/dst/f$i
      size=$(stat -c %s "$f" 2>/dev/null || echo missing)
      if [ "$size" = $((4096 + i * 37)) ] && [ -z "$(tr -d o < "$f" | head -c 1)" ]; then
        old=$((old + 1))
      elif [ "$size" = $((6000 + i * 53)) ] && [ -z "$(tr -d n < "$f" | head -c 1)" ]; then
        new=$((new + 1))
      else
        bad=$((bad + 1))
        echo "round $round, $(basename "$snap"): f$i is neither old nor new (size $size)"
      fi
      i=$((i + 1))
    done
    [ $old -gt 0 ] && [ $new -gt 0 ] && mixed=$((mixed + 1))
    echo "round $round, $(basename "$snap"): $old old, $new new"
    umount "$check"
    rm -f "$snap"
  done
  round=$((round + 1))
done
echo "== $snapshots snapshots, $mixed caught mid-run, $bad targets neither old nor new"
[ $bad -eq 0 ]
