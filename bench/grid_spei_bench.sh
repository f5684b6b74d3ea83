#!/bin/sh
# tarnovex-grid spei, the fast path, each figure against a baseline measured in
# the same run:
#  - the global 0.5-degree land grid of grid_netcdf_bench.sh (85 566 cells x
#    120 years), one interval, against `cdo -s copy` of both inputs plus
#    `cdo -s copy` of the output (target: at most 1.5 x);
#  - the same grid with the 48 intervals 1 ... 48 in one command (target: at
#    most 10 x the one-interval time, memory within 4 GB in all: its figure is
#    the peak over the run of the sum of PSS of the command and any process
#    it starts, sampled every 50 ms, not the largest single process);
#  - 1000 stations x 100 years as a station NetCDF: wall time;
#  - a 0.5-degree box of 20000 cells x 100 years: one interval and 1,3,6,12,24,
#    against the whole tile path (import + run + export) on every core;
#  - run --engine direct against run on that box's tiles (target: 20 x).
# The runs of a second or less (the stations, the box's spei, direct) are made
# REPEAT times (default 5), each figure their median.
# Inputs and logs stay in <build>/bench/grid_spei (the global grid's in
# <build>/bench/grid_netcdf, made by global_inputs.sh when missing).
#
# usage: bench/grid_spei_bench.sh [build-dir]    (SKIP48=1 leaves out the 48 intervals)
# Last lines: "grid_spei|<s>|<copy s>|<ratio>|<peak kB>", "grid_spei48|<s>|<ratio to
# one>|<peak kB of the whole process tree (PSS)>", "grid_spei_stations|<s>", "grid_spei_box1|<spei s>|<tile path s>|<x>",
# "grid_spei_box5|..." and "grid_spei_direct|<run s>|<direct s>|<x>".
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
cores=$(nproc)
grid=$build/grid/tarnovex-grid
programs="--tarnovex $build/tarnovex --spei $build/calculator/spei"
global=$build/bench/grid_netcdf
work=$build/bench/grid_spei
rm -rf "$work"
mkdir -p "$work/copies"
trap 'rm -rf "$work/copies" "$work/out48" "$work/box.w" "$work/box.out" "$work/box03.nc"' EXIT
cmake --build "$build" --target peak_rss tarnovex-grid tarnovex spei >/dev/null
cp "$build/bench/peak_rss" "$work/peak_rss"
cd "$work"
mkdir -p "$global" && sh "$here/global_inputs.sh" "$global" 120
secs() { sed 's/.*wall_s=\([0-9.]*\).*/\1/' "$1"; }
rss() { sed 's/.*peak_rss_kb=\([0-9]*\).*/\1/' "$1"; }
tree_pss() { sed 's/.*tree_pss_kb=\([0-9]*\).*/\1/' "$1"; }
ok() { sed 's/.*status=\([0-9]*\).*/\1/' "$1" | grep -qx 0 || { echo "$2 failed" >&2; exit 1; }; }
# median NAME PREP COMMAND...: the command REPEAT times, PREP (shell text)
# before each, and NAME.txt the run of the median wall time: runs of a
# second or less vary much on a shared machine. They are timed without the
# memory sampler (peak_rss --wall), which slows short runs.
repeat=${REPEAT:-5}
median() {
  name=$1 prep=$2
  shift 2
  i=0
  while [ "$i" -lt "$repeat" ]; do
    eval "$prep"
    ./peak_rss --wall "$name.$i.txt" "$@"
    ok "$name.$i.txt" "$name"
    i=$((i + 1))
  done
  pick=$(for f in "$name".[0-9]*.txt; do echo "$(secs "$f") $f"; done | sort -n |
         sed -n "$(( (repeat + 1) / 2 ))p" | cut -d' ' -f2)
  cp "$pick" "$name.txt"
}

