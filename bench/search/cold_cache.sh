#!/bin/bash
# Times plseek against ripgrep, single-threaded and with all its threads, and GNU grep on trees
# that are not in memory: the kernel's caches are dropped before every run of every tool. Prints
# the medians and the ratios, with the goals marked.
#
# Usage: bench/search/cold_cache.sh [options] [build directory]
#   --rounds N     rounds, each running every command once on every tree (default 5)
#   --plseek PATH  the plseek to time (default: $PLSEEK, else <build>/plseek)
#   --trees DIR    where many_files.sh keeps its trees (default: $PLSEEK_MANY_TREES, else
#                  <build>/bench-many); its 150,000-file tree is used when it is there
# Needs root, to drop the caches (sync; echo 3 > /proc/sys/vm/drop_caches): without root it
# says so and stops. Needs ripgrep (rg), GNU grep and python3; the 300 MB tree of run_bench.sh
# (<build>/bench-tree) is generated when it is missing, by plseek_gentree of the build.
# On Debian: apt-get install -y ripgrep python3. This script installs nothing.
#
# Every round runs the commands one after another, each after a fresh drop of the caches, so
# that a change of the machine's or the disk's speed touches them all alike. Output goes to a
# pipe, as a user's pager or script would take it.
set -euo pipefail

rounds=5
plseek=${PLSEEK:-}
trees=${PLSEEK_MANY_TREES:-}
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --plseek) plseek=$2; shift 2 ;;
    --trees) trees=$2; shift 2 ;;
    -*) echo "cold_cache.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
build=$(cd "${1:-build}" && pwd)
plseek=${plseek:-$build/plseek}
trees=${trees:-$build/bench-many}

if [ "$(id -u)" != 0 ] || ! [ -w /proc/sys/vm/drop_caches ]; then
  echo "cold_cache.sh: dropping the caches needs root (and a writable /proc/sys/vm/drop_caches);" \
       "run it as root" >&2
  exit 1
fi
missing=()
for tool in rg grep python3; do
  command -v "$tool" > /dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "cold_cache.sh: missing: ${missing[*]}" >&2
  echo "On Debian: apt-get install -y ripgrep python3" >&2
  exit 1
fi
gentree=$build/bench/search/plseek_gentree
for program in "$plseek" "$gentree"; do
  if [ ! -x "$program" ]; then
    echo "cold_cache.sh: $program is missing; build the targets plseek and plseek_gentree" >&2
    exit 1
  fi
done

bench_tree=$build/bench-tree
[ -d "$bench_tree" ] || "$gentree" "$bench_tree"

planted=quokkaburg  # in every tenth file
nowhere=tarnwhistle # in no file

# tree|name|command: every command of a round, in the order they run.
commands=()
for case in nowhere planted; do
  text=${!case}
  commands+=(
    "$bench_tree|plseek $case|$plseek *.* /S /E$text"
    "$bench_tree|rg -j1 $case|rg -j1 -uuu -i -F -m1 -n $text"
    "$bench_tree|rg $case|rg -uuu -i -F -m1 -n $text"
    "$bench_tree|grep $case|env LC_ALL=C grep -r -i -F -m1 -n $text ."
  )
done
if [ -d "$trees/TREE150K" ]; then
  commands+=(
    "$trees/TREE150K|plseek 150k|$plseek *.TXT /S /Eneedle"
    "$trees/TREE150K|rg -j1 150k|rg -j1 -uuu -i -F -m1 -n needle"
    "$trees/TREE150K|rg 150k|rg -uuu -i -F -m1 -n needle"
  )
else
  echo "cold_cache.sh: no $trees/TREE150K (made by many_files.sh): its rows are left out" >&2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
times=$work/times.txt

for round in $(seq 1 "$rounds"); do
  echo "round $round of $rounds" >&2
  for entry in "${commands[@]}"; do
    dir=${entry%%|*}
    rest=${entry#*|}
    name=${rest%%|*}
    command=${rest#*|}
    sync
    echo 3 > /proc/sys/vm/drop_caches
    # The words of the command as they are: plseek takes its wildcards itself.
    read -r -a words <<< "$command"
    start=$(date +%s.%N)
    (cd "$dir" && "${words[@]}" | cat > /dev/null) || true
    end=$(date +%s.%N)
    echo "$name|$start|$end" >> "$times"
  done
done

python3 - "$times" "$rounds" <<'PYTHON'
import statistics, sys
times, rounds = {}, int(sys.argv[2])
for line in open(sys.argv[1]):
    name, start, end = line.rstrip("\n").split("|")
    times.setdefault(name, []).append(float(end) - float(start))
median = {name: statistics.median(t) for name, t in times.items()}
print(f"cold cache: caches dropped before every run; {rounds} rounds; medians")
print()
print(f"{'command':18} {'median ms':>10}")
for name, value in median.items():
    print(f"{name:18} {value * 1000:10.1f}")
print()
def ratio(a, b, goal=None):
    if a not in median or b not in median:
        return
    r = median[a] / median[b]
    verdict = "" if goal is None else f"   goal <= {goal:.1f}  " + ("ok" if r <= goal else "MISSED")
    print(f"{a:18} / {b:18} {r:6.2f}{verdict}")
for case in ("nowhere", "planted"):
    ratio(f"plseek {case}", f"rg -j1 {case}", 0.5)
    ratio(f"plseek {case}", f"rg {case}", 1.5)
    ratio(f"plseek {case}", f"grep {case}")
ratio("plseek 150k", "rg -j1 150k", 0.8)
ratio("plseek 150k", "rg 150k")
PYTHON
