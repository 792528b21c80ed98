#!/bin/sh
# Many sources in one call, prepared ahead on worker threads, against GNU
# install 9.1; each pair in one hyperfine run, reported as ratios:
#
#   many      1,000 new files of 2 KB in one call        goal <= 0.5x
#   replace   the same 1,000 files over existing targets goal <= 1.0x
#   strip     100 ELF programs with -s (the system's strip), against GNU
#             install -s                                 goal <= 0.35x on 4+ cores
#   tree      a staged tree of 10,000 files in 500 directories, one call per
#             directory with -M METALOG -D stage -h sha256, against GNU
#             install into the same tree then sha256sum of every file (one
#             call per directory too); the directories are made before the
#             timing, for both                           goal <= 0.35x, and
#             at most 1.15x of the least_install floor below
#   small     one small file per call (no pool is started) goal <= 0.7x
#
# Each case also times ours with --workers=1 (one file at a time) in the
# same run, for the gain of the pool alone.  The tree case also times three
# floors in the same loop: /bin/true in our place (the processes alone),
# least_install.c (built here with cc, run as root: each file read, made
# unnamed, written and named, nothing else), and least_checked.c, which adds
# what the guarantees cost in plain C (each source examined before it is
# opened and again once open, the target looked up, the SHA-256, a log
# line).  The small case runs the two programs alternately, $PAIRS times
# each (default 2000), and reports the medians: a long block of each drifts
# apart with the machine's load.
#
# usage: parallel_compare.sh [path/to/install] [case ...]
#   A release build; the work directory goes under $BENCH_DIR (default
#   /var/tmp), which must be a disk, not tmpfs.
set -eu

here=$(cd "$(dirname "$0")/../.." && pwd)
default_cases="many replace strip tree small"
work_name=install-parallel
. "$here/bench/install/common.sh"

# ratio NAME JSON: every command's mean against the last one's (the peer).
ratio() {
  python3 - "$1" "$2" <<'EOF' | tee -a "$results"
import json, sys
name, path = sys.argv[1], sys.argv[2]
runs = json.load(open(path))["results"]
peer = runs[-1]
print(f"{name}: peer ({peer['command']}) {peer['mean']*1000:.2f} ms ± {peer['stddev']*1000:.2f}")
for run in runs[:-1]:
    print(f"  {run['command']}: {run['mean']*1000:.2f} ms ± {run['stddev']*1000:.2f}, "
          f"ratio {run['mean']/peer['mean']:.3f}")
EOF
}