echo "global 0.5-degree grid, one interval ..."
sync
./peak_rss copy_in.txt sh -c "cdo -s copy $global/tas.nc copies/tas.nc && cdo -s copy $global/pr.nc copies/pr.nc"
rm -f copies/*.nc
./peak_rss spei1.txt "$grid" spei --tas "$global/tas.nc" --pr "$global/pr.nc" --interval 3 -o spei03.nc
ok spei1.txt "spei, one interval"
./peak_rss copy_out.txt cdo -s copy spei03.nc copies/spei03.nc
rm -f copies/*.nc spei03.nc

if [ "${SKIP48:-0}" != 1 ]; then
  echo "global 0.5-degree grid, the 48 intervals 1 ... 48 ..."
  all=$(seq -s, 1 48)
  ./peak_rss spei48.txt "$grid" spei --tas "$global/tas.nc" --pr "$global/pr.nc" --interval "$all" -o out48
  ok spei48.txt "spei, 48 intervals"
  rm -rf out48
fi

echo "1000 stations x 100 years ..."
sh "$here/small_inputs.sh" "$work"
median stations "rm -f stations03.nc" "$grid" spei --tas stations.nc --pr stations.nc --interval 3 -o stations03.nc

echo "a 0.5-degree box of 20000 cells x 100 years: spei, then import + run + export ..."
per=$(( (20000 + cores - 1) / cores ))
sync
median box_spei1 "rm -f box03.nc" "$grid" spei --tas box_tas.nc --pr box_pr.nc --interval 3 -o box03.nc
median box_spei5 "rm -rf box.out" "$grid" spei --tas box_tas.nc --pr box_pr.nc --interval 1,3,6,12,24 -o box.out
./peak_rss --wall box_import.txt "$grid" import --tas box_tas.nc --pr box_pr.nc -o box.w --cells-per-tile "$per"
./peak_rss --wall box_run1.txt "$grid" run box.w --interval 3 --jobs "$cores" $programs
./peak_rss --wall box_export1.txt "$grid" export box.w --interval 3 -o box.w/e03.nc
./peak_rss --wall box_run5.txt "$grid" run box.w --interval 1,6,12,24 --jobs "$cores" $programs
./peak_rss --wall box_export5.txt "$grid" export box.w --interval 1,3,6,12,24 -o box.w/e
ok box_export5.txt "the tile path"
median box_direct "rm -rf box.w/tiles/*/spei03" "$grid" run box.w --interval 3 --jobs "$cores" --engine direct $programs

awk -v s1="$(secs spei1.txt)" -v r1="$(rss spei1.txt)" -v ci="$(secs copy_in.txt)" \
    -v co="$(secs copy_out.txt)" -v s48="$(secs spei48.txt 2>/dev/null || echo 0)" \
    -v r48="$(tree_pss spei48.txt 2>/dev/null || echo 0)" -v st="$(secs stations.txt)" \
    -v b1="$(secs box_spei1.txt)" -v b5="$(secs box_spei5.txt)" -v im="$(secs box_import.txt)" \
    -v ru1="$(secs box_run1.txt)" -v ex1="$(secs box_export1.txt)" -v ru5="$(secs box_run5.txt)" \
    -v ex5="$(secs box_export5.txt)" -v di="$(secs box_direct.txt)" -v cores="$cores" 'BEGIN {
  base = ci + co
  t1 = im + ru1 + ex1; t5 = im + ru1 + ru5 + ex5
  printf "spei, global grid, one interval     : %8.2f s, peak RSS %d kB\n", s1, r1
  printf "cdo -s copy of the inputs + output  : %8.2f s (%.2f + %.2f), ratio %.2f (target 1.5)\n", base, ci, co, s1 / base
  if (s48 > 0) printf "spei, global grid, intervals 1..48  : %8.2f s (%.2f x one), peak %d kB in all (PSS)\n", s48, s48 / s1, r48
  printf "spei, 1000 stations x 100 years     : %8.3f s\n", st
  printf "20000-cell box, one interval        : spei %.2f s, import + run + export %.2f s (%.1f x)\n", b1, t1, t1 / b1
  printf "20000-cell box, 1,3,6,12,24         : spei %.2f s, import + run + export %.2f s (%.1f x)\n", b5, t5, t5 / b5
  printf "run --engine direct, 20000 cells    : %8.3f s against run %.2f s (%.1f x, %d cores)\n", di, ru1, ru1 / di, cores
  printf "grid_spei|%.2f|%.2f|%.2f|%d\n", s1, base, s1 / base, r1
  if (s48 > 0) printf "grid_spei48|%.2f|%.2f|%d\n", s48, s48 / s1, r48
  printf "grid_spei_stations|%.3f\n", st
  printf "grid_spei_box1|%.2f|%.2f|%.2f\n", b1, t1, t1 / b1
  printf "grid_spei_box5|%.2f|%.2f|%.2f\n", b5, t5, t5 / b5
  printf "grid_spei_direct|%.2f|%.3f|%.2f\n", ru1, di, ru1 / di
}'
