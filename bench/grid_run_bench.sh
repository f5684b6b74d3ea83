#!/bin/sh
# tarnovex-grid run on every core against one serial tarnovex run over the
# same cells, both with the real spei and the real clear and ls: 20000 cells
# x 120 years in tiles of 20000/cores cells; then 1000 cells x 100 years at
# interval 3, the size of the peers' published figures. The tiled results
# must equal the serial run's. Inputs are generated into the build directory.
#
# usage: bench/grid_run_bench.sh [build-dir]   (CELLS=20000 YEARS=120 to change sizes)
# Last lines: "grid_run|<cells>|<years>|<serial s>|<run s>|<speed-up>|<cores>|<run peak RSS kB>",
# "grid_run_small|<cells>|<years>|<serial s>|<run s>" and, where /dev/shm is
# writable, "grid_run_shm|<serial s>|<run --scratch s>|<speed-up>" with both on tmpfs.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
cores=$(nproc)
work=$build/bench/grid_run
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work/big" "$work/small" /dev/shm/tarnovex-grid-bench-$$' EXIT
cmake --build "$build" --target peak_rss >/dev/null
cp "$build/bench/peak_rss" "$work/peak_rss"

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
  "$build/grid/tarnovex-grid" split --tmp "$where/serial/tmp.txt" --pre "$where/serial/pre.txt" \
    -o "$where/work" --cells-per-tile "$per" 2>/dev/null
  (cd "$where/serial" && TERM=dumb "$work/peak_rss" "$where/serial.rss" "$build/tarnovex" \
    < answers > console.txt 2>&1)
  "$work/peak_rss" "$where/run.rss" "$build/grid/tarnovex-grid" run "$where/work" --interval 3 \
    --jobs "$cores" --tarnovex "$build/tarnovex" --spei "$build/calculator/spei"
  "$build/grid/tarnovex-grid" merge "$where/work" --interval 3 2>/dev/null
  cmp -s "$where/work/SPEIgrid__3.TSF" "$where/serial/SPEIgrid__3.TSF" \
    && cmp -s "$where/work/SPEIgrid__3.yx" "$where/serial/SPEIgrid__3.yx" \
    || { echo "the merged results differ from the serial run's" >&2; exit 1; }
}
# The same with every tarnovex working on tmpfs: the serial run in a folder
# there, run with --scratch there.
measure_shm() {
  where=$1 shm=$2
  rm -rf "$shm"
  mkdir -p "$shm/serial" "$shm/scratch"
  cp "$where/serial/tmp.txt" "$where/serial/pre.txt" "$where/serial/answers" "$shm/serial/"
  cp "$build/calculator/spei" "$shm/serial/spei"
  (cd "$shm/serial" && TERM=dumb "$work/peak_rss" "$where/serial_shm.rss" "$build/tarnovex" \
    < answers > console.txt 2>&1)
  cmp -s "$shm/serial/SPEIgrid__3.TSF" "$where/serial/SPEIgrid__3.TSF" \
    || { echo "the serial run on tmpfs differs" >&2; exit 1; }
  rm -rf "$where/work/tiles"/*/spei03
  "$work/peak_rss" "$where/run_shm.rss" "$build/grid/tarnovex-grid" run "$where/work" \
    --interval 3 --jobs "$cores" --scratch "$shm/scratch" --tarnovex "$build/tarnovex" \
    --spei "$build/calculator/spei"
  "$build/grid/tarnovex-grid" merge "$where/work" --interval 3 2>/dev/null
  cmp -s "$where/work/SPEIgrid__3.TSF" "$where/serial/SPEIgrid__3.TSF" \
    || { echo "the merged results with --scratch differ from the serial run's" >&2; exit 1; }
  rm -rf "$shm"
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
shm_line=
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  echo "the same on tmpfs: serial tarnovex in /dev/shm, then run --jobs $cores --scratch /dev/shm ..."
  measure_shm "$work/big" "/dev/shm/tarnovex-grid-bench-$$"
  shm_line=$(awk -v s="$(wall "$work/big/serial_shm.rss")" -v r="$(wall "$work/big/run_shm.rss")" \
    'BEGIN { printf "grid_run_shm|%.2f|%.2f|%.2f", s, r, s / r }')
fi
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
[ -z "$shm_line" ] || echo "$shm_line" | awk -F'|' '{
  printf "on tmpfs: serial %.2f s, run --scratch %.2f s, speed-up %.2f\n", $2, $3, $4; print }'
