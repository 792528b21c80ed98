#!/bin/sh
# Whole-process timings of install against its peers, each comparison in one
# hyperfine run, reported as ratios:
#
#   small     one 1 KB file per invocation, target present (how build
#             systems call it), against GNU install       goal <= 1.0x
#   many      1,000 new files of 2 KB in one invocation, against GNU install
#                                                         goal <= 1.0x
#   replace   the same 1,000 files over existing targets, against GNU install
#             (which unlinks and recreates, not atomic)   goal <= 1.5x, reported:
#             ext4 starts writing a file renamed over another at once
#             (auto_da_alloc), which a rename keeps for a crash's sake
#   big       one 1 GiB file over a just-deleted one, against GNU install
#                                                         goal <= 1.0x
#   digest    one 1 GiB file with -M log -h sha256, against openssl dgst
#             -sha256 of the same file alone              goal <= 1.15x
#             and against GNU install then sha256sum      goal >= 2x faster
#   compare   -C with an equal 64 MiB target: bytes read and written, from
#             strace, and the time against GNU install -C
#                                                         goal <= 1.0x, nothing
#                                                         written
#   sparse    a 10 GiB sparse file (4 KiB of data at its start and middle),
#             against GNU install: time and the blocks each copy allocates
#                                                         goal <= 1.0x, the
#                                                         same blocks
#
# usage: gnu_compare.sh [path/to/install] [case ...]
#   Build a release tree first (cmake -DCMAKE_BUILD_TYPE=Release).  The
#   work directory is made under $BENCH_DIR, default /var/tmp: it must be a
#   disk, not tmpfs, for the 1 GiB files (3 GiB free), which are removed at
#   the end.  Each run of the 1 GiB cases starts from flushed page cache
#   writes (sync in --prepare), so one run's dirty pages do not throttle the
#   next.
set -eu

here=$(cd "$(dirname "$0")/../.." && pwd)
default_cases="small many replace big digest compare sparse"
work_name=install-bench
. "$here/bench/install/common.sh"

# ratio NAME JSON: mean of the first command over the mean of the second.
ratio() {
  python3 - "$1" "$2" >> "$results" <<'EOF'
import json, sys
name, path = sys.argv[1], sys.argv[2]
runs = json.load(open(path))["results"]
a, b = runs[0], runs[1]
print(f"{name}: ours {a['mean']*1000:.2f} ms ± {a['stddev']*1000:.2f}, "
      f"peer {b['mean']*1000:.2f} ms ± {b['stddev']*1000:.2f}, "
      f"ratio ours/peer {a['mean']/b['mean']:.3f}")
EOF
  tail -n 1 "$results"
}

for c in $cases; do
  case $c in
  small)
    head -c 1024 /dev/urandom > small.src
    mkdir -p small.ours small.peer
    "$ours" -m 644 small.src small.ours/f
    "$peer" -m 644 small.src small.peer/f
    hyperfine -N --warmup 50 --min-runs 1000 --export-json small.json \
      -n ours "$ours -m 644 small.src small.ours/f" \
      -n "GNU install" "$peer -m 644 small.src small.peer/f"
    ratio "one small file per invocation" small.json
    ;;
  many)
    make_sources
    # Installing into a fresh directory each run: the directories are made
    # by the commands below, outside the timing.
    hyperfine --shell sh --warmup 3 --min-runs 30 --export-json many.json \
      --prepare "rm -rf many.ours many.peer; mkdir many.ours many.peer" \
      -n ours "$ours -m 644 $sources many.ours" \
      -n "GNU install" "$peer -m 644 $sources many.peer"
    ratio "1,000 files of 2 KB, one invocation" many.json
    ;;
  replace)
    make_sources
    rm -rf many.ours many.peer
    mkdir many.ours many.peer
    hyperfine --shell sh --warmup 3 --min-runs 20 --export-json replace.json \
      -n ours "$ours -m 644 $sources many.ours" \
      -n "GNU install" "$peer -m 644 $sources many.peer"
    ratio "1,000 files of 2 KB over existing targets" replace.json
    ;;
  big|digest)
    [ -f big.src ] || head -c 1073741824 /dev/urandom > big.src
    sync
    if [ "$c" = big ]; then
      hyperfine -N --warmup 1 --runs 10 --export-json big.json \
        --prepare "sh -c 'rm -f $work/big.ours $work/big.peer; sync'" \
        -n ours "$ours -m 644 big.src big.ours" \
        -n "GNU install" "$peer -m 644 big.src big.peer"
      ratio "one 1 GiB file" big.json
    else
      command -v openssl >/dev/null || { echo "openssl is not installed" >&2; exit 1; }
      hyperfine --shell sh --warmup 1 --runs 10 --export-json digest.json \
        --prepare "rm -f big.ours big.peer log; sync" \
        -n "ours -M log -h sha256" "$ours -M log -h sha256 -m 644 big.src big.ours" \
        -n "openssl dgst -sha256" "openssl dgst -sha256 big.src > sum" \
        -n "GNU install + sha256sum" "$peer -m 644 big.src big.peer && sha256sum big.peer > sum"
      ratio "one 1 GiB file with a SHA-256 digest, against openssl dgst alone" digest.json
      python3 - digest.json >> "$results" <<'EOF'
