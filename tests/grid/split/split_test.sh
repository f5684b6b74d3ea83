# split: small grids split into tiles, every tile run by hand and merged,
# give what one tarnovex run over the whole grids writes; the pairs tarnovex
# would not run are left out and counted; each error has its message.
source "$TARNOVEX_SOURCE_DIR/tests/grid/split/tiles.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/split_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
data=$TARNOVEX_SOURCE_DIR/data

# Cell N (1 to 9) of a Kansas file: its header line and 128 yearly rows.
ks() { sed -n "$((($2 - 1) * 129 + 1)),$(($2 * 129))p" "$data/nclimdiv_ks.$1.txt"; }
summary_has() { grep -qF -- "$2" "$1.split.err" || { cat "$1.split.err" >&2; fail "$1: no '$2'"; }; }
manifest_is() {
  local got
  got=$(cut -f1,5,6 "$1.w/manifest.tsv" | tail -n +2 | tr '\t\n' ', ')
  [ "$got" = "$2" ] || fail "$1: manifest tile,tmp_cell,pre_cell is '$got', not '$2'"
}

# Duplicate coordinates: each temperature cell at A runs with both
# precipitation cells at A, in storage order, and a tile that holds the
# second one holds both precipitation cells again.
{ ks tmp 1; ks tmp 2; ks tmp 1; } >dup.tmp
{ ks pre 1; ks pre 2; ks pre 1; ks pre 3; } >dup.pre
same_as_one_run dup 3 dup.tmp dup.pre --cells-per-tile 2
manifest_is dup "1,1,1 1,1,3 2,2,2 3,3,1 3,3,3 "
summary_has dup "5 cells in 3 tiles of at most 2"
summary_has dup "1 precipitation cell pairs with no temperature cell"

# A temperature cell without partner, a precipitation cell without partner,
# a header line split over two lines and empty lines between cells.
{ ks tmp 1; ks tmp 2 | sed '1s/ /\n/'; ks tmp 4; ks tmp 5; } >partner.tmp
{ ks pre 6; ks pre 1; echo; echo; ks pre 2; ks pre 4; } >partner.pre
same_as_one_run partner 6 partner.tmp partner.pre --cells-per-tile 2
manifest_is partner "1,1,2 1,2,3 2,3,4 "
summary_has partner "left out: 1 temperature cell without a precipitation cell at its coordinates"
summary_has partner "1 precipitation cell pairs with no temperature cell"

# One tile per cell, and one tile holding every cell.
same_as_one_run each 3 "$data/nclimdiv_ks.tmp.txt" "$data/nclimdiv_ks.pre.txt" --cells-per-tile 1
[ "$(info each.w tiles)" -eq 9 ] || fail "9 cells in tiles of 1 are not 9 tiles"
same_as_one_run all 3 "$data/nclimdiv_ks.tmp.txt" "$data/nclimdiv_ks.pre.txt" --cells-per-tile 500
[ "$(info all.w tiles)" -eq 1 ] || fail "9 cells in tiles of 500 are not 1 tile"

# A typed format with header lines at the top and comma header lines; the
# GPCC preset with CR LF line ends and no line feed after the last row.
{
  printf 'Kansas divisions, temperature in degC\nlon lat then (i5,12f8.2)\n'
  awk '/^-/ { split($0, c, " "); print c[1] "," c[2] " division"; next }
       { printf "%5d", $1; for (i = 2; i <= 13; i++) printf "%8.2f", $i; printf "\n" }' \
    "$data/nclimdiv_ks.tmp.txt"
} >typed.tmp
sed 's/$/\r/' "$data/nclimdiv_ks.pre.gpcc.txt" | head -c -1 >typed.pre
same_as_one_run typed 12 typed.tmp typed.pre --tmp-format '(i5,12f8.2)' --tmp-header-lines 2 \
  --pre-format GPCC --cells-per-tile 4
[ "$(info typed.w tmp_format)" = "(i5,12f8.2)" ] || fail "typed: tmp_format in workdir.txt"
[ "$(info typed.w pre_format)" = "(i5,12f9.2)" ] || fail "typed: pre_format in workdir.txt"
[ "$(info typed.w tiles)" -eq 3 ] || fail "typed: 9 cells in tiles of 4 are not 3 tiles"

# A format that reads each year from two lines.
awk '/^-/ { print; next }
     { printf " %4d", $1; for (i = 2; i <= 7; i++) printf "%6.1f", $i; printf "\n     "
       for (i = 8; i <= 13; i++) printf "%6.1f", $i; printf "\n" }' "$data/nclimdiv_ks.tmp.txt" >two.tmp
