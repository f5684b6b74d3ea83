#!/bin/sh
# Writes a casewise grid of plausible monthly climate, $1 cells x $2 years, in
# the layout "(1x,i4,12f6.1)": $3 = tmp (temperature, deg C) or pre
# (precipitation, mm). Both variables get the same cells in the same order.
#
# usage: bench/full_gen.sh cells years tmp|pre > grid.txt
set -eu
awk -v cells="$1" -v years="$2" -v var="$3" 'BEGIN {
  pi = 3.14159265358979
  seed = var == "tmp" ? 1 : 2
  for (c = 0; c < cells; c++) {
    lat = 69.75 - int(c / 400) * 0.5
    lon = -99.75 + (c % 400) * 0.5
    printf "%.2f %.2f\n", lon, lat
    for (y = 0; y < years; y++) {
      printf " %4d", 1901 + y
      for (m = 0; m < 12; m++) {
        seed = (seed * 1103515245 + 12345) % 2147483648
        r = seed / 2147483648
        season = cos(2 * pi * (m - 6.5) / 12)
        if (var == "tmp") v = 25 - lat * 0.4 + 12 * season + 6 * (r - 0.5)
        else v = 60 + 40 * season * (lat > 40 ? -1 : 1) + 80 * r * r
        if (v < 0 && var == "pre") v = 0
        printf "%6.1f", v
      }
      printf "\n"
    }
  }
}'
