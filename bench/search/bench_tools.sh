# shellcheck shell=bash
# Sourced by the plseek benchmarks: the check for the tools they run.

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
