#!/bin/sh
# Cost of -N: owner and group looked up in a dbdir of 10,000 users and
# 10,000 groups, with the names near the end of the files, against the same
# install with names from the system database.
#
# usage: getid_bench.sh [path/to/install]     (run as root: -o/-g chown)
#
# Two shapes are timed, each for 100 files:
#   per-file: 100 runs of install with one file each (what "make install"
#             does), so every run looks the names up again;
#   one run:  one install with 100 sources and a directory target, so the
#             names are looked up once.
# Every lookup reads its file from the first line, so a third variant with
# the names at the start of the files shows how much of the cost is the scan.
set -eu

here=$(cd "$(dirname "$0")/../.." && pwd)
install_bin=${1:-${INSTALL:-$here/build/bin/install}}
[ -x "$install_bin" ] || { echo "no install binary at $install_bin" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "run as root: the installs change owners" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/getid-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

entries=10000
mkdir "$work/db" "$work/src" "$work/dst"
awk -v n="$entries" -v groups="$work/db/group" -v users="$work/db/master.passwd" 'BEGIN {
  for (i = 0; i < n; i++) {
    printf "group%05d:*:%d:user%05d\n", i, 20000 + i, i > groups
    printf "user%05d:*:%d:%d::0:0:User %d:/home/user%05d:/bin/sh\n",
           i, 20000 + i, 20000 + i, i, i > users
  }
}'
i=0
while [ $i -lt 100 ]; do
  head -c 4096 /dev/urandom > "$work/src/f$i"
  i=$((i + 1))
done

late_user=user$(printf %05d $((entries - 10)))
late_group=group$(printf %05d $((entries - 10)))
# System names: the last entries of the system's own files.
sys_user=$(tail -n 1 /etc/passwd | cut -d: -f1)
sys_group=$(tail -n 1 /etc/group | cut -d: -f1)

per_file() {  # options...
  printf 'for f in %s/src/f*; do %s %s -m 644 "$f" %s/dst/; done' \
    "$work" "$install_bin" "$*" "$work"
}
one_run() {
  printf '%s %s -m 644 %s/src/f* %s/dst/' "$install_bin" "$*" "$work" "$work"
}

echo "dbdir: $entries users, $entries groups; -N names: $late_user/$late_group;" \
     "system names: $sys_user/$sys_group"
hyperfine --warmup 3 --min-runs 20 --shell sh \
  --prepare "rm -f $work/dst/*" \
  --export-markdown "$work/per_file.md" \
  -n "per-file, -N, names near the end" "$(per_file -N "$work/db" -o "$late_user" -g "$late_group")" \
  -n "per-file, -N, names at the start" "$(per_file -N "$work/db" -o user00000 -g group00000)" \
  -n "per-file, system database" "$(per_file -o "$sys_user" -g "$sys_group")"

hyperfine --warmup 3 --min-runs 50 --shell sh \
  --prepare "rm -f $work/dst/*" \
  --export-markdown "$work/one_run.md" \
  -n "one run, -N, names near the end" "$(one_run -N "$work/db" -o "$late_user" -g "$late_group")" \
  -n "one run, system database" "$(one_run -o "$sys_user" -g "$sys_group")"

echo
echo "Times above are for 100 files; divide by 100 for the time per file."
cat "$work/per_file.md" "$work/one_run.md"
