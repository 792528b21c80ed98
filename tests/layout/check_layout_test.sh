#!/bin/sh
# Runs check_layout.sh on small made-up trees, each with the faults it must
# find (or with near misses it must let pass), and compares its report and
# exit status with what each should give.
set -eu

checker=${1:?usage: check_layout_test.sh path/to/check_layout.sh}
work=$(mktemp -d "${TMPDIR:-/tmp}/layout-test.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
failures=0

# N lines of a function body.
body() {
  i=0
  while [ "$i" -lt "$1" ]; do
    echo "  total += $i;"
    i=$((i + 1))
  done
}

# A fresh tree with the three source folders and one harmless module each.
new_tree() {
  tree=$work/$1
  mkdir -p "$tree/daemon" "$tree/install" "$tree/platform"
  printf '#pragma once\nint plain();\n' > "$tree/platform/plain.h"
  printf '#include "platform/plain.h"\n\nint plain() {\n  return 1;\n}\n' > "$tree/platform/plain.cc"
}

# Runs the checker on the tree and compares: the status, then the report
# (standard output) line for line.
expect() {
  expected_status=$1
  expected_report=$2
  set +e
  report=$(sh "$checker" "$tree" 2> "$work/stderr")
  status=$?
  set -e
  if [ "$status" -ne "$expected_status" ] || [ "$report" != "$expected_report" ]; then
    failures=$((failures + 1))
    echo "FAIL: ${tree##*/}: status $status (expected $expected_status)"
    echo "--- report:"
    printf '%s\n' "$report"
    echo "--- expected:"
    printf '%s\n' "$expected_report"
    echo "--- standard error:"
    cat "$work/stderr"
  else
    echo "ok: ${tree##*/}"
  fi
}

# --- a tree without faults, with what looks close to them ---------------------
new_tree clean
# A module includes its own header, and a chain without a way back.
printf '#pragma once\n#include "platform/plain.h"\nvoid a();\n' > "$tree/daemon/a.h"
printf '#include "daemon/a.h"\n#include "daemon/b.h"\nvoid a() {}\n' > "$tree/daemon/a.cc"
printf '#pragma once\nvoid b();\n' > "$tree/daemon/b.h"
printf '#include "daemon/b.h"\n#include <daemon/a.h>\nvoid b() {}\n' > "$tree/daemon/b.cc"
# Words that only contain the names, and the names outside platform/.
printf '// reinstall the installation of daemonic workflows\nint words();\n' > "$tree/platform/words.h"
printf '// the installer and its workers, run by sys-install\nint c();\n' > "$tree/install/c.h"
{
  # Exactly the longest body allowed; long blocks that are no function (a
  # struct and a table in an anonymous namespace); the option switch.
  echo '#include "install/options.h"'
  echo 'int sixty(int total) {'
  body 59
  echo '  return total;'
  echo '}'
  echo 'namespace {'
  echo 'struct record {'
  body 70 | sed 's/total += \(.*\);/int field\1;/'
  echo '};'
  echo 'const int TABLE[] = {'
  body 70 | sed 's/.*/  1,/'
  echo '};'
  echo '}  // namespace'
  echo 'void take_option(int total) {'
  body 80
  echo '}'
} > "$tree/install/options.cc"
expect 0 ""

# --- an include circle through three modules, one edge from a header ------------
new_tree circle
printf '#pragma once\nvoid one();\n' > "$tree/daemon/one.h"
printf '#include "daemon/one.h"\n\n#include "daemon/two.h"\nvoid one() {}\n' > "$tree/daemon/one.cc"
printf '#pragma once\n#include "daemon/three.h"\nvoid two();\n' > "$tree/daemon/two.h"
printf '#pragma once\nvoid three();\n' > "$tree/daemon/three.h"
printf '#include "daemon/three.h"\n#include "daemon/one.h"\nvoid three() {}\n' > "$tree/daemon/three.cc"
expect 1 "daemon/one.cc:3: include circle: daemon/one -> daemon/two -> daemon/three -> daemon/one (includes at daemon/one.cc:3, daemon/two.h:2, daemon/three.cc:2)"

# --- two circles through one module, across folders --------------------------------
new_tree circles
printf '#include "install/x.h"\n#include "daemon/y.h"\n#include "install/z.h"\n' > "$tree/install/x.cc"
printf '#include "install/x.h"\n' > "$tree/daemon/y.cc"
printf '#include "install/x.h"\n' > "$tree/install/z.h"
expect 1 "daemon/y.cc:1: include circle: daemon/y -> install/x -> daemon/y (includes at daemon/y.cc:1, install/x.cc:2)
install/x.cc:3: include circle: install/x -> install/z -> install/x (includes at install/x.cc:3, install/z.h:1)"

# --- platform/ naming the programs and the installer's concepts ---------------------
new_tree names
printf '// Used by the Installer.\nint f();\n' > "$tree/platform/f.h"
printf '#include "platform/f.h"\n// Unlike sys-daemon, or (install'"'"'s workers) here.\nint f() { return 0; }\n' > "$tree/platform/f.cc"
printf 'const char* WHO = "daemon";\nint worker_count;\n' > "$tree/platform/g.cc"
expect 1 "platform/f.cc:2: platform/ names \"sys-daemon\", \"install\", \"workers\": // Unlike sys-daemon, or (install's workers) here.
platform/f.h:1: platform/ names \"installer\": // Used by the Installer.
platform/g.cc:1: platform/ names \"daemon\": const char* WHO = \"daemon\";"

# --- long function bodies -----------------------------------------------------------
new_tree long
{
  echo 'int sixty_one(int total) {'
  body 61
  echo '}'
  echo 'namespace report {'
  echo 'namespace {'
  echo '// Braces in comments { and texts must not count.'
  echo '[[noreturn]] __attribute__((format(printf, 1, 2))) void'
  echo 'inner(const char* format,'
  echo '      ...) {'
  echo '  const char* text = "}}";  /* } */'
  echo "  char close = '}';"
  body 60
  echo '}'
  echo '}  // namespace'
  echo '}  // namespace report'
} > "$tree/daemon/long.cc"
{
  # The exemption is by file and name: the same name elsewhere is no switch.
  echo 'void take_option(int total) {'
  body 61
  echo '}'
} > "$tree/install/other.cc"
expect 1 "daemon/long.cc:1: sixty_one has a body of 61 lines (at most 60)
daemon/long.cc:67: inner has a body of 62 lines (at most 60)
install/other.cc:1: take_option has a body of 61 lines (at most 60)"

# --- a tree the checker cannot read ---------------------------------------------------
new_tree empty
rm -r "$tree/daemon" "$tree/install" "$tree/platform"
expect 2 ""

if [ "$failures" -gt 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
