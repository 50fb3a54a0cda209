#!/bin/sh
# Runs the pattern benchmark and prints, for every search, how many times faster SearchLine is
# than std::regex and than regexec, and how LiteralScan compares with memchr.
#   bench/pattern/ratios.sh PATH_TO_pattern_bench [benchmark options]
set -eu
bench=${1:?usage: ratios.sh PATH_TO_pattern_bench [options]}
shift
"$bench" --benchmark_format=csv "$@" 2>/dev/null | awk -F, '
  NR > 1 { gsub(/"/, "", $1); time[$1] = $3; order[n++] = $1 }
  END {
    floor = time["Floor/memchr"]
    for (k = 0; k < n; k++) {
      name = order[k]
      printf "%-40s %12.0f ns", name, time[name]
      if (name ~ /^Literal\//) printf "   %.2f x memchr", time[name] / floor
      if (name ~ /\/SearchLine$/) {
        base = substr(name, 1, length(name) - length("SearchLine"))
        printf "   %.1fx faster than std::regex, %.1fx faster than regexec",
               time[base "std::regex"] / time[name], time[base "regexec"] / time[name]
      }
      printf "\n"
    }
  }'
