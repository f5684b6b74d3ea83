#!/bin/sh
# Whole-run benchmark: Tarnovex over 2000 matched cells of 120 years with a
# minimal compiled calculator, against a baseline script that runs the same
# 2000 calculator commands and 2000 copy commands through /bin/sh, measured in
# the same run. Then the peak resident memory of a 20000-cell run (skipped
# with SKIP_RSS=1).
#
# usage: bench/run_bench.sh [build-dir]
set -eu

build=${1:-build}
tarnovex=$(cd "$build" && pwd)/tarnovex
[ -x "$tarnovex" ] || { echo "no tarnovex in $build" >&2; exit 1; }
cells=${CELLS:-2000}
years=${YEARS:-120}
rss_cells=${RSS_CELLS:-20000}

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnovex_bench_XXXXXX")
trap 'rm -rf "$work"' EXIT
cmake --build "$build" --target fake_spei >/dev/null
cp "$build/bench/fake_spei" "$work/fake_spei"
# Quiet stand-ins for the screen clear and the directory listing.
mkdir "$work/stubs"
printf '#!/bin/sh\n' > "$work/stubs/clear"
printf '#!/bin/sh\n' > "$work/stubs/ls"
chmod +x "$work/stubs/clear" "$work/stubs/ls"

# Writes a casewise grid of $2 cells x $3 years to $1, with the value base $4.
grid() {
  awk -v cells="$2" -v years="$3" -v base="$4" 'BEGIN {
    for (c = 0; c < cells; c++) {
      printf "%.2f %.2f\n", -179.75 + (c % 720) * 0.5, 89.75 - int(c / 720) * 0.5
      for (y = 0; y < years; y++) {
        printf " %4d", 1901 + y
        for (m = 0; m < 12; m++) printf "%6.1f", base + ((c + y * 7 + m * 3) % 400) / 10
        printf "\n"
      }
    }
  }' > "$1"
}

# Now, in seconds with nanoseconds.
now() { date +%s.%N; }

# A directory ready for a run of $2 cells.
prepare() {
  mkdir -p "$1"
  grid "$1/tmp.txt" "$2" "$years" -10
  grid "$1/pre.txt" "$2" "$years" 0
  cp "$work/fake_spei" "$1/spei"
  printf '3\ntmp.txt\n1\n0\npre.txt\n1\n0\n' > "$1/answers"
}

# The baseline: the same calculator and copy commands in one /bin/sh script,
# each handed to its own "/bin/sh -c" as the program's shell call does ($3 =
# shell), or run as lines of the script itself ($3 = inline).
baseline_script() {
  awk -v n="$1" -v lines="$((years * 12 + 4))" -v mode="$3" 'BEGIN {
    count = lines > 1800 ? 1800 : lines
    q = sprintf("%c", 39)
    for (k = 1; k <= n; k++)
      emit(sprintf("./spei  3 tovk.in%s tovk.out%s", pad(k, 5), pad(k, 5)))
    for (k = 1; k <= n; k++)
      emit(sprintf(" awk %sNR==%4d{print \"\"}1%s tovk.out%s     > tmp.spei  ", q, count + 2, q, pad(k, 5)))
  }
  function emit(cmd,   e) {
    if (mode == "inline") { print cmd; return }
    e = cmd
    gsub(q, q "\\" q q, e)
    print "/bin/sh -c " q e q
  }
  function pad(k, w,   s) { s = k ""; while (length(s) < w) s = "_" s; return s }' > "$2"
}

echo "preparing $cells cells x $years years ..."
prepare "$work/run" "$cells"
mkdir -p "$work/base"
cp "$work/fake_spei" "$work/base/spei"
baseline_script "$cells" "$work/base/shell.sh" shell
baseline_script "$cells" "$work/base/inline.sh" inline

t0=$(now)
(cd "$work/run" && PATH="$work/stubs:$PATH" "$tarnovex" < answers > console.txt)
t1=$(now)
(cd "$work/base" && /bin/sh shell.sh > /dev/null)
t2=$(now)
(cd "$work/base" && /bin/sh inline.sh > /dev/null)
t3=$(now)

runs=$(grep -c 'SPEI  3 mo' "$work/run/SPEIgrid__3.yx" || true)
[ "$runs" = "$cells" ] || { echo "tarnovex made $runs runs, not $cells" >&2; tail -5 "$work/run/console.txt" >&2; exit 1; }
cmp -s "$work/run/SPEIgrid__3.TSF" /dev/null && { echo "empty result table" >&2; exit 1; }
awk -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" 'BEGIN {
  printf "tarnovex whole run                 : %8.3f s\n", b - a
  printf "baseline, each command /bin/sh -c  : %8.3f s\n", c - b
  printf "ratio                              : %8.3f (target <= 1.25)\n", (b - a) / (c - b)
  printf "commands as lines of one script    : %8.3f s (ratio %.3f)\n", d - c, (b - a) / (d - c)
}'

if [ "${SKIP_RSS:-0}" = 1 ]; then exit 0; fi
echo "preparing $rss_cells cells x $years years ..."
rm -rf "$work/run" "$work/base"
prepare "$work/rss" "$rss_cells"
if [ -x /usr/bin/time ]; then
  (cd "$work/rss" && PATH="$work/stubs:$PATH" /usr/bin/time -v "$tarnovex" < answers > console.txt 2> time.txt)
  rss=$(awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$work/rss/time.txt")
  wall=$(awk '/Elapsed \(wall clock\)/ { print $NF }' "$work/rss/time.txt")
  echo "peak RSS, $rss_cells cells: $rss kB (wall $wall)"
else
  echo "no /usr/bin/time: peak RSS not measured"
fi
