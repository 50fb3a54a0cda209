#!/usr/bin/env bash
# Times bfReadLine over a deterministic tree of CR-LF text files against two floors in plain C
# and prints the ratios. The tree is made once under the build directory and reused.
#
#   bench/buffile/run.sh [BUILD_DIR] [MEGABYTES] [ROUNDS]     (defaults: build 200 5)
set -euo pipefail

build=${1:-build}
megabytes=${2:-200}
rounds=${3:-5}
bench="$build/bench/buffile/buffile_bench"
tree="$build/bench-buffile-tree-$megabytes"

cmake --build "$build" --target buffile_bench -j2 >/dev/null
if [[ ! -f "$tree/.complete" ]]; then
  rm -rf "$tree"
  "$bench" make "$tree" "$megabytes"
  touch "$tree/.complete"
fi
"$bench" run "$tree" "$rounds"
