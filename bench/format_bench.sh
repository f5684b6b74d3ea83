#!/bin/sh
# Formatted read of grid rows: a 200 MB file of "(1x,i4,12f6.1)" rows read
# with the format translated once and used by every row's statement, as the
# grid reader does, against `wc -l` on the same file in the same run. Then
# the result rows "(i4,12f10.6)" written through the formatted writer.
#
# usage: bench/format_bench.sh [build-dir]   (MB=200 ROWS=2500000 to change sizes)
set -eu

build=${1:-build}
mb=${MB:-200}
rows=${ROWS:-2500000}

cmake --build "$build" --target read_rows_bench >/dev/null
prog="$build/bench/read_rows_bench"
[ -x "$prog" ] || { echo "no $prog" >&2; exit 1; }

data="$build/format_bench_rows.txt"
want=$((mb * 1000000))
have=$(stat -c %s "$data" 2>/dev/null || echo 0)
if [ "$have" -lt "$want" ] || [ "$have" -gt $((want + 200)) ]; then
  "$prog" gen "$data" "$mb"
fi
bytes=$(stat -c %s "$data")
cat "$data" > /dev/null  # both sides read from the page cache

now() { date +%s.%N; }
best_wc=
best_rd=
for run in 1 2 3; do
  t0=$(now); wc -l < "$data" > /dev/null; t1=$(now)
  t=$(echo "$t1 - $t0" | bc -l)
  if [ -z "$best_wc" ] || [ "$(echo "$t < $best_wc" | bc -l)" = 1 ]; then best_wc=$t; fi
  out=$("$prog" read "$data")
  t=$(echo "$out" | awk '{print $2}')
  if [ -z "$best_rd" ] || [ "$(echo "$t < $best_rd" | bc -l)" = 1 ]; then best_rd=$t; fi
done
nrows=$(echo "$out" | awk '{print $1}')
echo "file:        $data ($bytes bytes, $nrows rows)"
printf 'wc -l:       %.3f s\n' "$best_wc"
printf 'fmtread:     %.3f s, %.0f MB/s\n' "$best_rd" "$(echo "$bytes / 1000000 / $best_rd" | bc -l)"
printf 'ratio:       %.2f x wc -l (target <= 10), target >= 200 MB/s\n' \
  "$(echo "$best_rd / $best_wc" | bc -l)"

out=$("$prog" write "$build/format_bench_result.TSF" "$rows")
t=$(echo "$out" | awk '{print $2}')
printf 'fmtwrite:    %s rows of (i4,12f10.6) in %.3f s, %.1f M values/s\n' "$rows" "$t" \
  "$(echo "$rows * 12 / 1000000 / $t" | bc -l)"
rm -f "$build/format_bench_result.TSF"
