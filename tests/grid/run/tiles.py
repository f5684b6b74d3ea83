"""Work directories of the nClimDiv grids split into tiles, their results
merged, and one tarnovex run over all cells to hold them against."""
import os
import shutil
import subprocess


def make_workdir(tmp, pre, root, per_tile, tmp_format=None, pre_format=None):
    """tarnovex-grid split of the two grids into tiles of per_tile cells."""
    args = [os.environ["TARNOVEX_GRID"], "split", "--tmp", tmp, "--pre", pre, "-o", root,
            "--cells-per-tile", str(per_tile)]
    if tmp_format:
        args += ["--tmp-format", tmp_format]
    if pre_format:
        args += ["--pre-format", pre_format]
    subprocess.run(args, check=True, stderr=subprocess.DEVNULL)


def joined(root, interval):
    """tarnovex-grid merge of the tiles' results: (TSF, yx) bytes."""
    subprocess.run([os.environ["TARNOVEX_GRID"], "merge", root, "--interval", str(interval)],
                   check=True, stderr=subprocess.DEVNULL)
    stem = "SPEIgrid" + ("_%d" % interval if interval > 9 else "__%d" % interval)
    with open(os.path.join(root, stem + ".TSF"), "rb") as f:
        tsf = f.read()
    with open(os.path.join(root, stem + ".yx"), "rb") as f:
        yx = f.read()
    return tsf, yx


def single_run(tarnovex, spei, tmp, pre, where, interval, env=None, pre_source="1"):
    """One tarnovex run over the whole grids, as make demo runs it: (TSF, yx) bytes."""
    os.makedirs(where)
    shutil.copy(spei, os.path.join(where, "spei"))
    shutil.copy(tmp, os.path.join(where, "tmp.txt"))
    shutil.copy(pre, os.path.join(where, "pre.txt"))
    answers = "%d\ntmp.txt\n1\n0\npre.txt\n%s\n0\n" % (interval, pre_source)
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
