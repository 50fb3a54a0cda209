#!/bin/bash
# Times the host work that the platform layer's I/O workers do for each file opened ahead (open
# without following a link, fstat, a first read of up to 8 KiB, close) by two mechanisms side
# by side on the same trees: worker threads over plain host calls, as the layer has them, and
# io_uring (one ring on one thread; several rings each on a thread of its own; fixed file
# slots and ordinary descriptors). Prints, per tree, the median time of each variant with its
# fastest and slowest round (which show the noise), its time per file and the median over the
# rounds of its per-round ratio to the layer's default number of workers (one per online CPU
# but one, at most 16), marked "ref".
#
# Usage: bench/search/io_mechanism.sh [options] [build directory [tree...]]
#   --rounds N       rounds (default 7); the cold rows take a third of them, at least 3
#   --trees DIR      where many_files.sh keeps its trees (default: $PLSEEK_MANY_TREES, else
#                    <build>/bench-many); FLAT100K and TREE150K are used when they are there
#   --variants LIST  the variants, as plseek_io_mechanism takes them (its head comment says
#                    what each does), in one word separated by spaces; the reference is added
#                    when the list lacks it
#   --cold           adds cold rows: the kernel's caches are dropped before every timed run
#                    (sync; echo 3 > /proc/sys/vm/drop_caches), which needs root
# Trees named after the build directory are timed instead of the default ones: FLAT100K and
# TREE150K as above, and <build>/bench-tree-80 (80 MB: plseek_gentree at 26 %, as workers.sh
# makes it), generated when missing. The build directory (default: build) gives
# plseek_io_mechanism, which is built only where liburing is (on Debian: apt-get install -y
# liburing-dev), and plseek_gentree. Needs python3. This script installs nothing.
#
# Every round runs one plseek_io_mechanism per tree, which lists the tree before any timing and
# then runs every variant once, after one untimed run when the cache is warm (and then goes
# over a small tree several times in each run, until 50,000 files, so that the run is long
# enough to time; the figures are per pass); the variants' order turns by one each round, so
# that neither a change of the machine's speed nor the place in the run favours one of them.
# plseek_io_mechanism checks that every variant read the same files and bytes; this script
# checks it across the rounds too, and ends with 1 when they differ.
set -euo pipefail

rounds=7
trees=${PLSEEK_MANY_TREES:-}
variants=
cold=0
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --trees) trees=$2; shift 2 ;;
    --variants) variants=$2; shift 2 ;;
    --cold) cold=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    -*) echo "io_mechanism.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) break ;;
  esac
done
if ! [[ $rounds =~ ^[1-9][0-9]*$ ]]; then
  echo "io_mechanism.sh: --rounds takes a number of 1 or more, not '$rounds'" >&2
  exit 2
fi
build=$(cd "${1:-build}" && pwd)
[ $# -gt 0 ] && shift
trees=${trees:-$build/bench-many}
tool=$build/bench/search/plseek_io_mechanism
gentree=$build/bench/search/plseek_gentree
command -v python3 > /dev/null || { echo "io_mechanism.sh: python3 is missing" >&2; exit 1; }
if [ ! -x "$tool" ]; then
  echo "io_mechanism.sh: $tool is missing; it is built where liburing is found" \
       "(on Debian: apt-get install -y liburing-dev, then configure again)" >&2
  exit 1
fi

list=()
if [ $# -gt 0 ]; then
  for tree in "$@"; do
    [ -d "$tree" ] || { echo "io_mechanism.sh: $tree is not a directory" >&2; exit 1; }
    list+=("$(cd "$tree" && pwd)")
  done
else
  for name in FLAT100K TREE150K; do
    if [ -d "$trees/$name" ]; then
      list+=("$trees/$name")
    else
      echo "io_mechanism.sh: no $trees/$name (made by many_files.sh): left out" >&2
    fi
  done
  if [ ! -d "$build/bench-tree-80" ]; then
    [ -x "$gentree" ] || { echo "io_mechanism.sh: $gentree is missing" >&2; exit 1; }
    "$gentree" "$build/bench-tree-80.part" 26 > /dev/null
    mv "$build/bench-tree-80.part" "$build/bench-tree-80"
  fi
  list+=("$build/bench-tree-80")
fi

# The reference: the layer's default number of workers on this machine.
cpus=$(getconf _NPROCESSORS_ONLN)
workers=$((cpus <= 1 ? 1 : cpus - 1 > 16 ? 16 : cpus - 1))
reference=threads:$workers
if [ -z "$variants" ]; then
  variants="threads:1 threads:4 threads:8 $reference uring:64 uring:256 uring-fd:64"
  variants+=" uring-fd:256 uring-async:256 rings:4x64 rings-fd:4x64 rings:${workers}x64"
  variants+=" rings-fd:${workers}x64"
fi
case " $variants " in *" $reference "*) ;; *) variants="$reference $variants" ;; esac
if [ "$cold" = 1 ] && { [ "$(id -u)" != 0 ] || ! [ -w /proc/sys/vm/drop_caches ]; }; then
  echo "io_mechanism.sh: dropping the caches needs root: the cold rows are left out" >&2
  cold=0