same_as_one_run two 3 two.tmp "$data/nclimdiv_ks.pre.txt" --tmp-format '(1x,i4,6f6.1/5x,6f6.1)' \
  --cells-per-tile 4

# Precipitation cells over other years: one starting a year later, one a row
# shorter (left out, as tarnovex leaves them), one a row longer (run).
{ ks tmp 1; ks tmp 2; ks tmp 3; } >years.tmp
{ ks pre 1 | sed 2d; ks pre 2 | sed '$d'; ks pre 3; ks pre 3 | tail -n 1 | sed 's/^ 2022/ 2023/'; } >years.pre
"$TARNOVEX_GRID" split --tmp years.tmp --pre years.pre -o years.w 2>years.split.err ||
  { cat years.split.err >&2; fail "years: split failed"; }
manifest_is years "1,3,3 "
summary_has years "1 pair whose precipitation cell starts in another year"
summary_has years "1 pair whose precipitation cell has fewer rows than the temperature cell"
run_tiles years.w 3
"$TARNOVEX_GRID" merge years.w --interval 3 2>/dev/null || fail "years: merge failed"

# Errors: exit status, then the message on standard error.
printf ' 1901   1.0\n' >rows.txt
{ ks tmp 1; echo "end of data"; } >trailer.tmp
{ echo "-100.84 39.62"; for y in $(seq 1801 1951); do printf ' %4d%s\n' "$y" "$(printf '%6.1f' 1 1 1 1 1 1 1 1 1 1 1 1)"; done; } >long.tmp
ks pre 9 >nine.pre
mkdir taken && touch taken/x
err_cases=(
  "1|--tmp none.txt --pre dup.pre -o e.w|none.txt: cannot open: No such file or directory"
  "1|--tmp dup.tmp --pre dup.pre -o e.w --pre-header-lines 600|dup.pre: has fewer lines than the 600 header lines to skip"
  "1|--tmp trailer.tmp --pre dup.pre -o e.w|trailer.tmp: line 130: Illegal character in numeric input (a cell's header line must be two numbers)"
  "1|--tmp dup.tmp --pre nine.pre -o e.w|dup.tmp (3 cells) and nine.pre (1 cell) have no pair of cells that tarnovex would run"
  "1|--tmp long.tmp --pre dup.pre -o e.w|long.tmp: line 152: the cell at -100.84 39.62 has more than 150 yearly rows, more than tarnovex takes"
  "1|--tmp dup.tmp --pre dup.pre -o taken|taken: exists already; choose a new work directory"
  "2|--tmp dup.tmp --pre dup.pre -o e.w --tmp-format (1x,i4,12k6.1)|--tmp-format '(1x,i4,12k6.1)': Error in format string"
  "2|--tmp dup.tmp --pre dup.pre -o e.w --pre-format (1x,i4,12f6.1,1x,1x,1x,1x,1x,1x,1x,1x,1x,1x)|--pre-format '(1x,i4,12f6.1,1x,1x,1x,1x,1x,1x,1x,1x,1x,1x)' is longer than the 40 characters tarnovex reads of a format"
  "2|--tmp dup.tmp --pre dup.pre -o e.w --cells-per-tile 20001|--cells-per-tile must be a whole number from 1 to 20000, not '20001'"
  "2|--tmp dup.tmp -o e.w|--pre is required"
)
for c in "${err_cases[@]}"; do
  IFS='|' read -r want_status args want <<<"$c"
  status=0
  # shellcheck disable=SC2086
  "$TARNOVEX_GRID" split $args 2>e.err || status=$?
  [ "$status" -eq "$want_status" ] || { cat e.err >&2; fail "split $args: status $status"; }
  grep -qF -- "tarnovex-grid split: $want" e.err || { cat e.err >&2; fail "split $args: message"; }
  if [ "$want_status" -eq 2 ]; then
    grep -q '^usage: tarnovex-grid split --tmp TMP.txt --pre PRE.txt -o WORKDIR' e.err ||
      fail "split $args: no usage line"
  else
    [ "$(wc -l <e.err)" -eq 1 ] || { cat e.err >&2; fail "split $args: more than one line"; }
  fi
  if ls -d e.w e.w.partial-* 2>/dev/null | grep -q .; then fail "split $args: left e.w behind"; fi
done
echo "split: ok"
