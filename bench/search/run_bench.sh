#!/bin/bash
# Times plseek against grep and ripgrep (single-threaded) on a generated tree of CR-LF text,
# with the floor of reading every file once, and prints the ratios of the medians.
#
# Usage: bench/search/run_bench.sh [build directory] [rounds]
# Needs the built targets plseek, plseek_gentree and plseek_floor in the build directory
# (default: build), and hyperfine, ripgrep (rg), GNU grep, GNU time and python3 on the PATH.
# On Debian: apt-get install -y ripgrep hyperfine time python3. This script installs nothing.
#
# The tree (about 300 MB) is generated once into <build>/bench-tree and reused; delete that
# directory to generate it again. Every round runs all commands one after another, so that a
# change of the machine's speed during the run touches them all alike.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
rounds=${2:-5}

# shellcheck source-path=SCRIPTDIR source=bench_tools.sh
source "$(dirname "$0")/bench_tools.sh"
require_bench_tools run_bench.sh
plseek=$build/plseek
gentree=$build/bench/search/plseek_gentree
floor=$build/bench/search/plseek_floor
for program in "$plseek" "$gentree" "$floor"; do
  if [ ! -x "$program" ]; then
    echo "run_bench.sh: $program is missing; build the targets plseek, plseek_gentree and" \
         "plseek_floor first" >&2
    exit 1
  fi
done

tree=$build/bench-tree
[ -d "$tree" ] || "$gentree" "$tree"
cd "$tree"

planted=quokkaburg      # in every tenth file, at a random line
common=which            # a common word, early in nearly every file
nowhere=tarnwhistle     # in no file; begins with a common letter
pattern='[0-9]+x[0-9]+' # a class pattern; its sizes like 640x480 stand in most files
vowels='c[aeiou]+t'     # a class sequence without a literal run worth the name; in no file

# name|command: the commands of one round, in the order they run.
commands=(
  "floor|$floor ."
  "plseek nowhere|$plseek *.* /S /E$nowhere"
  "grep nowhere|env LC_ALL=C grep -r -i -F -m1 -n $nowhere ."
  "rg nowhere|rg -j1 -uuu -i -F -m1 -n $nowhere"
  "plseek planted|$plseek *.* /S /E$planted"
  "grep planted|env LC_ALL=C grep -r -i -F -m1 -n $planted ."
  "rg planted|rg -j1 -uuu -i -F -m1 -n $planted"
  "plseek common|$plseek *.* /S /E$common"
  "grep common|env LC_ALL=C grep -r -i -F -m1 -n $common ."
  "rg common|rg -j1 -uuu -i -F -m1 -n $common"
  "plseek /R|$plseek *.* /S /R /E$pattern"
  "grep /R|env LC_ALL=C grep -r -i -E -m1 -n $pattern ."
  "rg /R|rg -j1 -uuu -i -m1 -n $pattern"
  "plseek /R vowels|$plseek *.* /S /R /E$vowels"
  "grep /R vowels|env LC_ALL=C grep -r -i -E -m1 -n $vowels ."
  "rg /R vowels|rg -j1 -uuu -i -m1 -n $vowels"
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

hyperfine_rounds "$work" "$rounds" 3 "${commands[@]}"

# Files with a hit, as a check that the programs agree on what they find.
hits_plseek() { "$plseek" '*.*' /S /D "$@" | grep -c 'MATCH FOUND' || true; }
hits_grep() { LC_ALL=C grep -r -i -l "$@" . | wc -l; }
{
  echo "files with a hit: $planted plseek $(hits_plseek "/E$planted") grep $(hits_grep -F "$planted")"
  echo "files with a hit: $pattern plseek $(hits_plseek /R "/E$pattern") grep $(hits_grep -E "$pattern")"
  echo "files with a hit: $vowels plseek $(hits_plseek /R "/E$vowels") grep $(hits_grep -E "$vowels")"
  for text in "$nowhere" "$planted"; do
    rss=$( { /usr/bin/time -f '%M' "$plseek" '*.*' /S "/E$text" > /dev/null; } 2>&1 | tail -1)
    echo "peak RSS of plseek /E$text: $rss KiB"
  done
  rss=$( { /usr/bin/time -f '%M' "$plseek" '*.*' /S /R "/E$pattern" > /dev/null; } 2>&1 | tail -1)
  echo "peak RSS of plseek /R: $rss KiB"
} > "$work/extra.txt"

python3 - "$work" "$rounds" "$(du -sb . | cut -f1)" "$(find . -type f | wc -l)" \
  "$(find . -mindepth 1 -type d | wc -l)" <<'PYTHON'
import json, statistics, sys
work, rounds, size, files, dirs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
times = {}
for r in range(1, rounds + 1):
    with open(f"{work}/round{r}.json") as f:
        for result in json.load(f)["results"]:
            times.setdefault(result["command"], []).extend(result["times"])
median = {name: statistics.median(t) for name, t in times.items()}
print(f"tree: {size / 1e6:.0f} MB in {files} files and {dirs} directories; "
      f"{rounds} rounds of 3 runs each")
print()
print(f"{'command':16} {'median ms':>10}")
for name, value in median.items():
    print(f"{name:16} {value * 1000:10.1f}")
print()
def ratio(a, b, goal=None):
    r = median[a] / median[b]
    if goal is None:
        print(f"{a:16} / {b:16} {r:6.2f}")
        return
    verdict = "ok" if r <= goal else "MISSED"
    print(f"{a:16} / {b:16} {r:6.2f}   goal <= {goal:.1f}  {verdict}")
for case in ("nowhere", "planted"):
    ratio(f"plseek {case}", f"grep {case}", 0.6)
    ratio(f"plseek {case}", f"rg {case}", 1.0)
    ratio(f"plseek {case}", "floor", 2.0)
ratio("plseek common", "grep common")  # no goal: mostly the cost of opening every file
ratio("plseek common", "rg common")
ratio("plseek /R", "grep /R", 1.0)
ratio("plseek /R", "rg /R", 1.3)
ratio("plseek /R vowels", "grep /R vowels", 0.9)
ratio("plseek /R vowels", "rg /R vowels")
print()
print(f"grep nowhere / floor {median['grep nowhere'] / median['floor']:.2f}, "
      f"rg nowhere / floor {median['rg nowhere'] / median['floor']:.2f}")
print(open(f"{work}/extra.txt").read(), end="")
print("peak RSS goal: <= 2048 KiB")
PYTHON