fi

python3 - "$tool" "$rounds" "$cold" "$reference" "$variants" "${list[@]}" <<'PYTHON'
import statistics, subprocess, sys
tool, rounds, cold, reference, variants = sys.argv[1:6]
rounds, cold, variants = int(rounds), cold == "1", variants.split()
trees = sys.argv[6:]
WARM_FILES = "50000"

def run(tree, order, drop):
    """One plseek_io_mechanism over the tree: {variant: (ms, files, bytes, failures, passes)}.
    Warm, each run goes over the tree as often as it takes to reach WARM_FILES files."""
    argv = [tool] + (["--drop-caches"] if drop else ["--warmup", "--at-least", WARM_FILES])
    argv += [tree] + order
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    sys.stderr.write(done.stderr)
    if done.returncode != 0:
        sys.exit(f"io_mechanism.sh: plseek_io_mechanism ended with {done.returncode} on {tree}")
    rows = {}
    for line in done.stdout.splitlines():
        name, ms, files, size, failures, passes = line.split()
        rows[name] = (float(ms), int(files), int(size), int(failures), int(passes))
    return rows

passes = [(False, rounds)] + ([(True, max(3, rounds // 3))] if cold else [])
print(f"reference: {reference} (the layer's default workers); ratios are medians of "
      "per-round ratios to it")
status = 0
for drop, n in passes:
    for tree in trees:
        times = {v: [] for v in variants}
        seen = set()
        for r in range(n):
            print(f"{'cold' if drop else 'warm'} round {r + 1} of {n}: {tree}", file=sys.stderr)
            order = variants[r % len(variants):] + variants[:r % len(variants)]
            rows = run(tree, order, drop)
            for v in variants:
                ms, files, size, failures, passes = rows[v]
                times[v].append(ms)
                seen.add((files // passes, size // passes, failures // passes, passes))
        files, size, failures, passes = sorted(seen)[0]
        print()
        print(f"{'cold' if drop else 'warm'}, {tree}: {files} files, {size} bytes read, "
              f"{failures} failed; {n} rounds" +
              (f", {passes} passes over the tree per run (times per pass)" if passes > 1 else ""))
        if len(seen) != 1:
            print(f"  the rounds DISAGREE on files, bytes or failures: {sorted(seen)}")
            status = 1
        print(f"  {'variant':20} {'median ms':>10} {'min':>8} {'max':>8} {'µs/file':>8} "
              f"{'/ref':>6}")
        ref = times[reference]
        for v in variants:
            med = statistics.median(times[v])
            ratio = statistics.median(t / b for t, b in zip(times[v], ref))
            mark = "  ref" if v == reference else ""
            print(f"  {v:20} {med:10.1f} {min(times[v]):8.1f} {max(times[v]):8.1f} "
                  f"{med * 1000 / max(files, 1):8.2f} {ratio:6.2f}{mark}", flush=True)
sys.exit(status)
PYTHON
