#!/bin/sh
# tarnovex-grid spei on the 20000-cell box, this build against a baseline
# build in the same run: --interval 3 and 1,3,6,12,24, on every core and with
# --jobs 1 (CPU per cell), each command three times, in turn with the baseline's; the
# outputs' values must be the same to the bit (compared with xarray).
#
# usage: bench/engine_box_bench.sh BASELINE-TARNOVEX-GRID [build-dir]
#        (BOX=/tmp/box holds box_tas.nc and box_pr.nc)
# Lines: "engine_box|<intervals>|<jobs>|<s>|<baseline s>|<baseline / s>|<user s>|<baseline
# user s>" (wall times the best of three, user time of that run).
set -eu

base=$1
build=$(cd "${2:-build}" && pwd)
box=${BOX:-/tmp/box}
grid=$build/grid/tarnovex-grid
work=$build/bench/engine_box
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# The better of three runs of each build for intervals $1 and jobs $2, taken
# in turn so that a change of the machine's load falls on both.
best() {
  best_new=; best_base=; user_new=; user_base=
  for run in 1 2 3; do
    for side in new base; do
      if [ $side = new ]; then prog=$grid; else prog=$base; fi
      /usr/bin/time -f '%e %U' -o "$work/time" "$prog" spei --tas "$box/box_tas.nc" \
        --pr "$box/box_pr.nc" --interval "$1" --jobs "$2" -o "$work/$side" >/dev/null 2>&1
      read -r wall user < "$work/time"
      eval "b=\$best_$side"
      if [ -z "$b" ] || [ "$(echo "$wall < $b" | bc)" = 1 ]; then
        eval "best_$side=$wall; user_$side=$user"
      fi
    done
  done
}

for intervals in 3 1,3,6,12,24; do
  for jobs in "$(nproc)" 1; do
    best "$intervals" "$jobs"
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
    printf 'engine_box|%s|%s|%.2f|%.2f|%.2f|%.2f|%.2f\n' "$intervals" "$jobs" "$best_new" \
      "$best_base" "$(echo "$best_base / $best_new" | bc -l)" "$user_new" "$user_base"
  done
done
