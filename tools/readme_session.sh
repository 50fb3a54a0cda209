#!/usr/bin/env bash
# The README's plseek session, run for real: copies the sample tree tools/session/ to
# /tmp/pldemo, gives its files CR LF line ends and fixed times, runs plseek there and prints the
# session as a terminal shows it: each command after "$ ", then what it wrote, with the CR of
# every line end dropped and a line end added after a last line that has none (where the next
# prompt would stand). The README's console blocks between its session markers, read in order,
# are exactly this output, and a test keeps them so.
#
# Usage: tools/readme_session.sh [--private-tmp] [BUILD_DIR]
#   BUILD_DIR      the build directory whose plseek runs (default: build, as in the README)
#   --private-tmp  run in a mount namespace of its own whose /tmp is empty but for the source
#                  and build directories (bound back at their paths where they lie below /tmp),
#                  so that the session neither sees nor touches the machine's /tmp/pldemo and
#                  several runs can go at once. Needs unshare(1) and user namespaces; exits
#                  with 77 where they cannot be had.
#
# The sample tree is this repository's own text, kept apart from the sources so that the
# session changes only when the session is meant to change.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd -P)

if [[ ${1-} == --private-tmp ]]; then
  shift
  build_dir=$(cd "${1:-$source_dir/build}" && pwd -P)
  namespace=(unshare --user --map-root-user --mount --propagation private)
  if ! "${namespace[@]}" true 2>/dev/null; then
    echo "readme_session.sh: no private /tmp here (unshare --user --mount failed)" >&2
    exit 77
  fi
  # Both directories stay open across the mount of the empty /tmp, which would hide them.
  exec "${namespace[@]}" bash -c '
    set -euo pipefail
    exec 3<"$1" 4<"$2"
    mount -t tmpfs tmpfs /tmp
    for bound in "3 $1" "4 $2"; do
      fd=${bound%% *} dir=${bound#* }
      case $dir in
        /tmp/*) mkdir -p "$dir" && mount --bind --no-canonicalize "/proc/self/fd/$fd" "$dir" ;;
      esac
    done
    exec 3<&- 4<&-
    exec bash "$1/tools/readme_session.sh" "$2"' bash "$source_dir" "$build_dir"
fi

build_dir=$(cd "${1:-$source_dir/build}" && pwd -P)
[[ -x $build_dir/plseek ]] || { echo "readme_session.sh: no $build_dir/plseek" >&2; exit 2; }

# The same times and messages wherever it runs.
export TZ=UTC LC_ALL=C
cd "$source_dir"
screen=$(mktemp)
trap 'rm -f "$screen"' EXIT

# Shows a command as typed.
show() { printf '$ %s\n' "$1"; }

# Shows a command, runs it in this shell (so that cd and export last) and shows its output.
run() {
  show "$1"
  eval "$1" >"$screen" 2>&1 || true
  tr -d '\r' <"$screen"
  if [[ -s $screen && $(tail -c 1 "$screen" | od -An -c | tr -d ' ') != '\n' ]]; then echo; fi
}

# The README says build/ of the repository root; the run uses the build directory it was given.
show 'export PATH="$PWD/build:$PATH"'
export PATH="$build_dir:$PATH"

run 'plseek --help'
run 'mkdir -p /tmp/pldemo && cp -r tools/session/. /tmp/pldemo'
run "find /tmp/pldemo -type f -exec sed -i 's/\$/\\r/' {} +"
run "find /tmp/pldemo -type f -exec touch -d '1994-03-15 09:41' {} +"
run "touch -d '1993-11-02 16:20' /tmp/pldemo/old/labels.c"
run 'cd /tmp/pldemo'
run "plseek '*.c' /S /Efopen"
run "plseek '*.c' /S /C /D /EPRN"
run "plseek '*.c' '*.h' /R '/E%{int}|{void} +printer_'"
run "plseek '*.*' /W /Eprinter"
run "plseek '*.txt' /Eout   of   paper"
run "plseek '*.txt' /Ezebra; echo \"exit status \$?\""
