#!/bin/sh
# Builds the Debian package with tools/package, has lintian check it, unpacks
# it into a scratch root and runs both programs from there.
# Usage: package_test.sh SOURCE_DIR.  Exits 77 (skipped) without the tools.
set -eu
source_dir=$(cd "$1" && pwd)

for tool in dpkg-buildpackage dh lintian readelf; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is missing (tools/build installs it, as root)"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/package_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

version=$(sed -n 's/^project(systools VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
if [ -z "$version" ]; then
  echo "FAIL: no project version in CMakeLists.txt" >&2
  exit 1
fi

in_git=false
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  in_git=true
  git -C "$source_dir" status --porcelain --ignored >"$work/status.before"
fi

if ! TMPDIR=$work "$source_dir/tools/package" "$work/out" >"$work/package.log" 2>&1; then
  tail -n 60 "$work/package.log" >&2
  echo "FAIL: tools/package failed" >&2
  exit 1
fi

if $in_git; then
  git -C "$source_dir" status --porcelain --ignored >"$work/status.after"
  diff "$work/status.before" "$work/status.after" >&2 ||
    fail "building the package changed the checkout"
fi

# The changelog's version has to follow the project's.
deb=$work/out/systools_${version}_$(dpkg --print-architecture).deb
changes=$work/out/systools_${version}_$(dpkg --print-architecture).changes
if [ ! -f "$deb" ] || [ ! -f "$changes" ]; then
  ls "$work/out" >&2
  echo "FAIL: no $deb and .changes: is debian/changelog at version $version?" >&2
  exit 1
fi

# Default level: errors and warnings, of the source package and the .debs.
# Its own notes (such as running as root) go to standard error, and the files
# it leaves in TMPDIR go with the scratch directory.
[ -f "$work/out/systools_$version.dsc" ] || fail "no source package systools_$version.dsc"
if ! TMPDIR=$work lintian "$changes" >"$work/lintian.out" 2>"$work/lintian.err"; then
  cat "$work/lintian.err" >&2
  fail "lintian failed"
fi
if [ -s "$work/lintian.out" ]; then
  cat "$work/lintian.out" >&2
  fail "lintian reports the package"
fi

root=$work/root
dpkg -x "$deb" "$root"

if output=$("$root/usr/bin/sys-install" --version 2>&1); then
  case $output in
    *" $version") ;;
    *) fail "sys-install --version printed '$output', not version $version" ;;
  esac
else
  fail "sys-install --version exited with $?: $output"
fi

if output=$("$root/usr/sbin/sys-daemon" --help 2>&1); then
  echo "$output" | grep -qi usage || fail "sys-daemon --help printed no usage: $output"
else
  fail "sys-daemon --help exited with $?: $output"
fi

for page in usr/share/man/man1/sys-install.1.gz usr/share/man/man8/sys-daemon.8.gz; do
  if [ ! -f "$root/$page" ]; then
    fail "no manual page $page"
  elif ! gzip -dc "$root/$page" | grep -q '^\.TH '; then
    fail "$page is no gzipped manual page"
  fi
done
# The manual's recipes call the program where the package puts it.
page=$root/usr/share/man/man8/sys-daemon.8.gz
if [ -f "$page" ]; then
  gzip -dc "$page" | grep -q '^exec /usr/sbin/sys-daemon ' ||
    fail "the manual's recipes do not call /usr/sbin/sys-daemon"
  ! gzip -dc "$page" | grep -q '/usr/local/sbin/sys-daemon' ||
    fail "the manual names /usr/local/sbin/sys-daemon"
fi
unzipped=$(find "$root/usr/share/man" -type f ! -name '*.gz')
[ -z "$unzipped" ] || fail "manual pages left uncompressed: $unzipped"

# Plain names would shadow coreutils's install and the daemon package's
# daemon, or clash with their manual pages.
plain=$(cd "$root" && find . \( -path '*bin/install' -o -path '*bin/daemon' \
  -o -path './usr/share/man/man*/install.*' -o -path './usr/share/man/man*/daemon.*' \) -print)
[ -z "$plain" ] || fail "the package ships plain names: $plain"

# No file of the package may belong to a package installed here already.
for path in $(cd "$root" && find . ! -type d | sed 's/^\.//'); do
  owner=$(dpkg-query -S "$path" 2>/dev/null | grep -v '^systools:' || true)
  [ -z "$owner" ] || fail "$path is already shipped by $owner"
done

# dpkg-buildflags's LDFLAGS reached the link (hardening=+all asks for bindnow).
for program in usr/bin/sys-install usr/sbin/sys-daemon; do
  [ -f "$root/$program" ] || continue  # reported above
  readelf -dW "$root/$program" | grep -q 'BIND_NOW' || fail "$program is not linked with -z now"
  readelf -lW "$root/$program" | grep -q 'GNU_RELRO' || fail "$program is not linked with -z relro"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package $deb: lintian clean, both programs run from it"
