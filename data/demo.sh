#!/usr/bin/env bash
# The demo run: the 332 nClimDiv cells, SPEI at 3 months, in a fresh work
# directory, with the dialogue answered from a file.
set -euo pipefail

build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
case $build in /*) ;; *) build=$top/$build ;; esac
work=$build/demo

rm -rf "$work"
mkdir -p "$work"
cp "$build/calculator/spei" "$work/spei"
cp "$top/data/nclimdiv.tmp.txt" "$top/data/nclimdiv.pre.txt" "$work/"

# Interval 3; temperature file, CRU-UEA preset, no header lines; the same
# for precipitation.
printf '%s\n' 3 nclimdiv.tmp.txt 1 0 nclimdiv.pre.txt 1 0 >"$work/answers.txt"

echo "Running tarnovex in $work (transcript in transcript.txt) ..."
cd "$work"
status=0
TERM=${TERM:-dumb} "$build/tarnovex" <answers.txt >transcript.txt 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  echo "tarnovex ended with exit status $status; the end of its transcript:" >&2
  tail -n 20 transcript.txt >&2
  exit "$status"
fi

cells=$(grep -o 'Number of Grid Cell processed are : *[0-9]*' transcript.txt | grep -o '[0-9]*$')
blocks=$(grep -c 'SPEI' SPEIgrid__3.TSF || true)
echo
echo "Done. Grid cells processed: $cells"
echo "  Result table: $work/SPEIgrid__3.TSF ($blocks cell blocks, $(wc -l <SPEIgrid__3.TSF) lines)"
echo "  Cell index:   $work/SPEIgrid__3.yx ($(wc -l <SPEIgrid__3.yx) lines)"
echo
echo "First lines of the result table (header line, then year and twelve monthly"
echo "SPEI values; -9.999990 marks a month without index):"
head -n 5 SPEIgrid__3.TSF | cut -c1-124

# Two pictures of the results: the drought of July 2012 over the central US,
# and the Central Kansas division through the whole record.
"$build/grid/tarnovex-grid" plot map SPEIgrid__3.TSF --time 2012-07 -o map_2012-07.png
"$build/grid/tarnovex-grid" plot series SPEIgrid__3.TSF --at -98.20,38.67 -o series_ks05.png
echo
echo "Pictures (tarnovex-grid plot):"
echo "  Map of July 2012:             $work/map_2012-07.png"
echo "  Series of Central Kansas:     $work/series_ks05.png"
