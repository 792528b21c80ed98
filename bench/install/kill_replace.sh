#!/bin/sh
# SIGKILL at random moments while install replaces a large file: how often
# the target is left partial (neither the whole old nor the whole new
# version) and how often the whole new file is left under a temporary name
# "INS@..." beside it.
#
# usage: kill_replace.sh [path/to/install] [kills] [MiB]
#   defaults: build/bin/install, 100 kills, 128 MiB.  The work directory is
#   made under $BENCH_DIR (default /var/tmp, which should be ext4: the
#   rename over an existing file makes ext4 write the new one out at once)
#   and removed at the end.
set -eu

here=$(cd "$(dirname "$0")/../.." && pwd)
ours=${1:-$here/build/bin/install}
kills=${2:-100}
mib=${3:-128}
case $ours in /*) ;; *) ours=$(pwd)/$ours ;; esac
[ -x "$ours" ] || { echo "no install binary at $ours" >&2; exit 1; }
work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/kill-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

python3 - "$ours" "$kills" "$mib" "$work" <<'PY'
import os, random, signal, subprocess, sys, time
ours, kills, mib, work = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
os.chdir(work)
size = mib << 20
versions = []
for i in range(2):
    data = bytes([65 + i]) * size
    with open(f"v{i}", "wb") as f:
        f.write(data)
    versions.append(data)
with open("t", "wb") as f:
    f.write(versions[0])
os.sync()

def run_once(source):
    start = time.monotonic()
    subprocess.run([ours, source, "t"], check=True)
    return time.monotonic() - start

# The longest of a few whole runs bounds the moments a kill is tried at.
longest = max(run_once(f"v{i % 2}") for i in range(4))
random.seed(20261225)
partial = leftovers = old = new = 0
current = 1 if open("t", "rb").read(1) == b"B" else 0
for n in range(kills):
    nxt = 1 - current
    child = subprocess.Popen([ours, f"v{nxt}", "t"])
    time.sleep(random.uniform(0, longest))
    child.send_signal(signal.SIGKILL)
    child.wait()
    data = open("t", "rb").read()
    if data == versions[current]:
        old += 1
    elif data == versions[nxt]:
        new += 1
        current = nxt
    else:
        partial += 1
        with open("t", "wb") as f:
            f.write(versions[current])
    for name in os.listdir("."):
        if name.startswith("INS@"):
            leftovers += 1
            os.unlink(name)
print(f"{mib} MiB replacement, {kills} SIGKILLs over {longest*1000:.0f} ms runs: "
      f"{old} old, {new} new, {partial} partial targets, {leftovers} left under a temporary name")
PY
