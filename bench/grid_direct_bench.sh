#!/bin/sh
# run --engine direct against run (tarnovex) on the 20000-cell box of
# grid_spei_bench.sh in 15 tiles (--cells-per-tile 1334), interval 3, each
# twice and alternating, so that both see the same load; then the intervals
# 1, 3, 6, 12, 24 with --engine direct computed by run itself against the
# same engine as jobs of GNU Parallel (this machine as its one sshlogin,
# ":"). Prints one line per round, "grid_direct|<run s>|<direct s>|<x>" and
# "grid_direct5|<jobs s>|<in process s>|<x>" with the better of each, and
# "grid_direct_cpu|<CPU s>|<us per cell>": the user and system CPU of the
# better --engine direct run at interval 3, in all and per cell.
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
echo : >"$work/local.txt"
# timed ARGS...: the wall seconds of one run; its CPU seconds go to cpu.txt.
timed() {
  rm -rf "$work"/box.w/tiles/*/spei*
  start=$(now)
  /usr/bin/time -f "%U %S" -o "$work/cpu.txt" "$grid" run "$work/box.w" "$@" $programs \
    2>"$work/run.err" || { cat "$work/run.err" >&2; exit 1; }
  awk -v a="$(now)" -v b="$start" 'BEGIN { printf "%.3f", a - b }'
}
cells=$(awk -F'\t' 'NR > 1' "$work/box.w/manifest.tsv" | wc -l)
best_run=0 best_direct=0
for round in 1 2; do
  r=$(timed --interval 3)
  d=$(timed --interval 3 --engine direct)
  c=$(awk '{ printf "%.2f", $1 + $2 }' "$work/cpu.txt")
  echo "round $round: run $r s, run --engine direct $d s (CPU $c s; $(nproc) cores)"
  best_run=$(awk -v b="$best_run" -v x="$r" 'BEGIN { print (b == 0 || x < b) ? x : b }')
  if awk -v b="$best_direct" -v x="$d" 'BEGIN { exit !(b == 0 || x < b) }'; then
    best_direct=$d best_cpu=$c
  fi
done
awk -v r="$best_run" -v d="$best_direct" 'BEGIN { printf "grid_direct|%.2f|%.2f|%.1f\n", r, d, r / d }'
awk -v c="$best_cpu" -v n="$cells" 'BEGIN { printf "grid_direct_cpu|%.2f|%.0f\n", c, c / n * 1e6 }'
best_jobs=0 best_here=0
for round in 1 2; do
  j=$(timed --interval 1,3,6,12,24 --engine direct --sshloginfile "$work/local.txt")
  h=$(timed --interval 1,3,6,12,24 --engine direct)
  echo "round $round, 5 intervals: as jobs of Parallel $j s, in process $h s"
  best_jobs=$(awk -v b="$best_jobs" -v x="$j" 'BEGIN { print (b == 0 || x < b) ? x : b }')
  best_here=$(awk -v b="$best_here" -v x="$h" 'BEGIN { print (b == 0 || x < b) ? x : b }')
done
awk -v j="$best_jobs" -v h="$best_here" 'BEGIN { printf "grid_direct5|%.2f|%.2f|%.1f\n", j, h, j / h }'
