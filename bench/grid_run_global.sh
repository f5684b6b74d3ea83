#!/bin/sh
# The global 0.5 degree land grid end to end: import + run on every core +
# export, each timed with its peak resident memory. The grid: CDO's built-in
# topography for the land mask (85566 land cells of 720 x 360), a plausible
# monthly climate over 1901-2020 (temperature in K, precipitation as a flux in
# kg m-2 s-1, ocean cells missing), written under the build directory.
#
# usage: bench/grid_run_global.sh [build-dir]   (YEARS=120 to change the period;
#        SCRATCH=DIR to run with --scratch DIR)
# Last line: "grid_global|<cells>|<import s>|<import kB>|<run s>|<run kB>|<export s>|<export kB>"
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
grid=$build/grid/tarnovex-grid
cores=$(nproc)
years=${YEARS:-120}
work=$build/bench/grid_global
if "$grid" import --tas x --pr y -o /nonexistent/x 2>&1 | grep -q "not built yet"; then
  echo "tarnovex-grid import is not in this build; the global grid is left out"
  exit 0
fi
command -v cdo >/dev/null || { echo "cdo is not installed (Debian: cdo)"; exit 1; }
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work/world" "$work"/*.nc' EXIT
cmake --build "$build" --target peak_rss >/dev/null
cp "$build/bench/peak_rss" "$work/peak_rss"

echo "generating the global grid, 720 x 360, $years years ..."
months=$((years * 12))
cdo -s -f nc topo "$work/topo.nc"
cdo -r -s -f nc2 -settunits,days -settaxis,1901-01-16,12:00:00,1mon -duplicate,$months "$work/topo.nc" "$work/topo_t.nc"
# noise in [0, 1) from the cell and the month; seasons by latitude
cdo -r -s -f nc2 -setattribute,tas@units=K,tas@standard_name=air_temperature -expr,"\
  _r = sin(clat(topo) * 12.9898 + clon(topo) * 78.233 + ctimestep() * 37.719) * 43758.5453;\
  _r = _r - int(_r); _r = (_r < 0) ? _r + 1 : _r;\
  _s = cos(6.2831853 * (ctimestep() - 7) / 12) * clat(topo) / 90;\
  tas = (topo > 0) ? 273.15 + 28 - 0.45 * abs(clat(topo)) + 14 * _s + 4 * (_r - 0.5) - topo * 0.0065 : missval(topo)" \
  "$work/topo_t.nc" "$work/tas.nc"
cdo -r -s -f nc2 -setattribute,pr@units=kg\ m-2\ s-1,pr@standard_name=precipitation_flux -expr,"\
  _r = sin(clat(topo) * 39.3468 + clon(topo) * 11.135 + ctimestep() * 83.155) * 24634.6345;\
  _r = _r - int(_r); _r = (_r < 0) ? _r + 1 : _r;\
  _s = cos(6.2831853 * (ctimestep() - 7) / 12) * clat(topo) / 90;\
  pr = (topo > 0) ? (50 + 40 * _s + 120 * _r * _r) / 2592000 : missval(topo)" \
  "$work/topo_t.nc" "$work/pr.nc"
rm -f "$work/topo_t.nc"

per=$(( (85566 + cores - 1) / cores ))
echo "import (tiles of $per cells), run --jobs $cores, export ..."
# step NAME COMMAND...: timed, its standard error in NAME.log, shown if it fails.
step() {
  name=$1
  shift
  "$work/peak_rss" "$work/$name.rss" "$@" 2>"$work/$name.log" || true
  grep -q 'status=0' "$work/$name.rss" || { echo "$name failed:" >&2; cat "$work/$name.log" >&2; exit 1; }
}
step import "$grid" import --tas "$work/tas.nc" --pr "$work/pr.nc" -o "$work/world" \
  --cells-per-tile "$per"
step run "$grid" run "$work/world" --interval 3 --jobs "$cores" --tarnovex "$build/tarnovex" \
  --spei "$build/calculator/spei" ${SCRATCH:+--scratch "$SCRATCH"}
step export "$grid" export "$work/world" --interval 3
cells=$(($(wc -l < "$work/world/manifest.tsv") - 1))
wall() { sed 's/.*wall_s=\([0-9.]*\).*/\1/' "$work/$1.rss"; }
rss() { sed 's/.*peak_rss_kb=\([0-9]*\).*/\1/' "$work/$1.rss"; }
awk -v cells="$cells" -v it="$(wall import)" -v im="$(rss import)" -v rt="$(wall run)" \
    -v rm="$(rss run)" -v et="$(wall export)" -v em="$(rss export)" -v cores="$cores" 'BEGIN {
  printf "global 0.5 degree land grid, %d cells:\n", cells
  printf "  import            %8.2f s, peak RSS %.0f MB\n", it, im / 1024
  printf "  run --jobs %-3d    %8.2f s, peak RSS %.0f MB (the largest process)\n", cores, rt, rm / 1024
  printf "  export            %8.2f s, peak RSS %.0f MB\n", et, em / 1024
  printf "  end to end        %8.2f s, %.3f s per 1000 cells\n", it + rt + et, (it + rt + et) * 1000 / cells
  printf "grid_global|%d|%.2f|%d|%.2f|%d|%.2f|%d\n", cells, it, im, rt, rm, et, em
}'
