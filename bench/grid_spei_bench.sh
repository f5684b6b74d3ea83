#!/bin/sh
# tarnovex-grid spei, the fast path, each figure against a baseline measured in
# the same run:
#  - the global 0.5-degree land grid of grid_netcdf_bench.sh (85 566 cells x
#    120 years), one interval, against `cdo -s copy` of both inputs plus
#    `cdo -s copy` of the output (target: at most 1.5 x);
#  - the same grid with the 48 intervals 1 ... 48 in one command (target: at
#    most 10 x the one-interval time, memory within 4 GB in all: its figure is
#    the peak over the run of the sum of PSS of the command and every writer
#    child, sampled every 50 ms, not the largest single process);
#  - 1000 stations x 100 years as a station NetCDF: wall time;
#  - a 0.5-degree box of 20000 cells x 100 years: one interval and 1,3,6,12,24,
#    against the whole tile path (import + run + export) on every core;
#  - run --engine direct against run on that box's tiles (target: 20 x).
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
awk -v n=1000 -v years=100 'BEGIN {
  nt = 12 * years
  printf "netcdf stations {\ndimensions: station = %d ; time = %d ;\nvariables:\n", n, nt
  print "  double time(time) ; time:units = \"days since 1921-01-01\" ; time:calendar = \"noleap\" ;"
  print "  double lat(station) ; lat:standard_name = \"latitude\" ; lat:units = \"degrees_north\" ;"
  print "  double lon(station) ; lon:standard_name = \"longitude\" ; lon:units = \"degrees_east\" ;"
  print "  float tas(station, time) ; tas:units = \"degC\" ; tas:coordinates = \"lat lon\" ;"
  print "  float pr(station, time) ; pr:units = \"mm\" ; pr:coordinates = \"lat lon\" ;"
  print ":featureType = \"timeSeries\" ;\ndata:"
  split("31 28 31 30 31 30 31 31 30 31 30 31", len, " ")
  printf "  time = "; d = 0
  for (t = 0; t < nt; t++) { printf "%s%.1f", (t ? ", " : ""), d + 15; d += len[t % 12 + 1] }
  printf " ;\n  lat = "; for (s = 0; s < n; s++) printf "%s%.4f", (s ? ", " : ""), -55 + 125 * s / n
  printf " ;\n  lon = "; for (s = 0; s < n; s++) printf "%s%.4f", (s ? ", " : ""), -180 + (s * 137.507764) % 360
  srand(11)
  printf " ;\n  tas = "
  for (s = 0; s < n; s++) { lat = -55 + 125 * s / n
    for (t = 0; t < nt; t++) printf "%s%.2f", (s + t ? ", " : ""), 26 - 0.35 * (lat < 0 ? -lat : lat) + 12 * (lat / 70) * sin(6.2831853 * (t % 12 - 3) / 12) + 3 * (rand() - 0.5) }
  printf " ;\n  pr = "
  for (s = 0; s < n; s++)
    for (t = 0; t < nt; t++) printf "%s%.1f", (s + t ? ", " : ""), 75 * (0.4 + 1.6 * rand() * rand()) * (1.2 + sin(6.2831853 * t / 12 + s))
  print " ;\n}"
}' > stations.cdl
ncgen -k nc4 -o stations.nc stations.cdl
rm -f stations.cdl
./peak_rss stations.txt "$grid" spei --tas stations.nc --pr stations.nc --interval 3 -o stations03.nc
ok stations.txt "spei, stations"

echo "a 0.5-degree box of 20000 cells x 100 years: spei, then import + run + export ..."
cdo -s -f nc topo topo.nc
cdo -s -f nc -setattribute,tas@units=K,tas@standard_name=air_temperature \
  -settaxis,1921-01-16,00:00:00,1mon \
  -expr,'tas = 273.15 + 28 + 0*topo - 0.4*abs(clat(topo)) + 15*(clat(topo)/90)*sin(2*3.14159265*(ctimestep()-4)/12) + 1.5*sin(ctimestep()*0.7 + clon(topo)*0.1);' \
  -duplicate,1200 -sellonlatbox,0,100,0,50 topo.nc months.nc
cdo -s -setreftime,1900-01-01,00:00:00,days months.nc box_tas.nc
cdo -s -f nc -setattribute,pr@units='kg m-2 s-1',pr@standard_name=precipitation_flux \
  -settaxis,1921-01-16,00:00:00,1mon \
  -expr,'pr = (2.5 + (topo - topo) + 1.2*cos(clat(topo)*0.05) + 1.2*sin(ctimestep()*0.37 + clon(topo)*0.05)) / 86400;' \
  -duplicate,1200 -sellonlatbox,0,100,0,50 topo.nc months.nc
cdo -s -setreftime,1900-01-01,00:00:00,days months.nc box_pr.nc
rm -f months.nc topo.nc
per=$(( (20000 + cores - 1) / cores ))
sync
./peak_rss box_spei1.txt "$grid" spei --tas box_tas.nc --pr box_pr.nc --interval 3 -o box03.nc
./peak_rss box_spei5.txt "$grid" spei --tas box_tas.nc --pr box_pr.nc --interval 1,3,6,12,24 -o box.out
ok box_spei5.txt "spei, the box"
./peak_rss box_import.txt "$grid" import --tas box_tas.nc --pr box_pr.nc -o box.w --cells-per-tile "$per"
./peak_rss box_run1.txt "$grid" run box.w --interval 3 --jobs "$cores" $programs
./peak_rss box_export1.txt "$grid" export box.w --interval 3 -o box.w/e03.nc
./peak_rss box_run5.txt "$grid" run box.w --interval 1,6,12,24 --jobs "$cores" $programs
./peak_rss box_export5.txt "$grid" export box.w --interval 1,3,6,12,24 -o box.w/e
ok box_export5.txt "the tile path"
rm -rf box.w/tiles/*/spei03
./peak_rss box_direct.txt "$grid" run box.w --interval 3 --jobs "$cores" --engine direct $programs
ok box_direct.txt "run --engine direct"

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
  printf "spei, 1000 stations x 100 years     : %8.2f s\n", st
  printf "20000-cell box, one interval        : spei %.2f s, import + run + export %.2f s (%.1f x)\n", b1, t1, t1 / b1
  printf "20000-cell box, 1,3,6,12,24         : spei %.2f s, import + run + export %.2f s (%.1f x)\n", b5, t5, t5 / b5
  printf "run --engine direct, 20000 cells    : %8.2f s against run %.2f s (%.1f x, %d cores)\n", di, ru1, ru1 / di, cores
  printf "grid_spei|%.2f|%.2f|%.2f|%d\n", s1, base, s1 / base, r1
  if (s48 > 0) printf "grid_spei48|%.2f|%.2f|%d\n", s48, s48 / s1, r48
  printf "grid_spei_stations|%.2f\n", st
  printf "grid_spei_box1|%.2f|%.2f|%.2f\n", b1, t1, t1 / b1
  printf "grid_spei_box5|%.2f|%.2f|%.2f\n", b5, t5, t5 / b5
  printf "grid_spei_direct|%.2f|%.2f|%.2f\n", ru1, di, ru1 / di
}'
