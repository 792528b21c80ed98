#!/bin/sh
# The manual pages as mandoc's checker reads them: no message at all.
#   lint_manual_pages.sh PAGE ...
command -v mandoc >/dev/null || { echo "skipped: mandoc is not installed" >&2; exit 77; }
report=$(mandoc -Tlint -W all "$@" 2>&1)
status=$?
[ -z "$report" ] && [ "$status" -eq 0 ] && exit 0
printf '%s\n' "$report" >&2
exit 1
