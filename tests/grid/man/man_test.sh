# The three man pages render without a warning, and tarnovex-grid's has a
# section for every subcommand the program lists.
set -euo pipefail
: "${TARNOVEX_SOURCE_DIR:?}" "${TARNOVEX_GRID:?}"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
man=$TARNOVEX_SOURCE_DIR/man
err=$(mktemp)
trap 'rm -f "$err"' EXIT
for page in tarnovex spei tarnovex-grid; do
  warnings=$(groff -man -Tutf8 -ww -z "$man/$page.1" 2>&1)
  [ -z "$warnings" ] || fail "$page.1: $warnings"
  text=$(MANWIDTH=80 man -l "$man/$page.1" 2>"$err") || fail "$page.1: man -l failed"
  [ ! -s "$err" ] || fail "$page.1: man -l warned: $(cat "$err")"
  grep -q '^NAME' <<<"$text" || fail "$page.1: no NAME section"
  grep -Eq "^       $page +- " <<<"$text" || fail "$page.1: NAME does not name $page"
done
commands=$("$TARNOVEX_GRID" --help | sed -n '/^Commands:/,/^$/p' | awk 'NF && !/Commands:/ { print $1 }')
[ -n "$commands" ] || fail "tarnovex-grid --help lists no command"
text=$(MANWIDTH=80 man -l "$man/tarnovex-grid.1")
for c in $commands; do
  grep -q "^   $c\$" <<<"$text" || fail "tarnovex-grid.1 has no section for '$c'"
done
# Every option --help declares is described in its command's section.
for c in $commands; do
  section=$(awk -v c="$c" '$0 == "   " c { on = 1; next } on && /^   [a-z-]+$/ { exit } on' <<<"$text")
  for o in $("$TARNOVEX_GRID" "$c" --help | sed -n '/^Options:/,$p' | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    [ "$o" = --help ] && continue
    grep -q -- "$o" <<<"$section" || fail "tarnovex-grid.1: the section of '$c' does not describe $o"
  done
done
echo "man pages: ok"
