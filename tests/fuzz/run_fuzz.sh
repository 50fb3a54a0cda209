#!/bin/bash
# Builds plseek's fuzz target with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in a build directory of its own, runs every seed of
# tests/fuzz/corpus once in one process, each compared with the same run in a fresh process,
# and then fuzzes for the given seconds over a copy of the seeds, so that the committed corpus
# never grows, with the words of plseek.dict. Crash files and the fuzzers' logs are left in the build directory.
#
# Usage: tests/fuzz/run_fuzz.sh BUILD_DIR [SECONDS] [libFuzzer options...]
# for example tests/fuzz/run_fuzz.sh build-fuzz 600 -jobs=4 -workers=4
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?usage: run_fuzz.sh BUILD_DIR [SECONDS] [libFuzzer options...]}
seconds=${2:-30}
shift $(($# < 2 ? $# : 2))

mkdir -p "$build"
CC=clang CXX=clang++ cmake -S . -B "$build" -DFUZZ=ON -DBUILD_TESTING=OFF \
  -DBUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$build/configure.log"
cmake --build "$build" -j8 --target plseek_fuzz
seeds=$(pwd)/tests/fuzz/corpus
dictionary=$(pwd)/tests/fuzz/plseek.dict
cd "$build"
PLSEEK_FUZZ_FRESH=1 ./plseek_fuzz "$seeds"/* 2> fresh-check.log ||
  { cat fresh-check.log >&2; echo "run_fuzz.sh: a seed gave a finding (above)" >&2; exit 1; }
echo "run_fuzz.sh: $(ls "$seeds" | wc -l) seeds run as in a fresh process"
rm -rf corpus
cp -r "$seeds" corpus
./plseek_fuzz -max_total_time="$seconds" -timeout=10 -max_len=4096 -dict="$dictionary" \
  -print_final_stats=1 "$@" corpus
