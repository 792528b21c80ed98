#!/bin/sh
# Checks how the sources under ROOT (the top of a checkout) hang together:
#  - no circle of includes between modules (a module is a source file and its
#    header together: daemon/relay.cc and daemon/relay.h are daemon/relay);
#  - platform/ names neither program nor the installer's concepts, so that
#    either program can take it as it is;
#  - no function body in daemon/, install/ or platform/ is longer than
#    MAX_BODY lines, but for the switches over the options.
# Prints each fault as FILE:LINE: WHAT and exits 1 if there is any.
set -eu

if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 source-root" >&2
  exit 2
fi
cd "$1"

MAX_BODY=60
# The functions that hold the switch over every option: long, and clearer
# whole than cut into pieces.
LONG_SWITCHES="daemon/options.cc:take_supervising_option
daemon/options.cc:take_plain_option
install/options.cc:take_option"

sources=$(find daemon install platform -maxdepth 1 -type f \( -name '*.cc' -o -name '*.h' \) \
  2>/dev/null | LC_ALL=C sort)
if [ -z "$sources" ]; then
  echo "$1: no sources under daemon/, install/ or platform/" >&2
  exit 2
fi
platform_sources=$(printf '%s\n' "$sources" | grep '^platform/' || true)
code=$(printf '%s\n' "$sources" | grep '\.cc$' || true)
faults=0

