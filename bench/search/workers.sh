#!/bin/bash
# Times plseek as a user runs it (with the layer's I/O workers the machine gives) against
# ripgrep with all its threads (rg -uuu), and plseek with DOS_IO_THREADS=0 beside them, on the
# trees of many files, on the generated text trees (one of deep directories, one of 400 small
# ones) and on a real tree, warm and, as root, cold. Every round runs every command of a row
# once, one after another; a row's figure is the median over the rounds of the per-round ratio,
# so that a change of the machine's speed during the run touches the commands of a round alike.
# Prints the medians, the ratios with the goals, plseek's user and system time beside its wall
# time, and plseek's peak RSS with and without workers.
#
# Usage: bench/search/workers.sh [options] [build directory]
#   --rounds N     warm rounds (default 9); the cold rows take a third of them, at least 3
#   --plseek PATH  the plseek to time (default: $PLSEEK, else <build>/plseek)
#   --base PATH    an earlier plseek, timed with DOS_IO_THREADS=0 beside this one's 0, so that
#                  a change without workers shows (default: none)
#   --trees DIR    where many_files.sh keeps its trees (default: $PLSEEK_MANY_TREES, else
#                  <build>/bench-many); FLAT100K and TREE150K are used when they are there
#   --no-cold      leaves out the cold rows
#   --real DIR     the real tree, searched for a text that is nowhere (default: /usr/share;
#                  its row is left out when the directory is not there)
# The text trees are <build>/bench-tree (300 MB, as run_bench.sh has it), <build>/bench-tree-80
# (80 MB: plseek_gentree at 26 %) and <build>/bench-tree-small (80 MB in 400 directories of 12
# files of about 17 KB: plseek_gentree --small-dirs), generated when missing. The cold rows
# drop the kernel's caches before every run (sync; echo 3 > /proc/sys/vm/drop_caches), which
# needs root; without it they are left out with a word. Needs ripgrep (rg) and python3.
set -euo pipefail

rounds=9
plseek=${PLSEEK:-}
base=
trees=${PLSEEK_MANY_TREES:-}
cold=1
real=/usr/share
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --plseek) plseek=$2; shift 2 ;;
    --base) base=$2; shift 2 ;;
    --trees) trees=$2; shift 2 ;;
    --no-cold) cold=0; shift ;;
    --real) real=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    -*) echo "workers.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) break ;;
  esac
done
build=$(cd "${1:-build}" && pwd)
plseek=${plseek:-$build/plseek}
trees=${trees:-$build/bench-many}
gentree=$build/bench/search/plseek_gentree
for tool in rg python3; do
  command -v "$tool" > /dev/null || { echo "workers.sh: $tool is missing" >&2; exit 1; }
done
if [ ! -x "$plseek" ]; then
  echo "workers.sh: $plseek is missing; build the target plseek or name one with --plseek" >&2
  exit 1
fi
for text in bench-tree:100 bench-tree-80:26 bench-tree-small:--small-dirs; do
  dir=$build/${text%%:*}
  if [ ! -d "$dir" ]; then
    [ -x "$gentree" ] || { echo "workers.sh: $gentree is missing" >&2; exit 1; }
    rm -rf "$dir.part"
    case ${text##*:} in
      --*) "$gentree" "${text##*:}" "$dir.part" > /dev/null ;;
      *) "$gentree" "$dir.part" "${text##*:}" > /dev/null ;;
    esac && mv "$dir.part" "$dir"
  fi
done
if [ "$cold" = 1 ] && { [ "$(id -u)" != 0 ] || ! [ -w /proc/sys/vm/drop_caches ]; }; then
  echo "workers.sh: dropping the caches needs root: the cold rows are left out" >&2
  cold=0
fi

python3 - "$plseek" "$base" "$trees" "$build" "$rounds" "$cold" "$real" <<'PYTHON'
import os, statistics, subprocess, sys, time
plseek, base, trees, build, rounds, cold, real = sys.argv[1:8]
rounds, cold = int(rounds), cold == "1"
cpu = {}  # the user and system seconds of the last run of each command, by its label

def run(argv, cwd, workers=None, drop=False, label=None):
    """Seconds of one run, its output read from a pipe; its CPU times go to cpu[label]."""
    env = dict(os.environ)
    env.pop("DOS_IO_THREADS", None)
    if workers is not None:
        env["DOS_IO_THREADS"] = workers
    if drop:
        subprocess.run(["sync"])
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
    start = time.perf_counter()
    child = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    for _ in iter(lambda: child.stdout.read(65536), b""):
        pass
    _, _, usage = os.wait4(child.pid, 0)
    child.returncode = 0
    if label is not None:
        cpu.setdefault(label, []).append((usage.ru_utime, usage.ru_stime))
    return time.perf_counter() - start

