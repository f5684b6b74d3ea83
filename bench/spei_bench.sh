#!/usr/bin/env bash
# Whole-process cost of the spei calculator against /bin/true, and the in-process
# computation on a 150-year record.
#   bash bench/spei_bench.sh [BUILD_DIR] [RUNS]
# BUILD_DIR is a configured Tarnovex build (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-500}

cmake --build "$build" --target spei empty_program >/dev/null
cmake --build "$build" --target spei_compute_bench >/dev/null 2>&1 || true
spei=$build/calculator/spei
bench=$build/bench/spei_compute_bench
empty=$build/bench/empty_program

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 150 years of months as Tarnovex writes them: "precip;temp" padded to 31 columns.
awk 'BEGIN {
  srand(7); print "ppt_tmp"; print "  43.25"; print "1901;01"; print "12"
  for (t = 0; t < 1800; t++) {
    p = -30 * log(rand() * rand() + 1e-9)
    temp = 10 - 12 * cos(2 * 3.141592653589793 * (t % 12) / 12) + 4 * (rand() - 0.5)
    printf "%-31s\n", sprintf(" %.6g;%.6g", p, temp)
  }
}' >"$work/station.in"

"$spei" 3 "$work/station.in" "$work/station.out"

time_loop() {  # prints nanoseconds for $runs runs of the command
  local start end i
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@"; done
  end=$(date +%s%N)
  echo $((end - start))
}

time_loop /bin/true >/dev/null  # warm the caches
process_line() {  # $1: directory of the station and output files, $2: its description
  local true_ns spei_ns
  true_ns=$(time_loop /bin/true)
  spei_ns=$(time_loop "$spei" 3 "$1/station.in" "$1/station.out")
  awk -v r="$runs" -v t="$true_ns" -v s="$spei_ns" -v where="$2" 'BEGIN {
    printf "process, %d runs each, files %s: /bin/true %.1f us/run, spei 150 years %.1f us/run, ratio %.2f\n",
           r, where, t / r / 1000, s / r / 1000, s / t
  }'
}
# The floor: a static program that does nothing, started the same way.
if [ -x "$empty" ]; then
  true_ns=$(time_loop /bin/true)
  empty_ns=$(time_loop "$empty")
  awk -v r="$runs" -v t="$true_ns" -v s="$empty_ns" 'BEGIN {
    printf "process, %d runs each: /bin/true %.1f us/run, static empty program %.1f us/run, ratio %.2f\n",
           r, t / r / 1000, s / r / 1000, s / t
  }'
fi
process_line "$work" "in $(df -T "$work" | awk 'NR == 2 { print $2 }') $work"
# Creating and renaming the output costs what the file system asks; in memory
# the program's own share shows.
if [ -d /dev/shm ] && shm=$(mktemp -d /dev/shm/spei_bench.XXXXXX 2>/dev/null); then
  trap 'rm -rf "$work" "$shm"' EXIT
  cp "$work/station.in" "$shm/"
  process_line "$shm" "in tmpfs $shm"
fi

if [ -x "$bench" ]; then
  "$bench" --benchmark_min_time=0.2 2>/dev/null |
    awk '/^(parse|index|format|whole)/ { printf "in process: %-24s %8s us per 150-year run\n", $1, $2 }'
else
  echo "in process: spei_compute_bench not built (Google Benchmark not found)"
fi
