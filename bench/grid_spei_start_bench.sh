#!/bin/sh
# tarnovex-grid spei on small inputs, where reading and starting up weigh most:
# the 20000-cell box of grid_spei_bench.sh with one interval and with
# 1,3,6,12,24, and its 1000 stations, each run ROUNDS times in turn with a
# baseline binary (another build's tarnovex-grid) in the same run; the best
# and the median wall time of each. The box and the stations are taken from
# grid_spei_bench.sh's work folder, or given as BOX=DIR (box_tas.nc,
# box_pr.nc) and STATIONS=FILE.
#
# usage: bench/grid_spei_start_bench.sh [build-dir] [baseline tarnovex-grid]
# Last lines: "spei_start|<case>|<best s>|<median s>|<baseline best s>|<baseline median s>"
set -eu

build=$(cd "${1:-build}" && pwd)
grid=$build/grid/tarnovex-grid
base=${2:-$grid}
rounds=${ROUNDS:-5}
box=${BOX:-$build/bench/grid_spei}
stations=${STATIONS:-$build/bench/grid_spei/stations.nc}
for f in "$box/box_tas.nc" "$box/box_pr.nc" "$stations"; do
  [ -f "$f" ] || { echo "no $f: run bench/grid_spei_bench.sh first, or give BOX= and STATIONS=" >&2; exit 1; }
done
work=$(mktemp -d "$build/spei_start_XXXXXX")
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
# Runs the case $2 with the binary $1, appending its wall time to $work/$3.
once() {
  bin=$1 what=$2 log=$3
  rm -rf "$work/out"
  t0=$(now)
  case $what in
    box1) "$bin" spei --tas "$box/box_tas.nc" --pr "$box/box_pr.nc" --interval 3 -o "$work/out.nc" ;;
    box5) "$bin" spei --tas "$box/box_tas.nc" --pr "$box/box_pr.nc" --interval 1,3,6,12,24 -o "$work/out" ;;
    stations) "$bin" spei --tas "$stations" --pr "$stations" --interval 3 -o "$work/out.nc" ;;
  esac 2>/dev/null
  t1=$(now)
  echo "$t0 $t1" | awk '{printf "%.3f\n", $2 - $1}' >> "$work/$log"
  rm -rf "$work/out" "$work/out.nc"
}
stats() { sort -n "$work/$1" | awk '{v[NR] = $1} END {printf "%.3f|%.3f", v[1], v[int((NR + 1) / 2)]}'; }

for what in box1 box5 stations; do
  r=0
  while [ "$r" -lt "$rounds" ]; do
    once "$grid" "$what" "$what.new"
    once "$base" "$what" "$what.base"
    r=$((r + 1))
  done
  printf "%-9s this build best|median %s s, baseline %s s\n" "$what" "$(stats "$what.new")" "$(stats "$what.base")"
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
for what in box1 box5 stations; do
  echo "spei_start|$what|$(stats "$what.new")|$(stats "$what.base")"
done