# --- include circles --------------------------------------------------------
# Every elementary circle once, from its smallest module, with where each of
# its includes is.
# shellcheck disable=SC2086
circles=$(awk '
  function module(path) { sub(/\.(cc|h)$/, "", path); return path }
  FNR == 1 { from = module(FILENAME) }
  /^[ \t]*#[ \t]*include[ \t]*"(daemon|install|platform)\/[^"]*\.h"/ {
    to = $0
    sub(/^[^"]*"/, "", to)
    sub(/".*$/, "", to)
    to = module(to)
    if (to == from || ((from, to) in at)) next
    at[from, to] = FILENAME ":" FNR
    if (!(from in seen)) { seen[from] = 1; names[++count] = from }
    if (!(to in seen)) { seen[to] = 1; names[++count] = to }
    next_of[from] = next_of[from] " " to
  }
  function walk(node, depth,    list, n, i, next_node, j, text, where) {
    path[depth] = node
    on_path[node] = 1
    n = split(next_of[node], list, " ")
    for (i = 1; i <= n; i++) {
      next_node = list[i]
      if (next_node == start) {
        text = ""; where = ""
        for (j = 0; j <= depth; j++) {
          text = text path[j] " -> "
          where = where (j ? ", " : "") at[path[j], (j < depth ? path[j + 1] : start)]
        }
        first = at[start, (depth > 0 ? path[1] : start)]
        print first ": include circle: " text start " (includes at " where ")"
      } else if (rank[next_node] > rank[start] && !(next_node in on_path)) {
        walk(next_node, depth + 1)
      }
    }
    delete on_path[node]
    delete path[depth]
  }
  END {
    # Ranks by name, so that each circle is reported from the same module.
    for (i = 1; i <= count; i++) {
      r = 1
      for (j = 1; j <= count; j++) if (names[j] < names[i]) r++
      rank[names[i]] = r
    }
    for (r = 1; r <= count; r++)
      for (i = 1; i <= count; i++)
        if (rank[names[i]] == r) { start = names[i]; walk(start, 0) }
  }
' $sources)
if [ -n "$circles" ]; then
  printf '%s\n' "$circles"
  faults=$((faults + $(printf '%s\n' "$circles" | wc -l)))
fi

# --- platform/ names no program -----------------------------------------------
if [ -n "$platform_sources" ]; then
  # shellcheck disable=SC2086
  names=$(awk '
    {
      rest = tolower($0)
      found = ""
      while (match(rest, /(^|[^a-z0-9_])(sys-install|sys-daemon|installers?|installs?|daemons?|workers?)([^a-z0-9_]|$)/)) {
        word = substr(rest, RSTART, RLENGTH)
        sub(/^[^a-z]/, "", word)
        sub(/[^a-z]$/, "", word)
        found = found (found == "" ? "" : ", ") "\"" word "\""
        rest = substr(rest, RSTART + RLENGTH - 1)
      }
      if (found != "") {
        line = $0
        sub(/^[ \t]+/, "", line)
        print FILENAME ":" FNR ": platform/ names " found ": " line
      }
    }
  ' $platform_sources)
  if [ -n "$names" ]; then
    printf '%s\n' "$names"
    faults=$((faults + $(printf '%s\n' "$names" | wc -l)))
  fi
fi

# --- long functions -------------------------------------------------------------
# Braces are counted outside comments, strings and character literals.  A
# function starts at a line ending in "{" outside any block but namespaces
# (and extern "C"), that is no type's nor an initializer's, and its body is
# the lines between that line and the one of its closing brace.
if [ -n "$code" ]; then
  # shellcheck disable=SC2086
  long=$(awk -v max="$MAX_BODY" -v exempt="$LONG_SWITCHES" '
    BEGIN {
      n = split(exempt, list, "\n")
      for (i = 1; i <= n; i++) exempted[list[i]] = 1
    }
    FNR == 1 { depth = 0; containers = 0; in_comment = 0; open = 0; statement = "" }
    # The line without comments, string and character literals.
    function code_of(text,    out, i, c, quote) {
      out = ""
      for (i = 1; i <= length(text); i++) {
        c = substr(text, i, 1)
        if (in_comment) {
          if (c == "*" && substr(text, i + 1, 1) == "/") { in_comment = 0; i++ }
          continue
        }
        if (c == "/" && substr(text, i + 1, 1) == "/") break
        if (c == "/" && substr(text, i + 1, 1) == "*") { in_comment = 1; i++; continue }
        if (c == "\"" || c == "\047") {
          quote = c
          for (i++; i <= length(text); i++) {
            c = substr(text, i, 1)
            if (c == "\\") i++
            else if (c == quote) break
          }
          out = out quote quote
          continue
        }
        out = out c
      }
      return out
    }
    {
      line = code_of($0)
      container_line = 0
      if (line ~ /^[ \t]*#/) { statement = ""; next }
      outside = (depth == containers)
      if (outside) {
        if (statement ~ /^[ \t]*$/) statement_line = FNR
        statement = statement " " line
      }
      starts = 0
      if (outside && line ~ /\{[ \t]*$/) {
        head = statement
        sub(/^[ \t]*(template[ \t]*<[^>]*>[ \t]*)?/, "", head)
        if (head ~ /^(namespace|extern)([^A-Za-z0-9_]|$)/) container_line = 1
        if (!container_line && head !~ /^(struct|class|enum|union)([^A-Za-z0-9_]|$)/ &&
            head !~ /=[ \t]*\{[ \t]*$/ && head ~ /\(/) {
          name = head
          gsub(/__attribute__[ \t]*\(\([^()]*(\([^()]*\)[^()]*)*\)\)/, "", name)
          sub(/[ \t]*\(.*$/, "", name)
          sub(/^.*[^A-Za-z0-9_:~]/, "", name)
          starts = 1
        }
      }
      for (i = 1; i <= length(line); i++) {
        c = substr(line, i, 1)
        if (c == "{") {
          depth++
          if (outside && container_line && depth == containers + 1) containers++
        } else if (c == "}") {
          if (depth == containers && containers > 0) containers--
          depth--
        }
      }
      if (starts) { open = 1; open_line = FNR; open_name = name; open_at = statement_line }
      if (open && depth == containers && FNR > open_line) {
        body = FNR - open_line - 1
        if (body > max && !((FILENAME ":" open_name) in exempted))
          print FILENAME ":" open_at ": " open_name " has a body of " body \
            " lines (at most " max ")"
        open = 0
      }
      if (depth == containers && line ~ /[;}][ \t]*$/) statement = ""
      if (depth == containers && line ~ /^[ \t]*$/) statement = ""
    }
  ' $code)
  if [ -n "$long" ]; then
    printf '%s\n' "$long"
    faults=$((faults + $(printf '%s\n' "$long" | wc -l)))
  fi
fi

if [ "$faults" -gt 0 ]; then
  echo "$faults layout fault(s) in $1" >&2
  exit 1
fi
