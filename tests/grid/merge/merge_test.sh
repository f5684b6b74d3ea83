# merge: the nClimDiv grids split into tiles of 50 cells, every tile run by
# hand, then merged, give the single run's result table and cell index byte
# for byte; each refusal names the tile and leaves nothing under the final names.
source "$TARNOVEX_SOURCE_DIR/tests/grid/split/tiles.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/merge_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
data=$TARNOVEX_SOURCE_DIR/data

same_as_one_run nclimdiv 3 "$data/nclimdiv.tmp.txt" "$data/nclimdiv.pre.txt" --cells-per-tile 50
[ "$(info nclimdiv.w tiles)" -eq 7 ] || fail "332 cells in tiles of 50 are not 7 tiles"
[ "$(wc -l <nclimdiv.w/SPEIgrid__3.yx)" -eq 333 ] || fail "the merged cell index is not 333 lines"

# Each refusal on a copy of the work directory: what to break, then the
# message merge must give.
refuse() {
  local what=$1 break_it=$2 want=$3
  rm -rf r.w
  cp -r nclimdiv.w r.w
  rm -f r.w/SPEIgrid__3.TSF r.w/SPEIgrid__3.yx
  (cd r.w && eval "$break_it")
  local status=0
  "$TARNOVEX_GRID" merge r.w --interval 3 2>r.err || status=$?
  [ "$status" -eq 1 ] || fail "$what: merge exited $status, not 1"
  grep -qF -- "$want" r.err || { cat r.err >&2; fail "$what: no '$want' in the message"; }
  [ "$(wc -l <r.err)" -eq 1 ] || { cat r.err >&2; fail "$what: more than one line"; }
  if ls r.w/SPEIgrid__3.* r.w/*.tmp-* 2>/dev/null | grep -q .; then
    fail "$what: merge left files behind"
  fi
}

refuse "no results" 'rm -r tiles/0002/spei03 tiles/0005/spei03' \
  "r.w: cannot merge interval 3: tiles 0002, 0005 have no results for interval 3"
refuse "a block fewer" \
  'head -n -129 tiles/0004/spei03/SPEIgrid__3.TSF >t && mv t tiles/0004/spei03/SPEIgrid__3.TSF' \
  "tile 0004: r.w/tiles/0004/spei03/SPEIgrid__3.TSF holds 49 blocks, the manifest 50 cells"
refuse "other coordinates" \
  "sed -i '3s/\t-86.42\t/\t-86.43\t/' manifest.tsv" \
  "tile 0001: r.w/tiles/0001/spei03/SPEIgrid__3.TSF: block 2 is '   -86.4200     34.1800   SPEI  3 mo.  RFMT=(i4,12f10.6)', the manifest's cell 2 is at -86.43 34.18"
refuse "a cut row" \
  'truncate -s -30 tiles/0007/spei03/SPEIgrid__3.TSF' \
  "tile 0007: r.w/tiles/0007/spei03/SPEIgrid__3.TSF: line"
# A work directory without any run of interval 6.
status=0
"$TARNOVEX_GRID" merge nclimdiv.w --interval 6 2>r.err || status=$?
[ "$status" -eq 1 ] && grep -q "tiles 0001, 0002, 0003, 0004, 0005, 0006, 0007 have no results for interval 6" r.err ||
  { cat r.err >&2; fail "interval 6 without runs"; }

# Bad command lines: status 2 with the usage line.
for args in "" "nclimdiv.w" "nclimdiv.w --interval 0" "nclimdiv.w x --interval 3"; do
  status=0
  # shellcheck disable=SC2086
  "$TARNOVEX_GRID" merge $args 2>r.err || status=$?
  [ "$status" -eq 2 ] && grep -q "^usage: tarnovex-grid merge WORKDIR --interval K" r.err ||
    { cat r.err >&2; fail "merge $args: status $status"; }
done
echo "merge: ok"
