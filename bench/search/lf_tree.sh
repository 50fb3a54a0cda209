#!/bin/bash
# Times plseek without the layer's I/O workers (DOS_IO_THREADS=0) on a tree of LF-only text and
# binary data, where a file has few CRs or none and is read as lines of 2,048 bytes, against
# single-threaded ripgrep (rg -j1 -uuu) and grep -r, and an earlier plseek beside it when one is
# given. Every round runs every command once per search, one after another; a row's figure is the
# median over the rounds of the per-round ratio, so that a change of the machine's speed during
# the run touches the commands of a round alike. Also prints plseek's user and system time, and
# checks that the earlier plseek writes the same report byte for byte.
#
# Usage: bench/search/lf_tree.sh [options] [build directory]
#   --tree DIR     the tree to search (default: /usr/share, mostly LF text and compressed files)
#   --rounds N     rounds (default 7)
#   --base PATH    an earlier plseek to time beside this one (default: none)
# Needs the built plseek in the build directory (default: build), and hyperfine, ripgrep (rg),
# GNU grep, GNU time and python3 on the PATH. This script installs nothing.
set -euo pipefail

rounds=7
tree=/usr/share
base=
while [ $# -gt 0 ]; do
  case $1 in
    --tree) tree=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --base) base=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    -*) echo "lf_tree.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) break ;;
  esac
done
build=$(cd "${1:-build}" && pwd)
plseek=$build/plseek
# shellcheck source-path=SCRIPTDIR source=bench_tools.sh
source "$(dirname "$0")/bench_tools.sh"
require_bench_tools lf_tree.sh
[ -x "$plseek" ] || { echo "lf_tree.sh: $plseek is missing; build the target plseek" >&2; exit 1; }
if [ -n "$base" ]; then
  base=$(cd "$(dirname "$base")" && pwd)/$(basename "$base")
  [ -x "$base" ] || { echo "lf_tree.sh: $base is missing" >&2; exit 1; }
fi
cd "$tree"

nowhere=tarnwhistle      # in no file
common=which             # early in most text files, in no binary one
pattern='[0-9]+x[0-9]+'  # a class pattern: sizes like 640x480

# label|plseek arguments|grep and rg arguments: the searches, each with the same matches.
searches=(
  "nowhere|/E$nowhere|-i -F $nowhere"
  "common|/E$common|-i -F $common"
  "/R|/R /E$pattern|-i -E $pattern"
)
commands=()
for search in "${searches[@]}"; do
  IFS='|' read -r label ours theirs <<< "$search"
  commands+=("plseek $label|env DOS_IO_THREADS=0 $plseek *.* /S $ours")
  [ -z "$base" ] || commands+=("base $label|env DOS_IO_THREADS=0 $base *.* /S $ours")
  commands+=("rg $label|rg -j1 -uuu -m1 -n ${theirs/-E /}")
  commands+=("grep $label|env LC_ALL=C grep -r -m1 -n $theirs .")
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The same report from both plseeks, byte for byte, before anything is timed.
if [ -n "$base" ]; then
  for search in "${searches[@]}"; do
    IFS='|' read -r label ours _ <<< "$search"
    # shellcheck disable=SC2086  # the arguments are split on purpose
    DOS_IO_THREADS=0 "$plseek" '*.*' /S $ours > "$work/ours.txt" || true
    # shellcheck disable=SC2086
    DOS_IO_THREADS=0 "$base" '*.*' /S $ours > "$work/base.txt" || true
    if cmp -s "$work/ours.txt" "$work/base.txt"; then
      echo "same report as the base: $label ($(wc -l < "$work/ours.txt") lines)" >> "$work/extra.txt"
    else
      echo "lf_tree.sh: the reports of $label differ from the base's" >&2
      exit 1
    fi
  done
fi

hyperfine_rounds "$work" "$rounds" 1 "${commands[@]}"
rss=$( { DOS_IO_THREADS=0 /usr/bin/time -f '%M' "$plseek" '*.*' /S "/E$nowhere" > /dev/null; } 2>&1 \
  | tail -1)
echo "peak RSS of plseek /E$nowhere: $rss KiB" >> "$work/extra.txt"

python3 - "$work" "$rounds" "$tree" "${base:+1}" <<'PYTHON'
import json, statistics, sys
work, rounds, tree, has_base = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4] == "1"
runs = []  # per round: command -> (wall, user, system) in seconds
for r in range(1, rounds + 1):
    with open(f"{work}/round{r}.json") as f:
        runs.append({x["command"]: (x["mean"], x["user"], x["system"])
                     for x in json.load(f)["results"]})
def med(name, i):
    return statistics.median(run[name][i] for run in runs)
def ratio(a, b):
    return statistics.median(run[a][0] / run[b][0] for run in runs)
print(f"tree: {tree}; {rounds} rounds; plseek with DOS_IO_THREADS=0")
print()
print(f"{'command':16} {'wall ms':>9} {'user ms':>9} {'sys ms':>9}")
for name in runs[0]:
    print(f"{name:16} {med(name, 0) * 1000:9.1f} {med(name, 1) * 1000:9.1f} "
          f"{med(name, 2) * 1000:9.1f}")
print()
print("medians of the per-round ratios of the wall time")
for label in ("nowhere", "common", "/R"):
    row = f"{label:8}  plseek / rg -j1 {ratio(f'plseek {label}', f'rg {label}'):5.2f}"
    row += f"   plseek / grep -r {ratio(f'plseek {label}', f'grep {label}'):5.2f}"
    if has_base:
        row += f"   base / rg -j1 {ratio(f'base {label}', f'rg {label}'):5.2f}"
        row += f"   plseek / base {ratio(f'plseek {label}', f'base {label}'):5.2f}"
    print(row)
print()
print(open(f"{work}/extra.txt").read(), end="")
PYTHON
