#!/bin/bash
# Times plseek against grep and ripgrep (single-threaded) on trees of many small CR-LF files,
# where finding, opening, reading and closing each file costs more than searching it, and
# prints the medians, the time per file, the ratios, whether the tools agree, the peak RSS of
# plseek and, where strace is at hand, plseek's system calls on the 150,000-file tree.
#
# Usage: bench/search/many_files.sh [options] [build directory]
#   --rounds N       rounds, each running every tool on every tree (default 5)
#   --runs N         timed runs of each command per round, after one warmup run (default 3)
#   --plseek PATH    the plseek to time (default: $PLSEEK, else <build>/plseek), so that
#                    another build can be timed over the same trees
#   --trees DIR      where the trees live (default: $PLSEEK_MANY_TREES, else
#                    <build>/bench-many)
# The build directory (default: build) gives plseek_genmany, which builds a missing tree, and
# the default plseek. Needs hyperfine, ripgrep (rg), GNU grep, GNU time and python3; strace
# is optional. On Debian: apt-get install -y hyperfine ripgrep time python3 strace.
# This script installs nothing.
#
# The trees are built once and reused; delete one to build it again:
#   FLAT100K  100,000 files in one directory, searched with  plseek *.TXT /Eneedle
#   TREE150K  150,000 files in 600 directories, 3 levels,   plseek *.TXT /S /Eneedle
#   TREE500K  500,000 files in 2,000 directories, 4 levels, plseek *.TXT /S /Eneedle
# A tree is written under the name <tree>.part and renamed when complete, so that a broken
# build is never taken for a tree. A tree for which the file system has too little room
# (inodes or space) is said so and skipped. Every round runs plseek, grep and rg one after
# another on each tree, so that a change of the machine's speed during the run touches them
# all alike; output goes to a pipe and the cache is warm.
set -euo pipefail

rounds=5
runs=3
plseek=${PLSEEK:-}
trees=${PLSEEK_MANY_TREES:-}
build=
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --plseek) plseek=$2; shift 2 ;;
    --trees) trees=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    -*) echo "many_files.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
for count in "$rounds" "$runs"; do
  if ! [[ $count =~ ^[1-9][0-9]*$ ]]; then
    echo "many_files.sh: --rounds and --runs take a number of 1 or more, not '$count'" >&2
    exit 2
  fi
done
build=$(cd "${build:-build}" && pwd)
plseek=${plseek:-$build/plseek}
trees=${trees:-$build/bench-many}
genmany=$build/bench/search/plseek_genmany

# shellcheck source-path=SCRIPTDIR source=bench_tools.sh
source "$(dirname "$0")/bench_tools.sh"
require_bench_tools many_files.sh
if [ ! -x "$plseek" ]; then
  echo "many_files.sh: $plseek is missing; build the target plseek or name one with --plseek" >&2
  exit 1
fi
plseek=$(cd "$(dirname "$plseek")" && pwd)/$(basename "$plseek")

started=$SECONDS
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/built.txt"
mkdir -p "$trees"
trees=$(cd "$trees" && pwd)

# name files directories: the trees, in the order they are timed.
layouts=("FLAT100K 100000 0" "TREE150K 150000 600" "TREE500K 500000 2000")
present=()
for layout in "${layouts[@]}"; do
  read -r name files dirs <<< "$layout"
  tree=$trees/$name
  if [ -d "$tree" ]; then
    echo "$name: reusing $tree" | tee -a "$work/built.txt" >&2
    present+=("$layout")
    continue
  fi
  if [ ! -x "$genmany" ]; then
    echo "many_files.sh: $genmany is missing; build the target plseek_genmany first" >&2
    exit 1
  fi
  # Room: an inode per entry, a 4 KiB block per file and a few for the larger ones, 16 KiB
  # per directory, and 1 GiB left over for everyone else. A file system that counts no
  # inodes (total 0) has no such limit.
  rm -rf "$tree.part"
  read -r inodes ifree < <(df -P -i "$trees" | awk 'NR == 2 { print $2, $4 }')
  kfree=$(df -P -k "$trees" | awk 'NR == 2 { print $4 }')
  need_inodes=$((files + dirs + 10000))
  need_k=$((files * 5 + dirs * 16 + 1048576))
  if { [ "$inodes" -gt 0 ] && [ "$ifree" -lt "$need_inodes" ]; } || [ "$kfree" -lt "$need_k" ]; then
    echo "$name: skipped: not enough room in $trees: needs $need_inodes inodes and" \
         "$((need_k / 1024)) MiB, has $ifree inodes and $((kfree / 1024)) MiB free" |
      tee -a "$work/built.txt" >&2
    continue
  fi
  echo "$name: building $tree ($files files, $dirs directories;" \
       "$ifree inodes and $((kfree / 1024)) MiB free)" >&2
  begin=$SECONDS
  "$genmany" "$tree.part" "$files" "$dirs" > "$work/$name.gen"
  mv "$tree.part" "$tree"
  echo "$name: built in $((SECONDS - begin)) s:$(cut -d: -f2- "$work/$name.gen")" |
    tee -a "$work/built.txt" >&2
  present+=("$layout")
