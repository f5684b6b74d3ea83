"""One rule for a tile's results: what run calls done merge and export take,
what they refuse run runs again, and a run again mends the work directory.
A small NetCDF grid in three tiles, run by tarnovex-grid run, then broken in
the ways people and interrupted runs break it."""
import math
import os
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import netcdf_support as ns  # noqa: E402
from tables import assert_same_table  # noqa: E402

import xarray as xr  # noqa: E402

YEARS = 12
PROGRAMS = ["--tarnovex", ns.TARNOVEX, "--spei", ns.SPEI]


def fixture_cdl(var, units, values):
    times = ", ".join(str(30 * k + 15) for k in range(12 * YEARS))
    return f"""netcdf {var} {{
dimensions: time = {12 * YEARS} ; lat = 2 ; lon = 3 ;
variables:
    double time(time) ; time:units = "days since 1990-01-01" ; time:calendar = "360_day" ;
    double lat(lat) ; lat:units = "degrees_north" ;
    double lon(lon) ; lon:units = "degrees_east" ;
    float {var}(time, lat, lon) ; {var}:units = "{units}" ;
data:
    time = {times} ; lat = -12.5, -13.5 ; lon = 100.25, 101.25, 102.25 ;
    {var} = {", ".join(values)} ;
}}
"""


def climate():
    rnd = random.Random(11)
    tas, pr = [], []
    for t in range(12 * YEARS):
        season = math.sin(2 * math.pi * (t % 12) / 12)
        for c in range(6):
            tas.append(f"{20 + 6 * season + rnd.gauss(0, 1.5) + c:.1f}")
            pr.append(f"{max(0.0, 90 + 60 * season + rnd.gauss(0, 35)):.1f}")
    return tas, pr


def tile_file(work, tile, name):
    return work / "tiles" / ("%04d" % tile) / "spei03" / name


def lines_of(path):
    return path.read_text().splitlines(keepends=True)


def edit_lines(path, change):
    lines = lines_of(path)
    change(lines)
    path.write_text("".join(lines))


def swap(i, j):
    def change(lines):
        lines[i], lines[j] = lines[j], lines[i]
    return change


def swap_blocks(lines):
    n = 1 + YEARS
    lines[:] = lines[n:2 * n] + lines[:n]


def status_of(work, tile):
    path = tile_file(work, tile, "status.txt")
    return dict(l.rstrip("\n").split(" = ", 1) for l in path.read_text().splitlines(True)
                if " = " in l)


class TileCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = ns.fresh_dir("tile_check")
        tas, pr = climate()
        tas_nc = ns.ncgen(fixture_cdl("tas", "degC", tas), cls.top / "tas.nc")
        pr_nc = ns.ncgen(fixture_cdl("pr", "mm", pr), cls.top / "pr.nc")
        cls.work = cls.top / "work"
        status, _, err = ns.grid("import", "--tas", tas_nc, "--pr", pr_nc, "-o", cls.work,
                                 "--cells-per-tile", 2)
        assert status == 0, err
        status, _, err = ns.grid("run", cls.work, "--interval", 3, *PROGRAMS)
        assert status == 0, err
        status, _, err = ns.grid("merge", cls.work, "--interval", 3)
        assert status == 0, err
        cls.merged = (cls.work / "SPEIgrid__3.TSF").read_bytes()

    @classmethod
    def tearDownClass(cls):
        ns.remove(cls.top)

    def copy(self):
        dest = ns.fresh_dir("case")
        self.addCleanup(ns.remove, dest)
        shutil.copytree(self.work, dest / "work", symlinks=True)
        work = dest / "work"
        for p in work.glob("SPEIgrid__3.*"):
            p.unlink()
        return work

    def refused(self, command, work, *args):
        status, _, err = ns.grid(command, work, "--interval", 3, *args)
        self.assertEqual(1, status, err)
        self.assertEqual(1, len(err.strip().splitlines()), err)
        self.assertEqual([], sorted(p.name for p in work.glob("SPEIgrid__3.*")) +
                         sorted(p.name for p in work.glob("*.nc*")))
        return err

    def run_again(self, work, *args):
        log = work / "joblog03.txt"
        before = log.read_text().count("run-tile")
        status, _, err = ns.grid("run", work, "--interval", 3, *args, *PROGRAMS)
        self.assertEqual(0, status, err)
        return [l.split("run-tile ", 1)[1].split()[1]
                for l in log.read_text().splitlines() if "run-tile" in l][before:]

    def test_broken_tiles_are_refused_and_run_mends_them(self):
        # What to break in tile 2; the message merge gives when status.txt
        # stands (the results are not those it records) and when the tile was
        # run by hand (no status.txt: the result files' own rules).
        cases = [
            ("swapped cell-index lines", "SPEIgrid__3.yx", swap(1, 2),
             "SPEIgrid__3.yx: line 2 is not the header line of SPEIgrid__3.TSF's block 1"),
            ("an edited cell-index line", "SPEIgrid__3.yx",
             lambda l: l.__setitem__(2, l[2].replace("SPEI", "SPEI ")),
             "SPEIgrid__3.yx: line 3 is not the header line"),
            ("a table cut at a line end", "SPEIgrid__3.TSF", lambda l: l.pop(),
             "SPEIgrid__3.TSF: block 2 holds 11 years from 1990, not 12 from 1990"),
            ("swapped blocks", "SPEIgrid__3.TSF", swap_blocks,
             "SPEIgrid__3.TSF: block 1 is '"),
        ]
        for what, name, change, by_hand in cases:
            for recorded in (True, False):
                with self.subTest(what=what, recorded=recorded):
                    work = self.copy()
                    if not recorded:
                        tile_file(work, 2, "status.txt").unlink()
                    edit_lines(tile_file(work, 2, name), change)
                    want = ("tile 0002: %s is not the file this run wrote" % tile_file(work, 2, name)
                            if recorded else by_hand)
                    self.assertIn(want, self.refused("merge", work))
                    # export names the tile, by its own reading of the values where it can.
                    self.assertIn("tile 0002: ", self.refused("export", work))
                    self.assertEqual(["0002"], self.run_again(work))
                    self.assertEqual(0, ns.grid("merge", work, "--interval", 3)[0])
                    assert_same_table(self, self.merged, (work / "SPEIgrid__3.TSF").read_bytes())

    def test_a_failed_run_is_refused_and_rerun(self):
        # What the run's record or transcript says, and the refusal.
        cases = [
            ("status.txt", "exit = 0", "exit = 1", "tarnovex exit status 1"),
            ("status.txt", "exit = 0", "signal = 9", "tarnovex was killed by signal 9"),
            ("transcript.txt", "processed are :        2", "processed are :        1",
             "the transcript counts 1 cells processed, the manifest 2"),
        ]
        for name, old, new, want in cases:
            with self.subTest(want=want):
                work = self.copy()
                path = tile_file(work, 3, name)
                self.assertIn(old, path.read_text())
                path.write_text(path.read_text().replace(old, new))
                self.assertIn("tile 0003: " + want, self.refused("merge", work))
                self.assertIn("tile 0003: " + want, self.refused("export", work))
                self.assertEqual(["0003"], self.run_again(work))

    def test_tiles_fitted_on_other_reference_periods_are_refused(self):
        work = self.copy()
        self.assertEqual(3, len(self.run_again(work, "--reference", "1991:2000")))
        (work / "run03.txt").unlink()  # the tiles' own record is enough
        status, _, err = ns.grid("export", work, "--interval", 3)
        self.assertEqual(0, status, err)
        self.assertEqual("1991:2000", xr.open_dataset(work / "spei03.nc").spei.attrs["reference_period"])
        (work / "spei03.nc").unlink()
        # One tile run again by hand without the period.
        status, _, err = ns.grid("run-tile", work, 2, "--interval", 3, *PROGRAMS)
        self.assertEqual(0, status, err)
        want = ("the tiles were fitted on differing reference periods "
                "(1991:2000: tiles 0001, 0003; whole record: tile 0002)")
        self.assertIn(want, self.refused("merge", work))
        self.assertIn(want, self.refused("export", work))
        # tarnovex run in the tile's folder by hand: the results are no longer
        # those status.txt records.
        work = self.copy()
        self.run_again(work, "--reference", "1991:2000")
        ns.run_tarnovex(tile_file(work, 1, ""), 3, "../tmp.txt", "../pre.txt")
        self.assertIn("tile 0001: %s is not the file this run wrote" % tile_file(work, 1, "SPEIgrid__3.TSF"),
                      self.refused("export", work))
        self.assertEqual(["0001"], self.run_again(work, "--reference", "1991:2000"))

    def test_a_linked_tile_is_never_followed(self):
        for engine in ([], ["--engine", "direct"]):
            with self.subTest(engine=engine):
                other = self.copy()
                mine = tile_file(other, 3, "mine.txt")
                mine.write_text("a user's file\n")
                kept = tile_file(other, 3, "status.txt").read_text()
                work = self.copy()
                shutil.rmtree(work / "tiles" / "0003")
                (work / "tiles" / "0003").symlink_to(other / "tiles" / "0003")
                status, _, err = ns.grid("run", work, "--interval", 3, *PROGRAMS, *engine)
                self.assertEqual(1, status, err)
                self.assertIn("tile 0003: %s is a symbolic link" % (work / "tiles" / "0003"), err)
                self.assertEqual("a user's file\n", mine.read_text())
                self.assertEqual(kept, tile_file(other, 3, "status.txt").read_text())
                self.assertIn("is a symbolic link", self.refused("merge", work))
        # A link at the run folder itself is replaced by a folder of its own.
        work = self.copy()
        shutil.rmtree(tile_file(work, 3, ""))
        tile_file(work, 3, "").symlink_to(tile_file(other, 3, ""))
        self.assertEqual(["0003"], self.run_again(work))
        self.assertFalse(tile_file(work, 3, "").is_symlink())
        self.assertEqual("a user's file\n", mine.read_text())

    def test_a_tile_that_could_not_start_says_why(self):
        work = self.copy()
        shutil.rmtree(tile_file(work, 2, ""))
        broken = work.parent / "tarnovex"
        broken.write_text("#!/nonexistent/interpreter\n")
        broken.chmod(0o755)
        status, _, err = ns.grid("run", work, "--interval", 3, "--tarnovex", broken,
                                 "--spei", ns.SPEI)
        self.assertEqual(1, status, err)
        self.assertIn("tile 0002: tarnovex could not be started: cannot run %s: No such file "
                      "or directory" % broken, err)
        self.assertIn("not_started = ", tile_file(work, 2, "status.txt").read_text())
        status, _, err = ns.grid("run-tile", work, 2, "--interval", 3, "--tarnovex", broken,
                                 "--spei", ns.SPEI)
        self.assertEqual(1, status)
        self.assertEqual(1, len(err.strip().splitlines()), err)
        self.assertIn("cannot run %s" % broken, err)
        # A program missing where run-tile runs (another machine): the reason
        # reaches the tile's record, not only the job's standard error.
        shutil.rmtree(tile_file(work, 2, ""))
        status, _, err = ns.grid("run-tile", work, 2, "--interval", 3, "--tarnovex",
                                 work.parent / "none", "--spei", ns.SPEI)
        self.assertEqual(1, status)
        self.assertIn("not_started = %s: no such program (given with --tarnovex)"
                      % (work.parent / "none"), tile_file(work, 2, "status.txt").read_text())

    def test_an_interrupted_tile_clears_its_scratch_and_records_the_signal(self):
        work = self.copy()
        scratch = work.parent / "scratch"
        scratch.mkdir()
        slow = work.parent / "slow_spei"
        slow.write_text('#!/bin/sh\nsleep 60\nexec "%s" "$@"\n' % ns.SPEI)
        slow.chmod(0o755)
        # What a run killed outright left in its scratch folder is cleared first.
        h = 2166136261
        for c in os.path.abspath(work).encode():
            h = ((h ^ c) * 16777619) & 0xFFFFFFFF
        stale = scratch / ("tarnovex-grid-%08x-0001-03" % h) / "spei03" / "tovk.out____1"
        stale.parent.mkdir(parents=True)
        stale.write_text("a killed run's calculator output\n")
        p = subprocess.Popen([ns.GRID, "run-tile", str(work), "1", "--interval", "3",
                              "--scratch", str(scratch), "--tarnovex", ns.TARNOVEX,
                              "--spei", str(slow)], stderr=subprocess.DEVNULL)
        deadline = time.time() + 30
        while not any(scratch.glob("tarnovex-grid-*-0001-03/spei03/spei")):
            self.assertLess(time.time(), deadline, "no scratch folder")
            time.sleep(0.02)
        self.assertFalse(stale.exists())
        time.sleep(0.3)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(-signal.SIGTERM, p.wait(timeout=20))
        self.assertEqual([], os.listdir(scratch))
        self.assertEqual("15", status_of(work, 1).get("signal"))
        self.assertEqual(["0001"], self.run_again(work))

    def test_a_run_working_keeps_merge_and_export_out(self):
        work = self.copy()
        import fcntl
        fd = os.open(work, os.O_RDONLY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            for command in ("merge", "export"):
                self.assertIn("a tarnovex-grid run is working on this work directory",
                              self.refused(command, work))
        finally:
            os.close(fd)
        # A tile being run keeps them out too.
        fd = os.open(work / "tiles" / "0002" / "spei03.lock", os.O_RDONLY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            self.assertIn("tile 0002 is being run at interval 3", self.refused("merge", work))
        finally:
            os.close(fd)

    def test_what_a_killed_step_left_is_removed_by_the_next(self):
        work = self.copy()
        dead = 4194000  # above any pid this machine hands out
        left = [work / ("SPEIgrid__3.TSF.tmp-%d" % dead), work / ("SPEIgrid__3.yx.tmp-%d" % dead)]
        for p in left:
            p.write_text("half")
        alive = work / ("SPEIgrid__3.TSF.tmp-%d" % os.getpid())
        alive.write_text("another merge at work")
        self.assertEqual(0, ns.grid("merge", work, "--interval", 3)[0])
        self.assertEqual([], [p for p in left if p.exists()])
        self.assertTrue(alive.exists())
        partial = work.parent / ("again.partial-%d" % dead)
        partial.mkdir()
        (partial / "manifest.tsv").write_text("half\n")
        status, _, err = ns.grid("import", "--tas", self.top / "tas.nc", "--pr", self.top / "pr.nc",
                                 "-o", work.parent / "again")
        self.assertEqual(0, status, err)
        self.assertFalse(partial.exists())


class ControlCharacters(unittest.TestCase):
    def test_a_newline_in_a_name_writes_nothing(self):
        top = ns.fresh_dir("names")
        self.addCleanup(ns.remove, top)
        data = ns.SOURCE / "data"
        tas, pr = climate()
        tas_nc = ns.ncgen(fixture_cdl("tas", "degC", tas), top / "tas.nc")
        pr_nc = ns.ncgen(fixture_cdl("pr", "mm", pr), top / "pr.nc")
        odd_tmp = top / "odd\nname.tmp.txt"
        shutil.copy(data / "nclimdiv_ks.tmp.txt", odd_tmp)
        odd_tas = top / "tas\x01.nc"
        shutil.copy(tas_nc, odd_tas)
        cases = [
            ("split", "--tmp", data / "nclimdiv_ks.tmp.txt", "--pre", data / "nclimdiv_ks.pre.txt",
             "-o", top / "w\nx"),
            ("split", "--tmp", odd_tmp, "--pre", data / "nclimdiv_ks.pre.txt", "-o", top / "w"),
            ("import", "--tas", tas_nc, "--pr", pr_nc, "-o", top / "w\rx"),
            ("import", "--tas", odd_tas, "--pr", pr_nc, "-o", top / "w"),
            # refused as a name before the file is looked for
            ("import", "--tas", top / "gone\x02.nc", "--pr", pr_nc, "-o", top / "w"),
            ("import", "--tas", tas_nc, "--pr", pr_nc, "--pr-units", "mm\nday", "-o", top / "w"),
            ("spei", "--tas", tas_nc, "--pr", pr_nc, "--tas-var", "t\x1bas", "--interval", "3",
             "-o", top / "s.nc"),
        ]
        before = sorted(os.listdir(top))
        for args in cases:
            with self.subTest(args=args):
                status, _, err = ns.grid(*args)
                self.assertIn(status, (1, 2), err)
                self.assertEqual(1, len(err.strip().splitlines()), err)
                self.assertIn("control character", err)
                self.assertEqual(before, sorted(os.listdir(top)))


if __name__ == "__main__":
    unittest.main()
