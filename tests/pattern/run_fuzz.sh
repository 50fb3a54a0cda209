#!/bin/sh
# Builds the pattern engine's fuzz target with clang++ (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) into a build directory and runs it.
#   tests/pattern/run_fuzz.sh BUILD_DIR [SECONDS]
# Run from the top of the source tree. The corpus is kept in BUILD_DIR/pattern_fuzz_corpus.
set -eu
build=${1:?usage: run_fuzz.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
here=$(dirname "$0")
top=$(cd "$here/../.." && pwd)
mkdir -p "$build/pattern_fuzz_corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$top" "$top/tests/pattern/fuzz_pattern.cpp" "$top/pattern/compile.cpp" \
  "$top/pattern/match.cpp" "$top/pattern/literal.cpp" -o "$build/pattern_fuzz"
# A few seeds in the input format: flags and pattern length, pattern, lines.
seed() { printf '%b' "$2" > "$build/pattern_fuzz_corpus/$1"; }
seed star '\0211a*a*a*a*b\naaaa\nab'
seed alt '\0013{ab}|{cd}+x\nxabcdx\ncdcdx'
seed class '\0312c[aeiou]+t\na coat\nCAT'
seed group '\0011{a*}|bc%$\naac\n'
exec "$build/pattern_fuzz" -max_total_time="$seconds" -timeout=5 -max_len=4096 \
  -print_final_stats=1 "$build/pattern_fuzz_corpus"
