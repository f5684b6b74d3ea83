#!/bin/sh
# Grid reading benchmark: the time from the header-count answer to the
# summary line for one file of 20000 cells x 120 years (about 190 MB), against
# `wc -l` on the same file in the same run (target: at most 10 times). Then
# the peak resident memory of reading two such files (target: 350 MB) and of
# two files of 332 cells x 128 years (target: 40 MB).
#
# usage: bench/grid_read_bench.sh [build-dir]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
tarnovex=$(cd "$build" && pwd)/tarnovex
[ -x "$tarnovex" ] || { echo "no tarnovex in $build" >&2; exit 1; }
cells=${CELLS:-20000}
years=${YEARS:-120}
rounds=${ROUNDS:-3}

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnovex_gridbench_XXXXXX")
trap 'exec 3>&- 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/stubs"
printf '#!/bin/sh\n' > "$work/stubs/clear"
printf '#!/bin/sh\n' > "$work/stubs/ls"
chmod +x "$work/stubs/clear" "$work/stubs/ls"
PATH="$work/stubs:$PATH"
export PATH
cd "$work"

sh "$here/grid_gen.sh" "$cells" "$years" 0 > tmp.txt
sh "$here/grid_gen.sh" "$cells" "$years" 0.25 > pre.txt
sh "$here/grid_gen.sh" 332 128 0 > small_tmp.txt
sh "$here/grid_gen.sh" 332 128 0.25 > small_pre.txt
: > spei
echo "grid file: $(wc -c < tmp.txt) bytes, $(wc -l < tmp.txt) lines"

now() { date +%s%N; }
# Waits until the transcript holds the text $1.
wait_for() { while ! grep -qF -- "$1" out; do sleep 0.002; done; }

best_wc=
best_read=
i=0
while [ "$i" -lt "$rounds" ]; do
  i=$((i + 1))
  t0=$(now); wc -l tmp.txt > /dev/null; t1=$(now)
  wc_ns=$((t1 - t0))

  rm -f in out; mkfifo in
  "$tarnovex" < in > out 2> err &
  pid=$!
  exec 3> in
  printf '3\ntmp.txt\n1\n' >&3
  wait_for 'enter zer[0] :'
  t0=$(now); printf '0\n' >&3
  wait_for 'Number of grid cells'
  t1=$(now)
  printf 'none\nq\n' >&3
  exec 3>&-
  wait "$pid"
  read_ns=$((t1 - t0))

  [ -z "$best_wc" ] || [ "$wc_ns" -lt "$best_wc" ] && best_wc=$wc_ns
  [ -z "$best_read" ] || [ "$read_ns" -lt "$best_read" ] && best_read=$read_ns
done
grep -F 'Number of grid cells' out
awk -v r="$best_read" -v w="$best_wc" 'BEGIN {
  printf "read into the store: %.3f s   wc -l: %.3f s   ratio: %.1f (target <= 10)\n",
         r / 1e9, w / 1e9, r / w }'

# Peak resident memory: both grids read (no cell in common, so no calculator
# runs), then the empty result phase and the end.
rss() {
  /usr/bin/time -v "$tarnovex" < "$1" > /dev/null 2> time.txt || true
  awk -F': ' '/Maximum resident set size/ { printf "%.1f MB\n", $2 / 1024 }' time.txt
}
printf '3\ntmp.txt\n1\n0\npre.txt\n1\n0\n' > answers_big
printf '3\nsmall_tmp.txt\n1\n0\nsmall_pre.txt\n1\n0\n' > answers_small
echo "peak RSS, two files of $cells cells x $years years: $(rss answers_big) (target <= 350 MB)"
echo "peak RSS, two files of 332 cells x 128 years: $(rss answers_small) (target < 40 MB)"
