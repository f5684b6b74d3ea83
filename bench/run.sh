#!/bin/sh
# make bench: every benchmark, then a table of phase, time, ratio to the
# baseline measured in the same run, and peak resident memory. Logs and
# generated inputs go to <build>/bench/.
#
# usage: bench/run.sh [build-dir]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
logs=$build/bench
mkdir -p "$logs"
export TMPDIR="$logs"

step() {
  name=$1
  shift
  echo "== $name"
  "$@" 2>&1 | tee "$logs/$name.log"
}

# TABLE_ONLY=1 prints the table from the logs of the last run.
if [ "${TABLE_ONLY:-0}" != 1 ]; then
  step spei bash "$here/spei_bench.sh" "$build" 500
  step rows sh "$here/format_bench.sh" "$build"
  step grid sh "$here/grid_read_bench.sh" "$build"
  SKIP_RSS=1 step run2000 sh "$here/run_bench.sh" "$build"
  step full sh "$here/full_run.sh" "$build"
  step grid_netcdf sh "$here/grid_netcdf_bench.sh" "$build"
  step grid_run sh "$here/grid_run_bench.sh" "$build"
  step grid_global sh "$here/grid_run_global.sh" "$build"
  step monitor sh "$here/monitor_bench.sh" "$build"
  step grid_spei sh "$here/grid_spei_bench.sh" "$build"
fi

# Figures out of the logs.
num() { grep -m1 "$2" "$logs/$1.log" | sed "s#.*$3.*#\1#"; }
spei_us=$(num spei 'spei 150 years' 'spei 150 years \([0-9.]*\) us.*')
true_us=$(num spei 'spei 150 years' '/bin/true \([0-9.]*\) us.*')
spei_ratio=$(num spei 'spei 150 years' 'ratio \([0-9.]*\).*')
rows_t=$(num rows '^fmtread:' 'fmtread: *\([0-9.]*\) s.*')
rows_wc=$(num rows '^wc -l:' 'wc -l: *\([0-9.]*\) s.*')
rows_ratio=$(num rows '^ratio:' 'ratio: *\([0-9.]*\) x.*')
grid_t=$(num grid 'read into the store' 'read into the store: \([0-9.]*\) s.*')
grid_wc=$(num grid 'read into the store' 'wc -l: \([0-9.]*\) s.*')
grid_ratio=$(num grid 'read into the store' 'ratio: \([0-9.]*\) .*')
grid_rss=$(num grid 'peak RSS, two files of [0-9]* cells' '.*: \([0-9.]* MB\).*')
run_t=$(num run2000 'tarnovex whole run' '.*: *\([0-9.]*\) s.*')
run_b=$(num run2000 'baseline, each command' '.*: *\([0-9.]*\) s.*')
run_ratio=$(num run2000 '^ratio' '.*: *\([0-9.]*\) .*')
full=$(grep '^full|' "$logs/full.log" | tail -1)
nc_import=$(grep '^grid_import|' "$logs/grid_netcdf.log" 2>/dev/null | tail -1)
nc_import_z=$(grep '^grid_import_z|' "$logs/grid_netcdf.log" 2>/dev/null | tail -1)
nc_export=$(grep '^grid_export|' "$logs/grid_netcdf.log" 2>/dev/null | tail -1)
grid_run=$(grep '^grid_run|' "$logs/grid_run.log" | tail -1 || true)
grid_small=$(grep '^grid_run_small|' "$logs/grid_run.log" | tail -1 || true)
grid_shm=$(grep '^grid_run_shm|' "$logs/grid_run.log" | tail -1 || true)
grid_global=$(grep '^grid_global|' "$logs/grid_global.log" 2>/dev/null | tail -1 || true)
monitor=$(grep '^monitor_append|' "$logs/monitor.log" 2>/dev/null | tail -1 || true)
spei_line() { grep "^$1|" "$logs/grid_spei.log" 2>/dev/null | tail -1 || true; }

