#!/bin/sh
# Writes a casewise grid in the layout "(1x,i4,12f6.1)" to standard output:
# $1 cells of $2 yearly rows, longitudes starting at -179.75 + $3 (so that two
# grids with different shifts have no cell in common).
#
# usage: bench/grid_gen.sh cells years [lon-shift] > grid.txt
set -eu
awk -v cells="$1" -v years="$2" -v shift="${3:-0}" 'BEGIN {
  for (c = 0; c < cells; c++) {
    printf "%.2f %.2f\n", -179.75 + shift + (c % 720) * 0.5, 89.75 - int(c / 720) * 0.5
    for (y = 0; y < years; y++) {
      printf " %4d", 1901 + y
      for (m = 0; m < 12; m++) printf "%6.1f", ((c * 13 + y * 7 + m * 3) % 700) / 10 - 20
      printf "\n"
    }
  }
}'
