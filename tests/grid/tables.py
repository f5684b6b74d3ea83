"""Comparing result tables (or any two texts) line by line: a failure names the
first line that differs instead of printing both tables whole, which for a
large table takes longer than the test itself."""


def first_difference(want, got):
    """None when equal, else a short text naming the first differing line."""
    if want == got:
        return None
    if isinstance(want, (tuple, list)):
        if len(want) != len(got):
            return "%d parts where %d were expected" % (len(got), len(want))
        for k, (w, g) in enumerate(zip(want, got)):
            d = first_difference(w, g)
            if d:
                return "part %d: %s" % (k + 1, d)
        return None
    if isinstance(want, bytes):
        want, got = want.decode("latin-1"), got.decode("latin-1")
    w_lines, g_lines = want.split("\n"), got.split("\n")
    for n, (w, g) in enumerate(zip(w_lines, g_lines), 1):
        if w != g:
            return "line %d differs:\n  expected %r\n  got      %r" % (n, w[:200], g[:200])
    return "the texts agree for %d lines, then one has %d lines, the other %d" % (
        min(len(w_lines), len(g_lines)), len(w_lines), len(g_lines))


def assert_same_table(test, want, got, what=""):
    """unittest assertion: `want` and `got` equal, or the first differing line."""
    d = first_difference(want, got)
    if d:
        test.fail((what + ": " if what else "") + d)
