#!/bin/sh
# The monthly update of a drought monitor on the global 0.5-degree land grid
# of the NetCDF benchmark (~85 000 cells, 120 years), intervals 1,3,6,12,24:
# a fit saved on 1901-2019, then `spei --fit --append` of one new month,
# January 2020 (the inputs as a monitor gets them: that month and the 23
# before it that its windows need), against a full
# recompute of 1901-2020 from the same fit, both in this run (target: the
# append within 1/20 of it). Inputs are those of grid_netcdf_bench.sh, made
# the same way when missing, or read from INPUTS-DIR (left untouched).
#
# usage: bench/monitor_bench.sh [build-dir [INPUTS-DIR]]
# TARNOVEX_GRID=PROGRAM measures another build's program.
# The last line is "monitor_append|<append s>|<full s>|<ratio>|<append peak kB>".
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
years=120
grid=${TARNOVEX_GRID:-$build/grid/tarnovex-grid}
work=$build/bench/monitor
mkdir -p "$work"
cmake --build "$build" --target peak_rss tarnovex-grid >/dev/null
if [ -n "${2:-}" ]; then
  data=$(cd "$2" && pwd)
  [ -s "$data/tas.nc" ] && [ -s "$data/pr.nc" ] || { echo "$data: no tas.nc and pr.nc" >&2; exit 1; }
else
  data=$build/bench/grid_netcdf
  mkdir -p "$data"
  sh "$here/global_inputs.sh" "$data" "$years"
fi

last=$((1901 + years - 1))

cd "$work"
rm -rf fitted appended full fit.nc append.[0-9]*.txt
# What a monitor is given: the new month and the 23 months before it that
# its 24-month window needs, 2018-02 to 2020-01.
for v in tas pr; do
  if [ ! -s "$v.append.nc" ] || [ "$v.append.nc" -ot "$data/$v.nc" ]; then
    cdo -s seldate,$((last - 2))-02-01,$last-01-31 "$data/$v.nc" "$v.append.nc"
  fi
done
cp "$build/bench/peak_rss" peak_rss
k=1,3,6,12,24
./peak_rss --wall fit.txt "$grid" spei --tas "$data/tas.nc" --pr "$data/pr.nc" --interval $k \
  --years 1901:$((last - 1)) --reference 1961:1990 --save-fit fit.nc -o fitted 2> fit.log
cat fit.log
# The append, half a second, REPEAT times (default 3) onto a fresh copy
# (every run timed without the memory sampler, which slows short runs);
# its figure the median.
secs() { sed 's/.*wall_s=\([0-9.]*\).*/\1/' "$1"; }
repeat=${REPEAT:-3}
i=0
while [ "$i" -lt "$repeat" ]; do
  rm -rf appended
  cp -r fitted appended
  sync
  ./peak_rss --wall "append.$i.txt" "$grid" spei --tas tas.append.nc --pr pr.append.nc \
    --interval $k --fit fit.nc --append -o appended 2> append.log
  grep -q "appended $last-01 (1 month)" append.log || { cat append.log; exit 1; }
  i=$((i + 1))
done
cat append.log
pick=$(for f in append.[0-9]*.txt; do echo "$(secs "$f") $f"; done | sort -n |
       sed -n "$(( (repeat + 1) / 2 ))p" | cut -d' ' -f2)
cp "$pick" append.txt
# The copies' writing done, so that it does not slow the full run, and its
# inputs read once, so that both runs find theirs in the page cache.
sync
cat "$data/tas.nc" "$data/pr.nc" > /dev/null
./peak_rss --wall full.txt "$grid" spei --tas "$data/tas.nc" --pr "$data/pr.nc" --interval $k \
  --fit fit.nc -o full 2> full.log
cat full.log
# The append is worth its time only when it gives the full run's numbers.
steps=$(( (years - 1) * 12 + 1 ))
for i in 01 03 06 12 24; do
  # A file cdo cannot read fails the run as a difference does.
  if ! cdo -s diffn "appended/spei$i.nc" -seltimestep,1/$steps "full/spei$i.nc" > diff.txt 2>&1 ||
     grep -q "differ" diff.txt; then
    cat diff.txt
    exit 1
  fi
done
rm -rf fitted appended full

rss() { sed 's/.*peak_rss_kb=\([0-9]*\).*/\1/' "$1"; }
awk -v f="$(secs fit.txt)" -v a="$(secs append.txt)" -v w="$(secs full.txt)" \
    -v ra="$(rss append.txt)" -v rw="$(rss full.txt)" 'BEGIN {
  printf "fit, 1901-2019, saved          : %8.2f s\n", f
  printf "append of one month, --fit     : %8.2f s, peak RSS %d kB\n", a, ra
  printf "full recompute 1901-2020, --fit: %8.2f s, peak RSS %d kB\n", w, rw
  printf "monitor_append|%.2f|%.2f|%.3f|%d\n", a, w, a / w, ra
}'
