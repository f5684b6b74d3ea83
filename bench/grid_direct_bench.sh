#!/bin/sh
# run --engine direct against run (tarnovex) on the 20000-cell box of
# grid_spei_bench.sh in 15 tiles (--cells-per-tile 1334), interval 3, each
# twice and alternating, so that both see the same load. Prints one line per
# round and "grid_direct|<run s>|<direct s>|<x>" with the better of each.
#
# usage: bench/grid_direct_bench.sh [build-dir] [box-dir]  (box-dir holds
# box_tas.nc and box_pr.nc, as grid_spei_bench.sh makes them; default /tmp/box)
set -eu

build=$(cd "${1:-build}" && pwd)
box=${2:-/tmp/box}
grid=$build/grid/tarnovex-grid
programs="--tarnovex $build/tarnovex --spei $build/calculator/spei"
work=$build/bench/grid_direct
[ -f "$box/box_tas.nc" ] && [ -f "$box/box_pr.nc" ] ||
  { echo "no box_tas.nc and box_pr.nc in $box (made by grid_spei_bench.sh)" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
"$grid" import --tas "$box/box_tas.nc" --pr "$box/box_pr.nc" -o "$work/box.w" \
  --cells-per-tile 1334 2>/dev/null
now() { date +%s.%N; }
timed() {
  rm -rf "$work"/box.w/tiles/*/spei03
  start=$(now)
  "$grid" run "$work/box.w" --interval 3 "$@" $programs 2>"$work/run.err" ||
    { cat "$work/run.err" >&2; exit 1; }
  awk -v a="$(now)" -v b="$start" 'BEGIN { printf "%.3f", a - b }'
}
best_run=0 best_direct=0
for round in 1 2; do
  r=$(timed)
  d=$(timed --engine direct)
  echo "round $round: run $r s, run --engine direct $d s ($(nproc) cores)"
  best_run=$(awk -v b="$best_run" -v x="$r" 'BEGIN { print (b == 0 || x < b) ? x : b }')
  best_direct=$(awk -v b="$best_direct" -v x="$d" 'BEGIN { print (b == 0 || x < b) ? x : b }')
done
awk -v r="$best_run" -v d="$best_direct" 'BEGIN { printf "grid_direct|%.2f|%.2f|%.1f\n", r, d, r / d }'
