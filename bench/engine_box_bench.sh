#!/bin/sh
# tarnovex-grid spei on the 20000-cell box, this build against a baseline
# build in the same run: --interval 3 and 1,3,6,12,24, on every core and with
# --jobs 1 (CPU per cell), each command twice, the better time kept; the
# outputs' values must be the same to the bit (compared with xarray).
#
# usage: bench/engine_box_bench.sh BASELINE-TARNOVEX-GRID [build-dir]
#        (BOX=/tmp/box holds box_tas.nc and box_pr.nc)
# Lines: "engine_box|<intervals>|<jobs>|<s>|<baseline s>|<baseline / s>".
set -eu

base=$1
build=$(cd "${2:-build}" && pwd)
box=${BOX:-/tmp/box}
grid=$build/grid/tarnovex-grid
work=$build/bench/engine_box
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

secs() {
  best=
  for run in 1 2; do
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    t=$(echo "$(date +%s.%N) - $start" | bc)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

for intervals in 3 1,3,6,12,24; do
  for jobs in "$(nproc)" 1; do
    run() { "$1" spei --tas "$box/box_tas.nc" --pr "$box/box_pr.nc" --interval "$intervals" \
      --jobs "$jobs" -o "$2"; }
    new_s=$(secs run "$grid" "$work/new")
    base_s=$(secs run "$base" "$work/base")
    /usr/bin/python3 - "$work/new" "$work/base" <<'PY'
import os, sys, xarray
a, b = sys.argv[1], sys.argv[2]
files = sorted(os.listdir(a)) if os.path.isdir(a) else [""]
for f in files:
    x = xarray.open_dataset(os.path.join(a, f), decode_times=False)
    y = xarray.open_dataset(os.path.join(b, f), decode_times=False)
    for v in x.data_vars:
        if x[v].values.tobytes() != y[v].values.tobytes():
            sys.exit(f"{f} {v}: values differ from the baseline's")
PY
    rm -rf "$work/new" "$work/base"
    printf 'engine_box|%s|%s|%.2f|%.2f|%.2f\n' "$intervals" "$jobs" "$new_s" "$base_s" \
      "$(echo "$base_s / $new_s" | bc -l)"
  done
done
