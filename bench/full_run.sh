#!/bin/sh
# The full-scale run: 20000 matched cells x 120 years with the real spei,
# against a baseline that runs the same 20000 calculator commands and 20000
# copy commands, each through /bin/sh -c, without Tarnovex. Inputs are
# generated into the build directory.
#
# usage: bench/full_run.sh [build-dir]   (CELLS=20000 YEARS=120 to change sizes)
# The last line is "full|<tarnovex s>|<baseline s>|<ratio>|<peak RSS kB>".
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
cells=${CELLS:-20000}
years=${YEARS:-120}
work=$build/bench/full
rm -rf "$work"
mkdir -p "$work/stubs" "$work/run"
trap 'rm -rf "$work/run"' EXIT

cmake --build "$build" --target peak_rss >/dev/null
cp "$build/bench/peak_rss" "$work/peak_rss"
# Quiet stand-ins for the screen clear and the listing.
for c in clear ls; do printf '#!/bin/sh\n' > "$work/stubs/$c"; chmod +x "$work/stubs/$c"; done

echo "generating $cells cells x $years years ..."
sh "$here/full_gen.sh" "$cells" "$years" tmp > "$work/run/tmp.txt"
sh "$here/full_gen.sh" "$cells" "$years" pre > "$work/run/pre.txt"
cp "$build/calculator/spei" "$work/run/spei"
printf '3\ntmp.txt\n1\n0\npre.txt\n1\n0\n' > "$work/run/answers"

echo "running tarnovex ..."
(cd "$work/run" && PATH="$work/stubs:$PATH" "$work/peak_rss" "$work/rss.txt" "$build/tarnovex" \
  < answers > console.txt)
runs=$(grep -c 'SPEI  3 mo' "$work/run/SPEIgrid__3.yx" || true)
[ "$runs" = "$cells" ] || { echo "tarnovex made $runs runs, not $cells" >&2; exit 1; }

# The baseline's station files: tarnovex removes its own at the end, so they
# come from an untimed second run without a calculator, which writes every
# station file and then stops at the first missing output.
echo "writing the station files for the baseline ..."
mkdir -p "$work/run/cap"
(cd "$work/run/cap" && cp ../tmp.txt ../pre.txt ../answers . \
  && PATH="$work/stubs:$PATH" "$build/tarnovex" < answers > console.txt 2>&1 || true)
[ -f "$work/run/cap/tovk.in$(printf '%5s' "$cells" | tr ' ' _)" ] \
  || { echo "the capture run left no station file for cell $cells" >&2; exit 1; }
cp "$build/calculator/spei" "$work/run/cap/spei"

# The baseline: the calculator and copy commands as the program hands them
# to the shell, on the station files of the run.
awk -v n="$cells" -v lines="$((years * 12 + 4))" 'BEGIN {
  q = sprintf("%c", 39)
  count = (lines > 1800 ? 1800 : lines) + 2
  for (k = 1; k <= n; k++) {
    name = k ""; while (length(name) < 5) name = "_" name
    print "/bin/sh -c " q "./spei  3 tovk.in" name " tovk.out" name q
    print "/bin/sh -c " q " awk " q "\\" q q "NR==" sprintf("%4d", count) "{print \"\"}1" q "\\" q q \
      " tovk.out" name "     > tmp.spei  " q
  }
}' > "$work/run/cap/baseline.sh"
echo "running the baseline ..."
(cd "$work/run/cap" && "$work/peak_rss" "$work/base.txt" /bin/sh baseline.sh > /dev/null)

t=$(sed 's/.*wall_s=\([0-9.]*\).*/\1/' "$work/rss.txt")
rss=$(sed 's/.*peak_rss_kb=\([0-9]*\).*/\1/' "$work/rss.txt")
b=$(sed 's/.*wall_s=\([0-9.]*\).*/\1/' "$work/base.txt")
awk -v t="$t" -v b="$b" -v rss="$rss" -v cells="$cells" 'BEGIN {
  printf "tarnovex, %d cells      : %8.2f s, peak RSS %d kB\n", cells, t, rss
  printf "baseline, same commands : %8.2f s\n", b
  printf "full|%.2f|%.2f|%.2f|%d\n", t, b, t / b, rss
}'
