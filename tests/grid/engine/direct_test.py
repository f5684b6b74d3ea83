"""run --engine direct against run with tarnovex on the same work directories:
the tile files byte for byte, and merge and export unable to tell them apart."""
import filecmp
import os
import pathlib
import re
import shutil
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import netcdf_support as ns  # noqa: E402

DATA = ns.SOURCE / "data"
PROGRAMS = ["--tarnovex", ns.TARNOVEX, "--spei", ns.SPEI]


def typed_grid(src, dst):
    """The grid rewritten in (1x,i4,12f7.2) rows, each value with a second decimal,
    under two header lines."""
    out = ["made for the test", "in (1x,i4,12f7.2)"]
    for i, line in enumerate(pathlib.Path(src).read_text().splitlines()):
        parts = line.split()
        if len(parts) == 2:
            out.append(line)
            continue
        values = [float(v) + ((i * 7 + k) % 10) / 100 for k, v in enumerate(parts[1:])]
        out.append(" %4d" % int(parts[0]) + "".join("%7.2f" % v for v in values))
    pathlib.Path(dst).write_text("\n".join(out) + "\n")


def grid_without_parallel(*args):
    """tarnovex-grid with no GNU Parallel (nor anything else) on PATH."""
    env = dict(os.environ, PATH=str(pathlib.Path(__file__).parent / "no-programs-here"))
    p = subprocess.run([ns.GRID, *map(str, args)], capture_output=True, text=True, env=env)
    return p.returncode, p.stdout, p.stderr


def tile_files(root):
    return sorted(p.relative_to(root) for p in root.glob("tiles/*/spei*/SPEIgrid*"))