# 100 distinct unstripped ELF programs (the system's own, copied with
# their symbols where they have some).
make_programs() {
  [ -d elf.src ] && return
  mkdir elf.src
  i=0
  for f in /usr/bin/*; do
    [ $i -ge 100 ] && break
    [ -f "$f" ] && [ ! -L "$f" ] || continue
    head -c 4 "$f" | grep -q ELF || continue
    cp "$f" "elf.src/p$(printf %03d $i)"
    i=$((i + 1))
  done
}

# The staged tree: 500 directories of 20 files of 1 to 8 KB.
make_tree() {
  [ -d tree.src ] && return
  mkdir tree.src
  d=0
  while [ $d -lt 500 ]; do
    mkdir "tree.src/d$d"
    f=0
    while [ $f -lt 20 ]; do
      head -c $(((f % 8 + 1) * 1024)) /dev/urandom > "tree.src/d$d/f$f"
      f=$((f + 1))
    done
    d=$((d + 1))
  done
  cat > tree_dirs.sh <<EOF
rm -rf stage stage.peer METALOG SUMS
d=0
while [ \$d -lt 500 ]; do
  echo stage/usr/share/t/d\$d stage.peer/usr/share/t/d\$d
  d=\$((d + 1))
done | xargs mkdir -p
EOF
  cat > tree_ours.sh <<EOF
d=0
while [ \$d -lt 500 ]; do
  "\$1" \$2 -M METALOG -D stage -h sha256 -m 644 tree.src/d\$d/* stage/usr/share/t/d\$d
  d=\$((d + 1))
done
EOF
  cat > tree_least.sh <<EOF
d=0
while [ \$d -lt 500 ]; do
  "\$1" tree.src/d\$d/* stage/usr/share/t/d\$d
  d=\$((d + 1))
done
EOF
  cat > tree_peer.sh <<EOF
d=0
while [ \$d -lt 500 ]; do
  $peer -m 644 tree.src/d\$d/* stage.peer/usr/share/t/d\$d
  sha256sum stage.peer/usr/share/t/d\$d/* >> SUMS
  d=\$((d + 1))
done
EOF
}

for c in $cases; do
  case $c in
  many)
    make_sources
    hyperfine --shell sh --warmup 3 --min-runs 30 --export-json many.json \
      --prepare "rm -rf many.ours many.peer; mkdir many.ours many.peer" \
      -n "ours" "$ours -m 644 $sources many.ours" \
      -n "ours --workers=1" "$ours --workers=1 -m 644 $sources many.ours" \
      -n "GNU install" "$peer -m 644 $sources many.peer"
    ratio "1,000 new files of 2 KB, one call" many.json
    ;;
  replace)
    make_sources
    rm -rf many.ours many.peer
    mkdir many.ours many.peer
    hyperfine --shell sh --warmup 3 --min-runs 20 --export-json replace.json \
      -n "ours" "$ours -m 644 $sources many.ours" \
      -n "ours --workers=1" "$ours --workers=1 -m 644 $sources many.ours" \
      -n "GNU install" "$peer -m 644 $sources many.peer"
    ratio "1,000 files of 2 KB over existing targets" replace.json
    ;;
  strip)
    make_programs
    programs=$(ls elf.src | sed 's|^|elf.src/|' | tr '\n' ' ')
    hyperfine --shell sh --warmup 1 --min-runs 5 --export-json strip.json \
      --prepare "rm -rf elf.ours elf.peer; mkdir elf.ours elf.peer" \
      -n "ours -s" "$ours -s $programs elf.ours" \
      -n "ours -s --workers=1" "$ours -s --workers=1 $programs elf.ours" \
      -n "GNU install -s" "$peer -s $programs elf.peer"
    ratio "100 ELF programs with -s" strip.json
    ;;
  tree)
    make_tree
    cc -O2 -o least_install "$here/bench/install/least_install.c"
    # Nettle linked in, as the installer has it: a shared library more to
    # map at each of the 500 starts would cost more than the checks.
    cc -O2 -o least_checked "$here/bench/install/least_checked.c" -Wl,-Bstatic -lnettle -Wl,-Bdynamic
    hyperfine --shell sh --warmup 1 --min-runs 5 --export-json tree.json \
      --prepare "sh tree_dirs.sh" \
      -n "ours -M -D -h sha256" "sh tree_ours.sh $ours" \
      -n "ours --workers=1" "sh tree_ours.sh $ours --workers=1" \
      -n "floor: /bin/true in our place" "sh tree_least.sh /bin/true" \
      -n "floor with the checks: least_checked" "sh tree_least.sh ./least_checked" \
      -n "floor: least_install" "sh tree_least.sh ./least_install" \
      -n "GNU install + sha256sum" "sh tree_peer.sh"
    ratio "a staged tree of 10,000 files in 500 directories" tree.json
    python3 - tree.json <<'EOF' | tee -a "$results"
import json, sys
runs = {run["command"]: run["mean"] for run in json.load(open(sys.argv[1]))["results"]}
floor = runs["floor: least_install"]
for name in ("ours -M -D -h sha256", "floor with the checks: least_checked"):
    print(f"  {name} against least_install: {runs[name] / floor:.3f}")
EOF
    ;;
  small)
    head -c 1024 /dev/urandom > small.src
    mkdir -p small.ours small.peer
    "$ours" -m 644 small.src small.ours/f
    "$peer" -m 644 small.src small.peer/f
    python3 - "$ours" "$peer" >> "$results" <<'EOF'
import os, statistics, sys, time
ours, peer = sys.argv[1], sys.argv[2]
commands = [[ours, "-m", "644", "small.src", "small.ours/f"],
            [peer, "-m", "644", "small.src", "small.peer/f"]]
times = [[], []]
pairs = int(os.environ.get("PAIRS", "2000"))
for i in range(200 + pairs):
    for k in ((0, 1) if i % 2 == 0 else (1, 0)):
        start = time.perf_counter_ns()
        pid = os.posix_spawn(commands[k][0], commands[k], os.environ)
        if os.waitpid(pid, 0)[1] != 0:
            sys.exit(f"{commands[k][0]} failed")
        if i >= 200:
            times[k].append(time.perf_counter_ns() - start)
ours_ms, peer_ms = (statistics.median(t) / 1e6 for t in times)
pair_ratio = statistics.median(a / b for a, b in zip(*times))
print(f"one small file per call: peer (GNU install) {peer_ms:.3f} ms, ours {ours_ms:.3f} ms "
      f"(medians of {pairs} runs each, the two alternating), ratio {ours_ms / peer_ms:.3f} "
      f"(median of the pairs' ratios {pair_ratio:.3f})")
EOF
    tail -n 1 "$results"
    ;;
  *)
    echo "unknown case $c" >&2
    exit 1
    ;;
  esac
done

echo
echo "== $(uname -r), $(nproc) CPUs, $(stat -f -c %T "$work") at $base"
cat "$results"
