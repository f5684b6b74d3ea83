#!/bin/sh
# tarnovex-grid import and export on a global 0.5-degree land grid (CDO's
# built-in topography above sea level as the land mask, ~85 000 cells) of 120
# years of a made-up but plausible climate in K and kg m-2 s-1, each against
# `cdo -s copy` of the same files in the same run (target: within 3 x), with
# the peak resident memory of each. Inputs and logs stay in <build>/bench/.
#
# usage: bench/grid_netcdf_bench.sh [build-dir]   (YEARS=120 to change)
# The last lines are "grid_import|<s>|<copy s>|<ratio>|<peak kB>" and the same
# for grid_import_z (the inputs as NetCDF-4 with deflate) and grid_export.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
years=${YEARS:-120}
grid=$build/grid/tarnovex-grid
work=$build/bench/grid_netcdf
mkdir -p "$work"
cd "$work"
rm -rf workdir workdir_z copies && mkdir copies
cmake --build "$build" --target peak_rss grid_fake_results >/dev/null
cp "$build/bench/peak_rss" peak_rss
cp "$build/bench/grid_fake_results" fake_results

sh "$here/global_inputs.sh" "$work" "$years"
sync

secs() { sed 's/.*wall_s=\([0-9.]*\).*/\1/' "$1"; }
rss() { sed 's/.*peak_rss_kb=\([0-9]*\).*/\1/' "$1"; }

./peak_rss copy_in.txt sh -c 'cdo -s copy tas.nc copies/tas.nc && cdo -s copy pr.nc copies/pr.nc'
./peak_rss import.txt "$grid" import --tas tas.nc --pr pr.nc -o workdir 2> import.log
cat import.log
grep -q 'cells written' import.log

./peak_rss copy_z.txt sh -c 'cdo -s copy tas_z.nc copies/tas.nc && cdo -s copy pr_z.nc copies/pr.nc'
./peak_rss import_z.txt "$grid" import --tas tas_z.nc --pr pr_z.nc -o workdir_z 2> import_z.log
grep -q 'cells written' import_z.log
rm -rf workdir_z

first=$(sed -n 's/^first_year = //p' workdir/workdir.txt)
./fake_results workdir 3 "$first" "$years"
sync
./peak_rss export.txt "$grid" export workdir --interval 3 -o spei03.nc 2> export.log
cat export.log
./peak_rss copy_out.txt cdo -s copy spei03.nc copies/spei03.nc
rm -rf copies workdir

awk -v i="$(secs import.txt)" -v ci="$(secs copy_in.txt)" -v ri="$(rss import.txt)" \
    -v e="$(secs export.txt)" -v ce="$(secs copy_out.txt)" -v re="$(rss export.txt)" \
    -v rci="$(rss copy_in.txt)" -v rce="$(rss copy_out.txt)" \
    -v iz="$(secs import_z.txt)" -v cz="$(secs copy_z.txt)" -v rz="$(rss import_z.txt)" 'BEGIN {
  printf "import, tas.nc + pr.nc        : %8.2f s, peak RSS %d kB\n", i, ri
  printf "cdo -s copy of both           : %8.2f s, peak RSS %d kB\n", ci, rci
  printf "import, NetCDF-4 deflated     : %8.2f s, peak RSS %d kB\n", iz, rz
  printf "cdo -s copy of both           : %8.2f s\n", cz
  printf "export, spei03.nc (NetCDF-4)  : %8.2f s, peak RSS %d kB\n", e, re
  printf "cdo -s copy of spei03.nc      : %8.2f s, peak RSS %d kB\n", ce, rce
  printf "grid_import|%.2f|%.2f|%.2f|%d\n", i, ci, i / ci, ri
  printf "grid_import_z|%.2f|%.2f|%.2f|%d\n", iz, cz, iz / cz, rz
  printf "grid_export|%.2f|%.2f|%.2f|%d\n", e, ce, e / ce, re
}'
