"""Work directories of split casewise text grids, laid out as doc/workdir.md
describes, and the tiles' results joined as one run would write them."""
import os
import shutil
import subprocess


def _cells(path):
    """The cells of a casewise grid in the CRU-UEA layout: (header, lines)."""
    cells = []
    with open(path) as f:
        for line in f:
            if not line[1:5].strip().isdigit():
                cells.append((line, []))
            else:
                cells[-1][1].append(line)
    return cells


def make_workdir(tmp, pre, root, per_tile, tmp_format="CRU-UEA", pre_format="CRU-UEA"):
    t, p = _cells(tmp), _cells(pre)
    assert [c[0] for c in t] == [c[0] for c in p]
    os.makedirs(root)
    rows = ["tile\tcell\tlon\tlat\ttmp_cell\tpre_cell\n"]
    tiles = (len(t) + per_tile - 1) // per_tile
    for k in range(tiles):
        d = os.path.join(root, "tiles", "%04d" % (k + 1))
        os.makedirs(d)
        for name, cells in (("tmp.txt", t), ("pre.txt", p)):
            with open(os.path.join(d, name), "w") as f:
                for head, lines in cells[k * per_tile:(k + 1) * per_tile]:
                    f.write(head)
                    f.writelines(lines)
        for i in range(k * per_tile, min(len(t), (k + 1) * per_tile)):
            lon, lat = t[i][0].split()[:2]
            rows.append("%d\t%d\t%s\t%s\t%d\t%d\n" % (k + 1, i + 1, lon, lat, i + 1, i + 1))
    first = int(t[0][1][0][1:5])
    last = int(t[0][1][-1][1:5])
    with open(os.path.join(root, "manifest.tsv"), "w") as f:
        f.writelines(rows)
    with open(os.path.join(root, "workdir.txt"), "w") as f:
        f.write("format = tarnovex-grid work directory 1\nkind = text\n"
                "cells = %d\ntiles = %d\ncells_per_tile = %d\nfirst_year = %d\nlast_year = %d\n"
                "tmp_format = %s\npre_format = %s\ntmp_file = %s\npre_file = %s\n"
                % (len(t), tiles, per_tile, first, last, tmp_format, pre_format, tmp, pre))


def joined(root, interval):
    """The tiles' result tables and cell indexes joined, as bytes."""
    stem = "SPEIgrid" + ("_%d" % interval if interval > 9 else "__%d" % interval)
    tiles = sorted(os.listdir(os.path.join(root, "tiles")))
    tsf, yx = b"", b""
    for i, t in enumerate(tiles):
        d = os.path.join(root, "tiles", t, "spei%02d" % interval)
        with open(os.path.join(d, stem + ".TSF"), "rb") as f:
            tsf += f.read()
        with open(os.path.join(d, stem + ".yx"), "rb") as f:
            lines = f.read().splitlines(keepends=True)
            yx += b"".join(lines if i == 0 else lines[1:])
    return tsf, yx


def single_run(tarnovex, spei, tmp, pre, where, interval, env=None):
    """One tarnovex run over the whole grids, as make demo runs it: (TSF, yx) bytes."""
    os.makedirs(where)
    shutil.copy(spei, os.path.join(where, "spei"))
    shutil.copy(tmp, os.path.join(where, "tmp.txt"))
    shutil.copy(pre, os.path.join(where, "pre.txt"))
    answers = "%d\ntmp.txt\n1\n0\npre.txt\n1\n0\n" % interval
    e = dict(os.environ, TERM="dumb")
    e.update(env or {})
    subprocess.run([tarnovex], input=answers.encode(), cwd=where, env=e, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stem = "SPEIgrid" + ("_%d" % interval if interval > 9 else "__%d" % interval)
    with open(os.path.join(where, stem + ".TSF"), "rb") as f:
        tsf = f.read()
    with open(os.path.join(where, stem + ".yx"), "rb") as f:
        yx = f.read()
    return tsf, yx