rg = ["rg", "-uuu", "-i", "-F", "-m1", "-n"]
rows = []  # name, directory, plseek arguments, rg text, goal, cold
many = [("100,000 files in one directory", "FLAT100K", ["*.TXT"], 1.0),
        ("150,000 files in 600 directories", "TREE150K", ["*.TXT", "/S"], 1.0)]
for name, tree, args, goal in many:
    if os.path.isdir(f"{trees}/{tree}"):
        rows.append((name, f"{trees}/{tree}", args + ["/Eneedle"], "needle", goal, False))
for name, text in (("80 MB, early hits", "which"), ("80 MB, text in 10 %", "quokkaburg"),
                   ("80 MB, text nowhere", "tarnwhistle")):
    rows.append((name, f"{build}/bench-tree-80", ["*.*", "/S", f"/E{text}"], text, 1.25, False))
for name, text in (("80 MB small dirs, early hits", "which"),
                   ("80 MB small dirs, text nowhere", "tarnwhistle")):
    rows.append((name, f"{build}/bench-tree-small", ["*.*", "/S", f"/E{text}"], text, 1.25,
                 False))
if os.path.isdir(real):
    rows.append((f"real tree {real}"[:34], real, ["*.*", "/S", "/Etarnwhistle"], "tarnwhistle",
                 2.0, False))
if cold:
    if os.path.isdir(f"{trees}/TREE150K"):
        rows.append(("cold: 150,000 files", f"{trees}/TREE150K", ["*.TXT", "/S", "/Eneedle"],
                     "needle", 1.0, True))
    rows.append(("cold: 300 MB, text nowhere", f"{build}/bench-tree",
                 ["*.*", "/S", "/Etarnwhistle"], "tarnwhistle", 1.0, True))

print(f"plseek: {plseek}" + (f"; base: {base}" if base else ""))
print(f"{rounds} warm rounds, {max(3, rounds // 3)} cold rounds; ratios are medians of "
      "per-round ratios; output to a pipe")
print()
head = (f"{'row':34} {'plseek':>8} {'user':>6} {'sys':>6} {'rg':>8} {'/rg':>6} {'goal':>5}  "
        f"{'plseek 0':>8} {'user':>6} {'sys':>6} {'0/rg':>6}")
if base:
    head += f" {'base 0':>8} {'0/base':>6}"
print(head + "  (ms)")
for name, cwd, args, text, goal, drop in rows:
    n = max(3, rounds // 3) if drop else rounds
    commands = [("plseek", [plseek] + args, None), ("rg", rg + [text, "."], None),
                ("plseek 0", [plseek] + args, "0")]
    if base:
        commands.append(("base 0", [base] + args, "0"))
    if not drop:
        for _, argv, workers in commands:
            run(argv, cwd, workers)  # warm-up
    times = {label: [] for label, _, _ in commands}
    cpu.clear()
    for _ in range(n):
        for label, argv, workers in commands:
            times[label].append(run(argv, cwd, workers, drop, label))
    med = {label: statistics.median(t) for label, t in times.items()}
    ratio = lambda a, b: statistics.median(x / y for x, y in zip(times[a], times[b]))
    # The median user and system milliseconds of a command.
    user = lambda label: statistics.median(u for u, _ in cpu[label]) * 1000
    system = lambda label: statistics.median(s for _, s in cpu[label]) * 1000
    r = ratio("plseek", "rg")
    line = (f"{name:34} {med['plseek'] * 1000:8.1f} {user('plseek'):6.1f} "
            f"{system('plseek'):6.1f} {med['rg'] * 1000:8.1f} {r:6.2f} {goal:5.2f}  "
            f"{med['plseek 0'] * 1000:8.1f} {user('plseek 0'):6.1f} {system('plseek 0'):6.1f} "
            f"{ratio('plseek 0', 'rg'):6.2f}")
    if base:
        line += f" {med['base 0'] * 1000:8.1f} {ratio('plseek 0', 'base 0'):6.2f}"
    print(line + ("" if r <= goal else "  MISSED"), flush=True)
print()
# GNU time's figure: the rusage of a child that Python forks counts the fork's own pages.
print("peak RSS of plseek in KiB, warm (goal: at most 16384 with workers; 2048 without, 80 MB):")
for name, cwd, args, text, goal, drop in rows:
    if drop:
        continue
    peaks = []
    for workers in (None, "0"):
        env = dict(os.environ)
        env.pop("DOS_IO_THREADS", None)
        if workers is not None:
            env["DOS_IO_THREADS"] = workers
        out = subprocess.run(["/usr/bin/time", "-f", "%M", plseek] + args, cwd=cwd, env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True).stderr
        peaks.append(out.strip().splitlines()[-1])
    print(f"  {name:34} with workers {peaks[0]:>6}   DOS_IO_THREADS=0 {peaks[1]:>6}")
PYTHON