import json, sys
runs = json.load(open(sys.argv[1]))["results"]
ours, gnu = runs[0]["mean"], runs[2]["mean"]
print(f"  against GNU install + sha256sum ({gnu*1000:.0f} ms): {gnu/ours:.2f}x faster")
EOF
      tail -n 1 "$results"
      # Both must record the same digest.
      "$ours" -M log -h sha256 big.src big.ours
      sha256sum big.src > sum
      [ "$(sed 's/.*sha256=//' log)" = "$(cut -d' ' -f1 sum)" ] ||
        echo "  DIGEST MISMATCH: $(cat log) / $(cat sum)" | tee -a "$results"
    fi
    ;;
  compare)
    head -c 67108864 /dev/urandom > equal.src
    cp equal.src equal.ours
    cp equal.src equal.peer
    strace -f -qq -o trace -e trace=read,write,pread64,pwrite64,copy_file_range,sendfile \
      "$ours" -C -m 644 equal.src equal.ours
    python3 - trace >> "$results" <<'EOF'
import re, sys
read = written = calls = 0
for line in open(sys.argv[1]):
    m = re.search(r"^\d*\s*(\w+)\(.*\)\s+=\s+(-?\d+)", line)
    if not m or int(m.group(2)) < 0:
        continue
    name, count = m.group(1), int(m.group(2))
    if name in ("read", "pread64"):
        read += count
        calls += 1
    else:
        written += count
print(f"-C with an equal 64 MiB target: {read} bytes read "
      f"({read / 67108864:.2f} x 64 MiB) in {calls} reads, {written} bytes written")
EOF
    tail -n 1 "$results"
    inode_before=$(stat -c %i equal.ours)
    hyperfine -N --warmup 3 --min-runs 30 --export-json compare.json \
      -n ours "$ours -C -m 644 equal.src equal.ours" \
      -n "GNU install -C" "$peer -C -m 644 equal.src equal.peer"
    [ "$(stat -c %i equal.ours)" = "$inode_before" ] ||
      echo "  the equal target was replaced" | tee -a "$results"
    ratio "-C with an equal 64 MiB target" compare.json
    ;;
  sparse)
    rm -f sparse.src
    truncate -s 10G sparse.src
    printf data | dd of=sparse.src bs=4096 seek=0 conv=notrunc status=none
    printf data | dd of=sparse.src bs=4096 seek=1310720 conv=notrunc status=none
    hyperfine -N --warmup 1 --runs 10 --export-json sparse.json \
      --prepare "rm -f $work/sparse.ours $work/sparse.peer" \
      -n ours "$ours -m 644 sparse.src sparse.ours" \
      -n "GNU install" "$peer -m 644 sparse.src sparse.peer"
    "$ours" -m 644 sparse.src sparse.ours
    "$peer" -m 644 sparse.src sparse.peer
    ratio "a 10 GiB sparse file" sparse.json
    echo "  allocated: source $(du -k sparse.src | cut -f1) KiB, ours $(du -k sparse.ours | cut -f1) KiB, peer $(du -k sparse.peer | cut -f1) KiB" |
      tee -a "$results"
    rm -f sparse.src sparse.ours sparse.peer
    ;;
  *)
    echo "unknown case $c" >&2
    exit 1
    ;;
  esac
  rm -f big.ours big.peer
done
rm -f big.src

echo
echo "== $(uname -r), $(nproc) CPUs, $(stat -f -c %T "$work") at $base"
cat "$results"
