#!/bin/sh
# tarnovex-grid run on every core against one serial tarnovex run over the
# same cells, both with the real spei and the real clear and ls: 20000 cells
# x 120 years in tiles of 20000/cores cells; then 1000 cells x 100 years at
# interval 3, the size of the peers' published figures. The tiled results
# must equal the serial run's. Inputs are generated into the build directory.
#
# usage: bench/grid_run_bench.sh [build-dir]   (CELLS=20000 YEARS=120 to change sizes)
# Last lines: "grid_run|<cells>|<years>|<serial s>|<run s>|<speed-up>|<cores>|<run peak RSS kB>"
# and "grid_run_small|<cells>|<years>|<serial s>|<run s>".
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
cores=$(nproc)
work=$build/bench/grid_run
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work/big" "$work/small"' EXIT
${CXX:-c++} -O2 -o "$work/peak_rss" "$here/peak_rss.cc"

# A work directory of tiles as split writes it (doc/workdir.md), cells in
# their order, $3 cells per tile.
make_workdir() {
  src=$1 dir=$2 per=$3
  mkdir -p "$dir/tiles"
  awk -v dir="$dir" -v per="$per" '
    FNR == 1 { file++; cell = 0 }
    substr($0, 2, 4) !~ /^ *[0-9]+$/ {
      cell++
      tile = int((cell - 1) / per) + 1
      name = sprintf("%s/tiles/%04d", dir, tile)
      if (cell % per == 1 || per == 1) system("mkdir -p " name)
      out = name (file == 1 ? "/tmp.txt" : "/pre.txt")
      if (file == 1) { split($0, f, " "); manifest = manifest sprintf("%d\t%d\t%s\t%s\t%d\t%d\n", tile, cell, f[1], f[2], cell, cell) }
      if (out != last) { if (last != "") close(last); last = out }
    }
    { print > out }
    END {
      printf "tile\tcell\tlon\tlat\ttmp_cell\tpre_cell\n%s", manifest > (dir "/manifest.tsv")
      printf "format = tarnovex-grid work directory 1\nkind = text\ncells = %d\ntiles = %d\ncells_per_tile = %d\ntmp_format = CRU-UEA\npre_format = CRU-UEA\n", cell, tile, per > (dir "/workdir.txt")
    }' "$src/tmp.txt" "$src/pre.txt"
}

# One serial tarnovex run and one tarnovex-grid run on every core over the
# same cells; prints the seconds of each and the run's peak RSS.
measure() {
  mc=$1 my=$2 where=$3
  mkdir -p "$where/serial"
  sh "$here/full_gen.sh" "$mc" "$my" tmp > "$where/serial/tmp.txt"
  sh "$here/full_gen.sh" "$mc" "$my" pre > "$where/serial/pre.txt"
  cp "$build/calculator/spei" "$where/serial/spei"
  printf '3\ntmp.txt\n1\n0\npre.txt\n1\n0\n' > "$where/serial/answers"
  per=$(( (mc + cores - 1) / cores ))
  make_workdir "$where/serial" "$where/work" "$per"
  (cd "$where/serial" && TERM=dumb "$work/peak_rss" "$where/serial.rss" "$build/tarnovex" \
    < answers > console.txt 2>&1)
  "$work/peak_rss" "$where/run.rss" "$build/grid/tarnovex-grid" run "$where/work" --interval 3 \
    --jobs "$cores" --tarnovex "$build/tarnovex" --spei "$build/calculator/spei"
  for t in "$where"/work/tiles/*/spei03/SPEIgrid__3.TSF; do cat "$t"; done > "$where/joined.TSF"
  cmp -s "$where/joined.TSF" "$where/serial/SPEIgrid__3.TSF" \
    || { echo "the tiles' results differ from the serial run's" >&2; exit 1; }
}
wall() { sed 's/.*wall_s=\([0-9.]*\).*/\1/' "$1"; }
rss() { sed 's/.*peak_rss_kb=\([0-9]*\).*/\1/' "$1"; }

cells=${CELLS:-20000}
years=${YEARS:-120}
echo "$cells cells x $years years: serial tarnovex, then run --jobs $cores ..."
measure "$cells" "$years" "$work/big"
s=$(wall "$work/big/serial.rss")
r=$(wall "$work/big/run.rss")
r_rss=$(rss "$work/big/run.rss")
echo "1000 cells x 100 years at interval 3: serial tarnovex, then run --jobs $cores ..."
measure 1000 100 "$work/small"
s1=$(wall "$work/small/serial.rss")
r1=$(wall "$work/small/run.rss")
awk -v s="$s" -v r="$r" -v cores="$cores" -v rss="$r_rss" -v cells="$cells" -v years="$years" \
    -v s1="$s1" -v r1="$r1" 'BEGIN {
  printf "serial tarnovex, %d cells x %d years : %8.2f s (%.2f s per 1000 cells)\n", cells, years, s, s * 1000 / cells
  printf "run --jobs %d, tiles of %d cells     : %8.2f s (%.3f s per 1000 cells), peak RSS %d kB\n", cores, (cells + cores - 1) / cores, r, r * 1000 / cells, rss
  printf "speed-up                              : %8.2f (target %.2f = 0.75 x %d cores)\n", s / r, 0.75 * cores, cores
  printf "1000 cells x 100 years: serial %.2f s, run --jobs %d %.2f s\n", s1, cores, r1
  printf "grid_run|%d|%d|%.2f|%.2f|%.2f|%d|%d\n", cells, years, s, r, s / r, cores, rss
  printf "grid_run_small|1000|100|%.2f|%.2f\n", s1, r1
}'
