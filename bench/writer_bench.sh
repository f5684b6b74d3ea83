#!/bin/sh
# The SPEI files' writing, a build against a baseline program in the same run:
# `tarnovex-grid spei` on the 20000-cell box of grid_spei_bench.sh (one
# interval, and 1,3,6,12,24) and on 1000 stations x 100 years, each run three
# times, alternating, the best kept; the outputs must be equal (cdo diffn).
# Inputs and logs stay in <build>/bench/writer.
#
# usage: bench/writer_bench.sh BASELINE-TARNOVEX-GRID [build-dir]
# Last lines: "writer_box1|<baseline s>|<s>|<x>", "writer_box5|...", "writer_stations|...".
set -eu

[ $# -ge 1 ] || { echo "usage: bench/writer_bench.sh BASELINE-TARNOVEX-GRID [build-dir]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
baseline=$(realpath "$1")
build=$(cd "${2:-build}" && pwd)
grid=$build/grid/tarnovex-grid
work=$build/bench/writer
mkdir -p "$work"
cmake --build "$build" --target peak_rss tarnovex-grid >/dev/null
cp "$build/bench/peak_rss" "$work/peak_rss"
cd "$work"
trap 'rm -rf "$work/out"' EXIT

sh "$here/small_inputs.sh" "$work"

secs() { sed 's/.*wall_s=\([0-9.]*\).*/\1/' "$1"; }
ok() { sed 's/.*status=\([0-9]*\).*/\1/' "$1" | grep -qx 0 || { echo "$2 failed" >&2; exit 1; }; }
best() { for f in "$@"; do secs "$f"; done | sort -n | head -1; }

# measure NAME ARGS...: both programs three times into out/, the best times in NAME.s
measure() {
  name=$1; shift
  for round in 1 2 3; do
    for who in base new; do
      prog=$baseline; [ "$who" = new ] && prog=$grid
      rm -rf "out/$who"; mkdir -p "out/$who"
      sync
      ./peak_rss "$name.$who.$round.txt" "$prog" spei "$@" -o "out/$who/x"
      ok "$name.$who.$round.txt" "$name ($who)"
    done
  done
  for f in $(cd out/base && find . -name '*.nc' -o -type f -name x | sort); do
    d=$(cdo -s diffn "out/base/$f" "out/new/$f" 2>/dev/null)
    [ -z "$d" ] || { echo "$name: $f differs from the baseline's" >&2; exit 1; }
  done
  echo "$(best "$name".base.*.txt) $(best "$name".new.*.txt)" > "$name.s"
}

load0=$(cut -d" " -f1 /proc/loadavg)
echo "box, one interval ..."
measure box1 --tas box_tas.nc --pr box_pr.nc --interval 3
echo "box, 1,3,6,12,24 ..."
measure box5 --tas box_tas.nc --pr box_pr.nc --interval 1,3,6,12,24
echo "1000 stations ..."
measure stations --tas stations.nc --pr stations.nc --interval 3

echo "load average $load0 at the start, $(cut -d" " -f1 /proc/loadavg) at the end, $(nproc) cores"
for name in box1 box5 stations; do
  read -r b n < "$name.s"
  awk -v name="$name" -v b="$b" -v n="$n" 'BEGIN {
    printf "%-9s baseline %6.2f s, this build %6.2f s (%.2f x)\n", name, b, n, b / n
    printf "writer_%s|%.2f|%.2f|%.2f\n", name, b, n, b / n }'
done
