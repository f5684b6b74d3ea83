# Sourced by the split and merge tests: tarnovex run by hand, as a user
# would, on whole grids and on the tiles of a work directory.
set -euo pipefail

: "${TARNOVEX:?}" "${SPEI:?}" "${TARNOVEX_GRID:?}" "${TARNOVEX_SOURCE_DIR:?}"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The answers to one file's dialogue: the preset, or "Other?", leaving the
# preview at once, and the format; then the header count.
# usage: file_answers NAME FORMAT HEADER_LINES temperature|precipitation
file_answers() {
  local name=$1 fmt=$2 skip=$3 var=$4
  printf '%s\n' "$name"
  if [ "$fmt" = CRU-UEA ]; then
    printf '1\n'
  elif [ "$var" = temperature ]; then
    printf '2\nm\n%s\n' "$fmt"
  else
    printf '3\nm\n%s\n' "$fmt"
  fi
  printf '%s\n' "$skip"
}

# One tarnovex run in DIR (spei copied there), transcript in DIR/transcript.txt.
# usage: run_tarnovex DIR INTERVAL TMP TMP_FORMAT TMP_SKIP PRE PRE_FORMAT PRE_SKIP
run_tarnovex() {
  local dir=$1 k=$2
  cp "$SPEI" "$dir/spei"
  {
    printf '%s\n' "$k"
    file_answers "$3" "$4" "$5" temperature
    file_answers "$6" "$7" "$8" precipitation
  } >"$dir/answers.txt"
  local status=0
  (cd "$dir" && TERM=dumb "$TARNOVEX" <answers.txt >transcript.txt 2>&1) || status=$?
  [ "$status" -eq 0 ] || { tail -n 15 "$dir/transcript.txt" >&2; fail "tarnovex in $dir: status $status"; }
  rm -f "$dir/spei" "$dir/answers.txt"
}

processed() {
  grep -o 'Number of Grid Cell processed are : *[0-9]*' "$1" | grep -o '[0-9]*$'
}

info() { sed -n "s/^$2 = //p" "$1/workdir.txt"; }

# Every tile of WORKDIR at INTERVAL, each in tiles/NNNN/speiKK/, checking
# that the processed count is the tile's count in the manifest.
run_tiles() {
  local w=$1 k=$2 tag tmpfmt prefmt
  tag=$(printf '%02d' "$k")
  tmpfmt=$(info "$w" tmp_format)
  prefmt=$(info "$w" pre_format)
  for tile in "$w"/tiles/*/; do
    tile=${tile%/}
    mkdir -p "$tile/spei$tag"
    run_tarnovex "$tile/spei$tag" "$k" ../tmp.txt "$tmpfmt" 0 ../pre.txt "$prefmt" 0
    local n want
    n=$(processed "$tile/spei$tag/transcript.txt")
    want=$(awk -F'\t' -v t="$((10#${tile##*/}))" 'NR > 1 && $1 == t' "$w/manifest.tsv" | wc -l)
    [ "$n" -eq "$want" ] || fail "$tile: tarnovex processed $n cells, the manifest holds $want"
  done
}

# split, a run of every tile and merge give byte for byte the single run's files.
# usage: same_as_one_run NAME INTERVAL TMP PRE SPLIT_OPTIONS... (formats from the options)
same_as_one_run() {
  local name=$1 k=$2 tmp=$3 pre=$4
  shift 4
  local tmpfmt=CRU-UEA prefmt=CRU-UEA tmpskip=0 preskip=0 a
  local -a opts=("$@")
  for ((i = 0; i < ${#opts[@]}; i++)); do
    a=${opts[i]}
    case $a in
      --tmp-format) tmpfmt=${opts[i + 1]} ;;
      --pre-format) prefmt=${opts[i + 1]} ;;
      --header-lines) tmpskip=${opts[i + 1]} preskip=${opts[i + 1]} ;;
      --tmp-header-lines) tmpskip=${opts[i + 1]} ;;
      --pre-header-lines) preskip=${opts[i + 1]} ;;
    esac
  done
  [ "$prefmt" = GPCC ] && prefmt='(i5,12f9.2)'
  rm -rf "$name.one" "$name.w"
  mkdir "$name.one"
  cp "$tmp" "$name.one/tmp.txt"
  cp "$pre" "$name.one/pre.txt"
  run_tarnovex "$name.one" "$k" tmp.txt "$tmpfmt" "$tmpskip" pre.txt "$prefmt" "$preskip"
  "$TARNOVEX_GRID" split --tmp "$tmp" --pre "$pre" -o "$name.w" "$@" 2>"$name.split.err" ||
    { cat "$name.split.err" >&2; fail "$name: split failed"; }
  run_tiles "$name.w" "$k"
  "$TARNOVEX_GRID" merge "$name.w" --interval "$k" 2>"$name.merge.err" ||
    { cat "$name.merge.err" >&2; fail "$name: merge failed"; }
  local tsf yx
  tsf=$(cd "$name.one" && ls SPEIgrid*.TSF)
  yx=$(cd "$name.one" && ls SPEIgrid*.yx)
  cmp "$name.one/$tsf" "$name.w/$tsf" || fail "$name: merged $tsf differs from the single run's"
  cmp "$name.one/$yx" "$name.w/$yx" || fail "$name: merged $yx differs from the single run's"
  local one
  one=$(processed "$name.one/transcript.txt")
  [ "$one" -eq "$(info "$name.w" cells)" ] ||
    fail "$name: the single run processed $one cells, split counted $(info "$name.w" cells)"
}
