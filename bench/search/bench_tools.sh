# shellcheck shell=bash
# Sourced by the plseek benchmarks: the check for the tools they run, and their timed rounds.

# Ends the script with one message naming what is missing of hyperfine, ripgrep, GNU grep,
# GNU time and python3, and the Debian packages that bring them. Argument: the script's name.
require_bench_tools() {
  local missing=() tool
  for tool in hyperfine rg grep python3; do
    command -v "$tool" > /dev/null || missing+=("$tool")
  done
  [ -x /usr/bin/time ] || missing+=("time (GNU time as /usr/bin/time)")
  if [ ${#missing[@]} -gt 0 ]; then
    echo "$1: missing: ${missing[*]}" >&2
    echo "On Debian: apt-get install -y ripgrep hyperfine time python3" >&2
    exit 1
  fi
}

# Times the commands, each given as "name|command line", with hyperfine: `rounds` rounds, each
# running every command `runs` times after one warmup run, so that a change of the machine's
# speed touches them alike; round N's figures go to <work>/roundN.json. Ends the script when
# hyperfine fails. Arguments: the work directory, the rounds, the runs, then the commands.
hyperfine_rounds() {
  local work=$1 rounds=$2 runs=$3 entry round
  shift 3
  local args=()
  for entry in "$@"; do
    args+=(--command-name "${entry%%|*}" "${entry#*|}")
  done
  for round in $(seq 1 "$rounds"); do
    echo "round $round of $rounds" >&2
    # -N: no shell between hyperfine and the program; -i: grep and rg end with 1 when they find
    # nothing; output to a pipe, as a user's pager or script would take it.
    if ! hyperfine -N -i --style none --output=pipe --warmup 1 --runs "$runs" \
        --export-json "$work/round$round.json" "${args[@]}" > /dev/null 2> "$work/hyperfine.log"; then
      cat "$work/hyperfine.log" >&2
      exit 1
    fi
  done
}
