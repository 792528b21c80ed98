# Shared by the install benchmarks: sourced after `set -eu`, with $here set
# to the top of the checkout, the script's own arguments in "$@" and
# $work_name naming its work directory.  Sets $ours, $cases (default
# $default_cases), $peer, $work (the current directory, removed at the end)
# and an empty $results file.

ours=${1:-${INSTALL:-$here/build/bin/install}}
[ $# -gt 0 ] && shift
cases=${*:-$default_cases}
peer=/usr/bin/install
case $ours in /*) ;; *) ours=$(pwd)/$ours ;; esac
[ -x "$ours" ] || { echo "no install binary at $ours" >&2; exit 1; }
[ -x "$peer" ] || { echo "no GNU install at $peer" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }

base=${BENCH_DIR:-/var/tmp}
if [ "$(stat -f -c %T "$base")" = tmpfs ]; then
  echo "$base is tmpfs; set BENCH_DIR to a directory on disk" >&2
  exit 1
fi
work=$(mktemp -d "$base/$work_name.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
cd "$work"
results=$work/results.txt
: > "$results"

# make_sources: the 1,000 files of 2 KB in many.src (once), and their names
# in $sources.
make_sources() {
  if [ ! -d many.src ]; then
    mkdir many.src
    i=0
    while [ $i -lt 1000 ]; do
      head -c 2048 /dev/urandom > "many.src/f$(printf %04d $i)"
      i=$((i + 1))
    done
  fi
  sources=$(ls many.src | sed 's|^|many.src/|' | tr '\n' ' ')
}
