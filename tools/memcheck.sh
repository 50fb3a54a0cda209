#!/bin/bash
# Runs plseek under valgrind's memcheck on the benchmark's generated tree: a literal search and
# a /R pattern search, both with /S over every file. Fails when memcheck reports any error or a
# definite leak.
#
# Usage: tools/memcheck.sh [build directory] [scale in percent]
# The build directory (default: build) is configured and built here if needed; the tree is
# generated at the given scale of its full size of about 300 MB (default 40) into a temporary
# directory that is removed at the end. Needs valgrind (apt-get install valgrind).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
scale=${2:-40}
command -v valgrind > /dev/null || { echo "memcheck.sh: valgrind is missing" >&2; exit 1; }
cmake -S . -B "$build" > /dev/null
cmake --build "$build" -j8 --target plseek plseek_gentree > /dev/null
plseek=$(cd "$build" && pwd)/plseek

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/search/plseek_gentree" "$work/tree" "$scale" > /dev/null

cd "$work/tree"
status=0
for search in "/Equokkaburg" "/R /E[0-9]+x[0-9]+"; do
  # Unquoted on purpose: the /R case is two arguments.
  # shellcheck disable=SC2086
  if valgrind --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=99 \
       --log-file="$work/memcheck.log" "$plseek" '*.*' /S $search > "$work/report.txt"; then
    result="passed"
  else
    result="FAILED (exit code $?)"
    status=1
    cat "$work/memcheck.log" >&2
  fi
  echo "memcheck: plseek *.* /S $search: $result, $(wc -l < "$work/report.txt") report lines"
  grep -E 'ERROR SUMMARY|in use at exit|definitely lost|All heap blocks' "$work/memcheck.log" |
    sed 's/^==[0-9]*== */  /'
done
exit $status
