#!/bin/sh
# The per-cell chain of spei's own code (reading the station text, PET and
# balance, the fits and indices of each interval, the output text), against
# the build of a base revision measured in the same run:
#  - tarnovex-grid spei on a 20000-cell box of 100 years, --interval 3,
#    --interval 1,3,6,12,24 and the twelve intervals 1 ... 12: wall time and
#    CPU time (user + system);
#  - the spei program on a 150-year station, 500 runs in tmpfs;
#  - the in-process steps of spei_compute_bench (one 150-year record over
#    and over; cells_step: 64 records of 100 years in turn, the figure that
#    stands for a grid), its source built against the base's calculator too.
# Each program runs twice, base and this build alternately; the best of two is
# reported. The outputs of both builds must agree (cdo diffn, and cmp for
# spei's text), or the script fails.
#
# usage: bench/spei_chain_bench.sh [build-dir] [base-revision]
# The base defaults to the branch's merge-base with main; it is built in
# <build>/bench/spei_chain/base unless BASE_BUILD names a build of it.
# BOX=dir takes box_tas.nc and box_pr.nc from there (default /tmp/box, made
# when missing). JOBS=N passes --jobs N (JOBS=1 gives the CPU of a cell best).
# Last lines: "spei_chain_box1|<base s>|<s>|<base cpu s>|<cpu s>", the same for
# box5 and box12, "spei_chain_station|<base us>|<us>" and
# "spei_chain_inproc_<step>|<base us>|<us>" (in-process lines before the box's).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-build}" && pwd)
base_rev=${2:-$(git -C "$root" merge-base HEAD main)}
work=$build/bench/spei_chain
mkdir -p "$work"
cmake --build "$build" --target tarnovex-grid spei >/dev/null
cmake --build "$build" --target spei_compute_bench >/dev/null 2>&1 || true

# The base, built once per revision (BASE_BUILD=dir takes a base build made
# already, of the tree at base-revision).
if [ -n "${BASE_BUILD:-}" ]; then
  base=$(cd "$BASE_BUILD" && pwd)
  base_src_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$base/CMakeCache.txt")
else
  base=$work/base
  base_src=$work/base_src
  if [ "$(cat "$work/base_rev" 2>/dev/null)" != "$base_rev" ]; then
    rm -rf "$base_src" "$base"
    mkdir -p "$base_src"
    git -C "$root" archive "$base_rev" | tar -x -C "$base_src"
    echo "$base_rev" >"$work/base_rev"
  fi
  base_src_dir=$base_src
  echo "base $base_rev: building ..."
  cmake -S "$base_src" -B "$base" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$base" -j4 --target tarnovex-grid spei spei_core >/dev/null

box=${BOX:-/tmp/box}
if [ ! -f "$box/box_tas.nc" ] || [ ! -f "$box/box_pr.nc" ]; then
  box=$work/box
  mkdir -p "$box"
  echo "making the 20000-cell box ..."
  sh "$here/small_inputs.sh" "$box"
fi
jobs=${JOBS:+--jobs $JOBS}

# timed FILE CMD...: "wall cpu" seconds of CMD into FILE.
timed() {
  out=$1
  shift
  /usr/bin/time -f "%e %U %S" -o "$out.t" "$@" >/dev/null 2>"$out.err" ||
    { cat "$out.err" >&2; echo "failed: $*" >&2; exit 1; }
  awk '{ printf "%.2f %.2f\n", $1, $2 + $3 }' "$out.t" >"$out"
}
# best FILE...: the smallest wall time and the smallest CPU time of the files.
best() { cat "$@" | awk 'NR == 1 || $1 < w { w = $1 } NR == 1 || $2 < c { c = $2 } END { print w, c }'; }

cd "$work"
rm -rf out_base out_new
mkdir -p out_base out_new
for round in 1 2; do
  for which in base new; do
    if [ "$which" = base ]; then grid=$base/grid/tarnovex-grid; else grid=$build/grid/tarnovex-grid; fi
    echo "round $round, $which: the box, one interval and five ..."
    timed "box1.$which.$round" "$grid" spei --tas "$box/box_tas.nc" --pr "$box/box_pr.nc" \
      --interval 3 $jobs -o "out_$which/spei03.nc"
    rm -rf "out_$which/five"
    timed "box5.$which.$round" "$grid" spei --tas "$box/box_tas.nc" --pr "$box/box_pr.nc" \
      --interval 1,3,6,12,24 $jobs -o "out_$which/five"
    rm -rf "out_$which/twelve"
    timed "box12.$which.$round" "$grid" spei --tas "$box/box_tas.nc" --pr "$box/box_pr.nc" \
      --interval "$(seq -s, 1 12)" $jobs -o "out_$which/twelve"
  done