echo
echo "phase                                   time      baseline          ratio   peak RSS"
printf '%-38s %8s us  %8s us true  %6s   %s\n' "spei, one 150-year run (process)" "$spei_us" "$true_us" "$spei_ratio" "-"
printf '%-38s %8s s   %8s s  wc -l %6s   %s\n' "fmtread, 200 MB of (1x,i4,12f6.1)" "$rows_t" "$rows_wc" "$rows_ratio" "-"
printf '%-38s %8s s   %8s s  wc -l %6s   %s\n' "grid read, 20000 cells x 120 years" "$grid_t" "$grid_wc" "$grid_ratio" "$grid_rss (two grids)"
printf '%-38s %8s s   %8s s  shell %6s   %s\n' "whole run, 2000 cells, fake spei" "$run_t" "$run_b" "$run_ratio" "-"
echo "$full" | awk -F'|' '{ printf "%-38s %8s s   %8s s  shell %6s   %.1f MB\n", "whole run, 20000 cells, real spei", $2, $3, $4, $5 / 1024 }'
echo "$nc_import" | awk -F'|' 'NF > 1 { printf "%-38s %8s s   %8s s  cdo   %6s   %.1f MB\n", "grid import, 85566 cells x 120 years", $2, $3, $4, $5 / 1024 }'
echo "$nc_import_z" | awk -F'|' 'NF > 1 { printf "%-38s %8s s   %8s s  cdo   %6s   %.1f MB\n", "  the same, NetCDF-4 with deflate", $2, $3, $4, $5 / 1024 }'
echo "$nc_export" | awk -F'|' 'NF > 1 { printf "%-38s %8s s   %8s s  cdo   %6s   %.1f MB\n", "grid export, 85566 cells x 120 years", $2, $3, $4, $5 / 1024 }'
echo "$grid_run" | awk -F'|' 'NF > 1 { printf "%-38s %8s s   %8s s serial x%5s   %.1f MB\n", "grid run, 20000 cells, " $7 " cores", $5, $4, $6, $8 / 1024 }'
echo "$grid_small" | awk -F'|' 'NF > 1 { printf "%-38s %8s s   %8s s serial x%5.2f   %s\n", "grid run, 1000 cells x 100 years", $5, $4, $4 / $5, "-" }'
echo "$grid_shm" | awk -F'|' 'NF > 1 { printf "%-38s %8s s   %8s s serial x%5s   %s\n", "grid run --scratch, both on tmpfs", $3, $2, $4, "-" }'
echo "$grid_global" | awk -F'|' 'NF > 1 { printf "%-38s %8.2f s   %s cells, %.3f s per 1000   %.0f MB (import)\n", "global grid: import + run + export", $3 + $5 + $7, $2, ($3 + $5 + $7) * 1000 / $2, $4 / 1024 }'
echo "$monitor" | awk -F'|' 'NF > 1 { printf "%-38s %8s s   %8s s  full  %6s   %.1f MB\n", "global grid: --append of a month, 5 K", $2, $3, $4, $5 / 1024 }'
spei_line grid_spei | awk -F'|' 'NF > 1 { printf "%-38s %8s s   %8s s  cdo   %6s   %.1f MB\n", "grid spei, global grid, one interval", $2, $3, $4, $5 / 1024 }'
spei_line grid_spei48 | awk -F'|' 'NF > 1 { printf "%-38s %8s s   one interval x%5s   %.1f MB\n", "  the same, intervals 1 ... 48", $2, $3, $4 / 1024 }'
spei_line grid_spei_stations | awk -F'|' 'NF > 1 { printf "%-38s %8s s\n", "grid spei, 1000 stations x 100 years", $2 }'
spei_line grid_spei_box1 | awk -F'|' 'NF > 1 { printf "%-38s %8s s   %8s s tiles x%5s\n", "grid spei, 20000 cells, one interval", $2, $3, $4 }'
spei_line grid_spei_box5 | awk -F'|' 'NF > 1 { printf "%-38s %8s s   %8s s tiles x%5s\n", "grid spei, 20000 cells, 5 intervals", $2, $3, $4 }'
spei_line grid_spei_direct | awk -F'|' 'NF > 1 { printf "%-38s %8s s   %8s s   run x%5s\n", "run --engine direct, 20000 cells", $3, $2, $4 }'