class DirectEngine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = ns.fresh_dir("direct")
        typed_grid(DATA / "nclimdiv_ks.tmp.txt", cls.top / "typed.tmp")
        cls.workdirs = {}
        status, _, err = ns.grid("import", "--tas", ns.NCDATA / "conus1deg.tas.nc", "--pr",
                                 ns.NCDATA / "conus1deg.pr.nc", "-o", cls.top / "grid",
                                 "--cells-per-tile", "300")
        assert status == 0, err
        status, _, err = ns.grid("split", "--tmp", cls.top / "typed.tmp", "--pre",
                                 DATA / "nclimdiv_ks.pre.gpcc.txt", "-o", cls.top / "typed",
                                 "--tmp-format", "(1x,i4,12f7.2)", "--tmp-header-lines", "2",
                                 "--pre-format", "GPCC", "--cells-per-tile", "4")
        assert status == 0, err

    @classmethod
    def tearDownClass(cls):
        ns.remove(cls.top)

    def both(self, name, *run_args):
        """The work directory run with each engine: (tarnovex's, direct's)."""
        roots = []
        for engine in ("tarnovex", "direct"):
            root = self.top / f"{name}-{engine}-{len(run_args)}"
            shutil.copytree(self.top / name, root)
            status, _, err = ns.grid("run", root, *run_args, "--engine", engine, *PROGRAMS)
            self.assertEqual(0, status, err)
            roots.append(root)
        return roots

    def assert_same_tiles(self, a, b):
        files = tile_files(a)
        self.assertEqual(files, tile_files(b))
        self.assertGreater(len(files), 2)
        for f in files:
            self.assertTrue(filecmp.cmp(a / f, b / f, shallow=False), f)

    def test_tiles_byte_identical(self):
        for name, args in (("grid", ("--interval", "1,3")),
                           ("grid", ("--interval", "6", "--reference", "1961:1990")),
                           ("typed", ("--interval", "3,12")),
                           ("typed", ("--interval", "3", "--reference", "1931:1960"))):
            with self.subTest(name=name, args=args):
                a, b = self.both(name, *args)
                self.assert_same_tiles(a, b)

    def test_merge_export_and_resume_cannot_tell(self):
        a, b = self.both("grid", "--interval", "3", "--reference", "1971:2000", "--jobs", "2")
        for root in (a, b):
            status, _, err = ns.grid("merge", root, "--interval", "3")
            self.assertEqual(0, status, err)
            status, _, err = ns.grid("export", root, "--interval", "3", "-o", root / "out.nc")
            self.assertEqual(0, status, err)
        for f in ("SPEIgrid__3.TSF", "SPEIgrid__3.yx"):
            self.assertTrue(filecmp.cmp(a / f, b / f, shallow=False), f)
        import netCDF4
        with netCDF4.Dataset(a / "out.nc") as x, netCDF4.Dataset(b / "out.nc") as y:
            x.set_auto_mask(False)
            y.set_auto_mask(False)
            self.assertTrue((x["spei"][:].view("u4") == y["spei"][:].view("u4")).all())
        # A tarnovex run sees the direct tiles as done, and the other way round.
        for root, engine in ((a, "direct"), (b, "tarnovex")):
            before = (root / "tiles/0001/spei03/status.txt").read_text()
            status, _, err = ns.grid("run", root, "--interval", "3", "--reference", "1971:2000",
                                     "--engine", engine, *PROGRAMS)
            self.assertEqual(0, status, err)
            self.assertEqual(before, (root / "tiles/0001/spei03/status.txt").read_text())

    def copy(self, name, to):
        root = self.top / to
        shutil.copytree(self.top / name, root)
        return root

    def test_local_run_in_process(self):
        """On this machine the tiles are computed by run itself: no Parallel,
        no job log, the same files as tarnovex's; then a tile spoiled by hand
        is the only one run again."""
        a = self.copy("grid", "local-tarnovex")
        status, _, err = ns.grid("run", a, "--interval", "3", *PROGRAMS)
        self.assertEqual(0, status, err)
        b = self.copy("grid", "local-direct")
        status, _, err = grid_without_parallel("run", b, "--interval", "3", "--engine", "direct",
                                               "--jobs", "3", *PROGRAMS)
        self.assertEqual(0, status, err)
        self.assertRegex(err, r"interval 3: (\d+) of \1 tiles done, 0 failed")
        self.assertFalse((b / "joblog03.txt").exists())
        self.assertIn("engine = in-process\n", (b / "run03.txt").read_text())
        self.assert_same_tiles(a, b)

        table = b / "tiles/0002/spei03/SPEIgrid__3.TSF"
        text = bytearray(table.read_bytes())
        text[len(text) // 2] ^= 1
        table.write_bytes(bytes(text))
        def written(p):
            st = p.stat()
            return st.st_ino, st.st_mtime_ns
        before = {p: written(p) for p in b.glob("tiles/*/spei03/status.txt")}
        status, _, err = grid_without_parallel("run", b, "--interval", "3", "--engine", "direct",
                                               *PROGRAMS)
        self.assertEqual(0, status, err)
        rerun = [p for p, t in before.items() if written(p) != t]
        self.assertEqual([b / "tiles/0002/spei03/status.txt"], rerun)
        self.assert_same_tiles(a, b)

    def test_unpaired_cell_mid_tile(self):
        """A cell left without a partner in the middle of a tile: the table and
        index are tarnovex's, and the tile is not done with either engine."""
        roots = []
        for engine in ("tarnovex", "direct"):
            root = self.copy("grid", "unpaired-" + engine)
            pre = root / "tiles/0001/pre.txt"
            lines = pre.read_text().splitlines(keepends=True)
            heads = [i for i, l in enumerate(lines) if len(l.split()) == 2]
            lines[heads[40]] = "%s %.4f\n" % (lines[heads[40]].split()[0], 89.9)
            pre.write_text("".join(lines))
            status, _, err = ns.grid("run", root, "--interval", "3", "--engine", engine, *PROGRAMS)
            self.assertEqual(1, status, err)
            self.assertIn("tile 0001: the transcript counts 299 cells processed, the manifest 300",
                          err)
            roots.append(root)
        for f in tile_files(roots[0]):
            self.assertTrue(filecmp.cmp(roots[0] / f, roots[1] / f, shallow=False), f)

    def test_cell_failing_mid_tile(self):
        """A cell in the middle of a tile that spei refuses (its record starts
        after the reference period's first year): tarnovex stops there, and
        so does the direct engine, with the same table and index."""
        roots = []
        for engine in ("tarnovex", "direct"):
            root = self.copy("grid", "short-" + engine)
            for name in ("tmp.txt", "pre.txt"):
                grid = root / "tiles/0001" / name
                lines = grid.read_text().splitlines(keepends=True)
                head = [i for i, l in enumerate(lines) if len(l.split()) == 2][40]
                del lines[head + 1:head + 31]
                grid.write_text("".join(lines))
            status, _, err = ns.grid("run", root, "--interval", "3", "--reference", "1900:1929",
                                     "--engine", engine, *PROGRAMS)
            self.assertEqual(1, status, err)
            self.assertIn("tile 0001: tarnovex exit status 1", err)
            self.assertNotIn("tile 0002", err)
            roots.append(root)
        for f in ("SPEIgrid__3.TSF", "SPEIgrid__3.yx"):
            a, b = (r / "tiles/0001/spei03" / f for r in roots)
            self.assertEqual(40, a.read_text().count("SPEI"), f)
            self.assertTrue(filecmp.cmp(a, b, shallow=False), f)
        transcript = (roots[1] / "tiles/0001/spei03/transcript.txt").read_text()
        self.assertTrue(transcript.rstrip().splitlines()[-1].startswith(
            " spei: cell 41: reference period 1900:1929 lies outside the record's"), transcript)
        self.assertNotIn("Normal Termination", transcript)

    def test_intervals_together_one_failing(self):
        """Intervals computed in one pass over a tile: one that spei refuses
        (too few values of the 12-month sums in the reference period) stops
        alone, the other is tarnovex's, byte for byte."""
        roots = []
        for engine in ("tarnovex", "direct"):
            root = self.copy("typed", "together-" + engine)
            status, _, err = ns.grid("run", root, "--interval", "12,1", "--reference",
                                     "1895:1898", "--engine", engine, *PROGRAMS)
            self.assertEqual(1, status, err)
            self.assertRegex(err, r"interval 12: 0 of (\d+) tiles done, \1 failed, [0-9.]+ s; "
                                  r"interval 1: (\d+) of \2 tiles done, 0 failed")
            roots.append(root)
        self.assert_same_tiles(*roots)
        # The failed interval's transcript is the one of that interval alone.
        alone = self.copy("typed", "together-alone")
        ns.grid("run-tile", alone, "2", "--interval", "12", "--reference", "1895:1898",
                "--engine", "direct", *PROGRAMS)
        for f in ("transcript.txt", "status.txt"):
            self.assertEqual((alone / "tiles/0002/spei12" / f).read_text(),
                             (roots[1] / "tiles/0002/spei12" / f).read_text(), f)

    def test_failing_tile_reported_as_parallel_reports_it(self):
        """The same failure through Parallel's jobs (a local sshlogin) and in
        process: the same report, word for word but the time taken."""
        nodes = self.top / "nodes.txt"
        nodes.write_text(":\n")
        reports = []
        for via in ((), ("--sshloginfile", nodes)):
            root = self.copy("typed", "fails-%d" % len(via))
            status, _, err = ns.grid("run", root, "--interval", "12", "--reference", "1895:1897",
                                     "--engine", "direct", *via, *PROGRAMS)
            self.assertEqual(1, status, err)
            self.assertIn("reference period 1895:1897 holds fewer than 4 defined values", err)
            self.assertIn("tile 0001: tarnovex exit status 1", err)
            reports.append(re.sub(r"\d+\.\d s", "T s", err.replace(str(root), "ROOT")))
        self.assertEqual(reports[0], reports[1])

    def test_run_tile_direct_and_failures(self):
        root = self.top / "tile-direct"
        shutil.copytree(self.top / "typed", root)
        status, _, err = ns.grid("run-tile", root, "2", "--interval", "3", "--engine", "direct",
                                 *PROGRAMS)
        self.assertEqual(0, status, err)
        self.assertIn("Number of Grid Cell processed are :",
                      (root / "tiles/0002/spei03/transcript.txt").read_text())
        # A reference period spei cannot fit fails the tile with either engine.
        for engine in ("tarnovex", "direct"):
            status, _, err = ns.grid("run-tile", root, "1", "--interval", "12", "--engine",
                                     engine, "--reference", "1895:1897", *PROGRAMS)
            self.assertEqual(1, status, engine)
            self.assertIn("reference period 1895:1897 holds fewer than 4 defined values",
                          (root / "tiles/0001/spei12/transcript.txt").read_text(), engine)
        status, _, err = ns.grid("run", root, "--interval", "3", "--engine", "fast", *PROGRAMS)
        self.assertEqual(2, status)
        self.assertIn("--engine takes tarnovex or direct, not 'fast'", err)


if __name__ == "__main__":
    unittest.main()