done
for f in spei03.nc five/spei01.nc five/spei03.nc five/spei06.nc five/spei12.nc five/spei24.nc \
  twelve/spei01.nc twelve/spei07.nc twelve/spei12.nc; do
  if [ -n "$(cdo -s diffn "out_base/$f" "out_new/$f" 2>&1)" ]; then
    echo "the outputs differ: $f" >&2
    exit 1
  fi
done
rm -rf out_base out_new

# A 150-year station as Tarnovex writes it: f6.1 values in free-form text, padded.
awk 'BEGIN {
  srand(7); print "ppt_tmp"; print "  43.25"; print "1901;01"; print "12"
  for (t = 0; t < 1800; t++) {
    p = int(-300 * log(rand() * rand() + 1e-9)) / 10
    temp = int(100 - 120 * cos(2 * 3.141592653589793 * (t % 12) / 12) + 40 * (rand() - 0.5)) / 10
    pt = p == 0 ? "0.000000" : (p < 0.1 ? sprintf("%.6E", p) : sprintf("%#.6G", p))
    tt = temp == 0 ? "0.000000" : sprintf("%#.6G", temp)
    line = sprintf(" %s;%s", pt, tt)
    printf "%-31s\n", line
  }
}' >station.in
shm=$(mktemp -d /dev/shm/spei_chain.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$shm"' EXIT
cp station.in "$shm/"
runs=500
station_us() {  # $1: the spei program; microseconds per run
  start=$(date +%s%N)
  i=0
  while [ $i -lt $runs ]; do "$1" 3 "$shm/station.in" "$shm/station.out"; i=$((i + 1)); done
  end=$(date +%s%N)
  echo $(((end - start) / runs / 1000))
}
"$base/calculator/spei" 3 "$shm/station.in" "$shm/base.out"
"$build/calculator/spei" 3 "$shm/station.in" "$shm/new.out"
cmp "$shm/base.out" "$shm/new.out" || { echo "spei's outputs differ" >&2; exit 1; }
sb1=$(station_us "$base/calculator/spei"); sn1=$(station_us "$build/calculator/spei")
sb2=$(station_us "$base/calculator/spei"); sn2=$(station_us "$build/calculator/spei")
sb=$((sb1 < sb2 ? sb1 : sb2)); sn=$((sn1 < sn2 ? sn1 : sn2))

# The in-process steps, this bench's source built against the base's
# calculator too: the best of nine repetitions, alternately.
inproc_base=$work/spei_compute_bench.base
inproc=$build/bench/spei_compute_bench
if [ -x "$inproc" ] && c++ -std=c++20 -O3 -DNDEBUG -I "$base_src_dir/calculator" \
     "$here/spei_compute_bench.cc" "$base/calculator/libspei_core.a" -lbenchmark -lpthread \
     -o "$inproc_base" 2>/dev/null; then
  for round in 1 2; do
    for which in base new; do
      if [ "$which" = base ]; then b=$inproc_base; else b=$inproc; fi
      "$b" --benchmark_filter='^(parse|index|format|whole|cells)' --benchmark_min_time=0.05 \
        --benchmark_repetitions=9 2>/dev/null | awk -v w="$which" '$3 == "us" && $1 !~ /_(mean|median|stddev|cv)$/ { print w, $1, $2 }'
    done
  done | awk '{ k = $2; v = $3 + 0; if ($1 == "base") { if (!(k in b) || v < b[k]) b[k] = v }
                else { if (!(k in n) || v < n[k]) n[k] = v }; if (!(k in seen)) { seen[k] = 1; order[++m] = k } }
              END { for (i = 1; i <= m; i++) { k = order[i]
                      printf "in process: %-32s base %7.1f us, now %7.1f us\n", k, b[k], n[k]
                      printf "spei_chain_inproc_%s|%.1f|%.1f\n", k, b[k], n[k] } }'
fi

set -- $(best box1.base.*) $(best box1.new.*) $(best box5.base.*) $(best box5.new.*) \
  $(best box12.base.*) $(best box12.new.*)
printf "box, --interval 3           : base %6.2f s (CPU %6.2f s), now %6.2f s (CPU %6.2f s)\n" "$1" "$2" "$3" "$4"
printf "box, --interval 1,3,6,12,24 : base %6.2f s (CPU %6.2f s), now %6.2f s (CPU %6.2f s)\n" "$5" "$6" "$7" "$8"
printf "box, --interval 1 ... 12    : base %6.2f s (CPU %6.2f s), now %6.2f s (CPU %6.2f s)\n" "$9" "${10}" "${11}" "${12}"
printf "spei, 150-year station      : base %d us/run, now %d us/run\n" "$sb" "$sn"
printf "spei_chain_box1|%s|%s|%s|%s\n" "$1" "$3" "$2" "$4"
printf "spei_chain_box5|%s|%s|%s|%s\n" "$5" "$7" "$6" "$8"
printf "spei_chain_box12|%s|%s|%s|%s\n" "$9" "${11}" "${10}" "${12}"
printf "spei_chain_station|%s|%s\n" "$sb" "$sn"