done
if [ ${#present[@]} -eq 0 ]; then
  echo "many_files.sh: no tree to time" >&2
  exit 1
fi

# The plseek arguments for a tree: /S where there are directories.
plseek_args() { if [ "$1" -eq 0 ]; then echo "*.TXT"; else echo "*.TXT /S"; fi; }

timing=$SECONDS
for round in $(seq 1 "$rounds"); do
  for layout in "${present[@]}"; do
    read -r name files dirs <<< "$layout"
    echo "round $round of $rounds: $name" >&2
    # -N: no shell between hyperfine and the program, so *.TXT reaches plseek as it is; -i:
    # grep and rg end with 1 when they find nothing; output to a pipe, as a user's pager or
    # script would take it.
    if ! (cd "$trees/$name" && hyperfine -N -i --style none --output=pipe --warmup 1 \
        --runs "$runs" --export-json "$work/$name.round$round.json" \
        --command-name plseek "$plseek $(plseek_args "$dirs") /Eneedle" \
        --command-name grep "env LC_ALL=C grep -r -i -F -m1 -n needle ." \
        --command-name rg "rg -j1 -uuu -i -F -m1 -n needle" \
        > /dev/null 2> "$work/hyperfine.log"); then
      cat "$work/hyperfine.log" >&2
      exit 1
    fi
  done
done
timing=$((SECONDS - timing))

# Per tree: files with a hit from each tool (plseek in the compiler layout, one line per hit)
# and the peak RSS of plseek. plseek writes to a pipe here too: to a character device such as
# /dev/null it would flush after every line.
checks=$SECONDS
for layout in "${present[@]}"; do
  read -r name files dirs <<< "$layout"
  # shellcheck disable=SC2046  # the arguments are meant to split, and *.TXT not to expand
  (
    set -f
    cd "$trees/$name"
    hits_plseek=$("$plseek" $(plseek_args "$dirs") /D /Eneedle | grep -c 'MATCH FOUND' || true)
    hits_grep=$(LC_ALL=C grep -r -i -F -l needle . | wc -l)
    hits_rg=$(rg -j1 -uuu -i -F -l needle | wc -l)
    rss=$( { /usr/bin/time -f '%M' -o "$work/$name.rss" "$plseek" $(plseek_args "$dirs") /Eneedle |
             cat > /dev/null; } && tail -1 "$work/$name.rss")
    echo "$name $hits_plseek $hits_grep $hits_rg $rss"
  ) >> "$work/extra.txt"
done

# System calls of plseek on the 150,000-file tree, as counted by strace.
strace_note=
if ! command -v strace > /dev/null; then
  strace_note="strace is not on the PATH: no system call counts"
  strace_note+=" (On Debian: apt-get install -y strace)"
elif [ ! -d "$trees/TREE150K" ]; then
  strace_note="TREE150K is missing: no system call counts"
else
  (cd "$trees/TREE150K" && strace -c -f -o "$work/strace.txt" "$plseek" '*.TXT' /S /Eneedle |
    cat > /dev/null) || strace_note="strace failed: no system call counts"
fi
checks=$((SECONDS - checks))

python3 - "$work" "$rounds" "$runs" "$plseek" "$trees" "$timing" "$checks" "$strace_note" \
  "${present[@]}" <<'PYTHON'
import json, statistics, sys
work, rounds, runs, plseek, trees, timing, checks, strace_note = sys.argv[1:9]
rounds, runs = int(rounds), int(runs)
layouts = [entry.split() for entry in sys.argv[9:]]
tools = ("plseek", "grep", "rg")
GOAL = 0.9  # plseek's time over that of the faster of grep and rg

median = {}  # (tree, tool) -> seconds
for name, files, dirs in layouts:
    times = {}
    for r in range(1, rounds + 1):
        with open(f"{work}/{name}.round{r}.json") as f:
            for result in json.load(f)["results"]:
                times.setdefault(result["command"], []).extend(result["times"])
    for tool in tools:
        median[name, tool] = statistics.median(times[tool])

print(f"plseek: {plseek}")
print(f"trees:  {trees}; {rounds} rounds of {runs} runs each, after one warmup run per round")
print(open(f"{work}/built.txt").read(), end="")
print()
print(f"{'tree':9} {'files':>7} {'dirs':>5}  {'plseek ms':>9} {'grep ms':>8} {'rg ms':>8}"
      f"  {'/grep':>6} {'/rg':>6} {'/best':>6}  goal <= {GOAL}")
for name, files, dirs in layouts:
    p, g, r = (median[name, tool] for tool in tools)
    best = min(g, r)
    verdict = "ok" if p / best <= GOAL else "MISSED"
    print(f"{name:9} {int(files):7} {int(dirs):5}  {p * 1e3:9.1f} {g * 1e3:8.1f} {r * 1e3:8.1f}"
          f"  {p / g:6.2f} {p / r:6.2f} {p / best:6.2f}  {verdict}")
print()
print("time per file, µs:")
for name, files, dirs in layouts:
    row = "  ".join(f"{tool} {median[name, tool] / int(files) * 1e6:5.2f}" for tool in tools)
    print(f"  {name:9} {row}")
names = [layout[0] for layout in layouts]
if "TREE150K" in names and "TREE500K" in names:
    small = median["TREE150K", "plseek"] / 150000 * 1e6
    large = median["TREE500K", "plseek"] / 500000 * 1e6
    print(f"linearity: plseek {large:.2f} µs/file on TREE500K, {small:.2f} on TREE150K, "
          f"ratio {large / small:.2f} (1.00 is linear)")
else:
    print("linearity: needs both TREE150K and TREE500K")
print()

print("files with a hit (the generator puts the needle into every 50th file):")
files_of = {name: int(files) for name, files, dirs in layouts}
for line in open(f"{work}/extra.txt"):
    name, hp, hg, hr, rss = line.split()
    planted = (files_of[name] + 49) // 50
    verdict = "agree" if int(hp) == int(hg) == int(hr) == planted else "DISAGREE"
    print(f"  {name:9} plseek {hp:>6}  grep {hg:>6}  rg {hr:>6}  planted {planted:6}  {verdict}")
print("peak RSS of plseek, KiB:")
for line in open(f"{work}/extra.txt"):
    name, hp, hg, hr, rss = line.split()
    print(f"  {name:9} {rss}")
print()

if strace_note:
    print(strace_note)
else:
    calls = {}
    for line in open(f"{work}/strace.txt"):
        fields = line.split()
        if len(fields) >= 5 and fields[3].isdigit() and not fields[-1].startswith("-"):
            calls[fields[-1]] = int(fields[3])
    total = calls.pop("total", sum(calls.values()))
    print("system calls of plseek *.TXT /S /Eneedle on TREE150K (strace -c -f),")
    print("with the calls per file of 150,000:")
    # The calls of finding, opening and reading files, always; then any other call that
    # comes a thousand times or more.
    wanted = ["openat", "newfstatat", "statx", "fstat", "read", "getdents64", "write"]
    others = sorted((call for call in calls if call not in wanted and calls[call] >= 1000),
                    key=lambda call: -calls[call])
    for call in wanted + others:
        count = calls.get(call, 0)
        print(f"  {call:12} {count:9}  {count / 150000:6.2f}")
    print(f"  {'total':12} {total:9}  {total / 150000:6.2f}")
print()
print(f"timed rounds took {timing} s, the checks after them {checks} s")
PYTHON
echo "whole run took $((SECONDS - started)) s"
