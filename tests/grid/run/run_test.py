"""tarnovex-grid run and run-tile on tiles of the nClimDiv grids, against one
tarnovex run over all cells."""
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tiles  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tables import assert_same_table  # noqa: E402

GRID = os.environ["TARNOVEX_GRID"]
TARNOVEX = os.environ["TARNOVEX"]
SPEI = os.environ["SPEI"]
DATA = os.path.join(os.environ["TARNOVEX_SOURCE_DIR"], "data")
TMP = os.path.join(DATA, "nclimdiv.tmp.txt")
PRE = os.path.join(DATA, "nclimdiv.pre.txt")
PROGRAMS = ["--tarnovex", TARNOVEX, "--spei", SPEI]


def run(*args, env=None):
    e = dict(os.environ)
    e.pop("SPEI_REFERENCE", None)
    e.update(env or {})
    return subprocess.run([GRID] + list(args), capture_output=True, text=True, env=e)


def slurp(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def status_of(root, tile, interval=3):
    path = os.path.join(root, "tiles", "%04d" % tile, "spei%02d" % interval, "status.txt")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return dict(l.strip().split(" = ", 1) for l in f if " = " in l)


class Run(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="grid_run_test.")
        cls.single = {k: tiles.single_run(TARNOVEX, SPEI, TMP, PRE,
                                          os.path.join(cls.top, "single%d" % k), k)
                      for k in (3, 6)}
        cls.single_ref = tiles.single_run(TARNOVEX, SPEI, TMP, PRE,
                                          os.path.join(cls.top, "single_ref"), 3,
                                          {"SPEI_REFERENCE": "1961:1990"})

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top)

    def workdir(self, name, **formats):
        root = os.path.join(self.top, name)
        tiles.make_workdir(TMP, PRE, root, 40, **formats)
        return root

    def test_every_core_and_one_job_give_the_single_run(self):
        for jobs in ("1", str(os.cpu_count())):
            root = self.workdir("jobs" + jobs)
            r = run("run", root, "--interval", "3", "--jobs", jobs, *PROGRAMS)
            self.assertEqual(0, r.returncode, r.stderr)
            self.assertEqual("", r.stderr)  # quiet when not on a terminal
            assert_same_table(self, self.single[3], tiles.joined(root, 3))
            with open(os.path.join(root, "joblog03.txt")) as f:
                self.assertTrue(f.readline().startswith("Seq\tHost\tStarttime\t"))
                self.assertEqual(9, sum(1 for l in f if "run-tile" in l))
        # tarnovex working in a scratch folder: the same results, nothing left there.
        root = self.workdir("scratch")
        scratch = os.path.join(self.top, "scratch-folder")
        os.mkdir(scratch)
        r = run("run", root, "--interval", "3", "--scratch", scratch, *PROGRAMS)
        self.assertEqual(0, r.returncode, r.stderr)
        assert_same_table(self, self.single[3], tiles.joined(root, 3))
        self.assertEqual([], os.listdir(scratch))
        self.assertIn("transcript.txt", os.listdir(os.path.join(root, "tiles", "0009", "spei03")))

    def test_several_intervals_through_the_typed_format_and_gpcc(self):
        # The "Other?" answers: the preview left at once, then the row format.
        root = self.workdir("other", tmp_format="(1X,I4,12F6.1)", pre_format="(1x, i4, 12f6.1)")
        r = run("run", root, "--interval", "3,6", *PROGRAMS)
        self.assertEqual(0, r.returncode, r.stderr)
        for k in (3, 6):
            assert_same_table(self, self.single[k], tiles.joined(root, k), "interval %d" % k)
        self.assertEqual("3\n../tmp.txt\n2\nm\n(1X,I4,12F6.1)\n0\n"
                         "../pre.txt\n3\nm\n(1x, i4, 12f6.1)\n0\n",
                         slurp(os.path.join(root, "tiles", "0001", "spei03", "answers.txt")))
        # Precipitation in the GPCC layout, the Kansas divisions in tiles of 4.
        ks_tmp, ks_pre = (os.path.join(DATA, "nclimdiv_ks.tmp.txt"),
                          os.path.join(DATA, "nclimdiv_ks.pre.gpcc.txt"))
        root = os.path.join(self.top, "gpcc")
        tiles.make_workdir(ks_tmp, ks_pre, root, 4, pre_format="GPCC")
        r = run("run", root, "--interval", "12", *PROGRAMS)
        self.assertEqual(0, r.returncode, r.stderr)
        assert_same_table(self, tiles.single_run(TARNOVEX, SPEI, ks_tmp, ks_pre,
                                                 os.path.join(self.top, "single_gpcc"), 12,
                                                 pre_source="2"),
                          tiles.joined(root, 12))

    def test_resume_runs_only_what_is_missing_or_wrong(self):
        root = self.workdir("resume")
        p = subprocess.Popen([GRID, "run", root, "--interval", "3", "--jobs", "1"] + PROGRAMS,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        while sum(1 for t in range(1, 10) if (status_of(root, t) or {}).get("exit") == "0") < 2:
            self.assertIsNone(p.poll(), "run ended before it could be stopped")
            time.sleep(0.01)
        os.killpg(p.pid, signal.SIGTERM)  # as an interrupt at the terminal stops it
        p.wait()
        while True:
            try:
                os.killpg(p.pid, 0)
                time.sleep(0.05)
            except ProcessLookupError:
                break
        done = [t for t in range(1, 10) if (status_of(root, t) or {}).get("exit") == "0"]
        self.assertGreaterEqual(len(done), 2)
        self.assertLess(len(done), 9)
        # A finished tile's table cut by hand.
        cut = done[0]
        table = os.path.join(root, "tiles", "%04d" % cut, "spei03", "SPEIgrid__3.TSF")
        with open(table, "r+b") as f:
            f.truncate(os.path.getsize(table) // 2)
        kept = {t: os.stat(os.path.join(root, "tiles", "%04d" % t, "spei03", "status.txt"))
                .st_mtime_ns for t in done if t != cut}
        log = os.path.join(root, "joblog03.txt")
        before = slurp(log).count("run-tile")

        r = run("run", root, "--interval", "3", *PROGRAMS)
        self.assertEqual(0, r.returncode, r.stderr)
        assert_same_table(self, self.single[3], tiles.joined(root, 3))
        for t, mtime in kept.items():
            self.assertEqual(mtime, os.stat(os.path.join(root, "tiles", "%04d" % t, "spei03",
                                                         "status.txt")).st_mtime_ns, t)
        with open(log) as f:
            again = [l.split("run-tile ", 1)[1].split()[1] for l in f if "run-tile" in l][before:]
        self.assertEqual(sorted("%04d" % t for t in range(1, 10) if t not in kept), sorted(again))

        # Everything done: a third run runs nothing.
        r = run("run", root, "--interval", "3", *PROGRAMS)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(9 - len(kept) + before, slurp(log).count("run-tile"))

    def test_failing_tiles_are_named_and_the_others_complete(self):
        root = self.workdir("failing")
        good = self.workdir("good")
        self.assertEqual(0, run("run", good, "--interval", "3", *PROGRAMS).returncode)
        # Tile 3's temperature grid broken by a row that is not one; tile 5's
        # calculator refuses every cell.
        grid = os.path.join(root, "tiles", "0003", "tmp.txt")
        lines = slurp(grid).splitlines(keepends=True)
        lines[49] = " 1944  bad row\n"
        with open(grid, "w") as f:
            f.writelines(lines)
        fake = os.path.join(root, "fake_spei")
        with open(fake, "w") as f:
            f.write('#!/bin/sh\ncase $PWD in */0005/*) exit 1;; esac\nexec "%s" "$@"\n' % SPEI)
        os.chmod(fake, 0o755)

        r = run("run", root, "--interval", "3", "--tarnovex", TARNOVEX, "--spei", fake)
        self.assertEqual(1, r.returncode)
        self.assertIn("interval 3: 2 of 9 tiles failed", r.stderr)
        self.assertIn("tile 0003: tarnovex exit status 255", r.stderr)
        self.assertIn("tile 0005: tarnovex exit status 1", r.stderr)
        self.assertIn("tovk.out____1 not found", r.stderr)  # the end of 0005's transcript
        for t in range(1, 10):
            if t in (3, 5):
                continue
            name = os.path.join("tiles", "%04d" % t, "spei03", "SPEIgrid__3.TSF")
            self.assertEqual(slurp(os.path.join(good, name), "rb"),
                             slurp(os.path.join(root, name), "rb"), t)
        with open(os.path.join(root, "run03.txt")) as f:
            info = f.read()
        self.assertIn("tiles_done = 7\n", info)
        self.assertIn("tiles_failed = 0003 0005\n", info)

        # By hand: run-tile of the broken tile says why, and exits 1.
        r = run("run-tile", root, "3", "--interval", "3", *PROGRAMS)
        self.assertEqual(1, r.returncode)
        self.assertIn("tile 0003, interval 3: tarnovex exit status 255", r.stderr)

    def test_reference_period_is_given_to_spei_and_recorded(self):
        root = self.workdir("reference")
        r = run("run", root, "--interval", "3", "--reference", "1961:1990", *PROGRAMS)
        self.assertEqual(0, r.returncode, r.stderr)
        assert_same_table(self, self.single_ref, tiles.joined(root, 3))
        with open(os.path.join(root, "run03.txt")) as f:
            self.assertIn("reference = 1961:1990\n", f.read())
        # Without the period every tile is stale and runs again.
        r = run("run", root, "--interval", "3", *PROGRAMS, env={"SPEI_REFERENCE": "1931:1960"})
        self.assertEqual(0, r.returncode, r.stderr)
        assert_same_table(self, self.single[3], tiles.joined(root, 3))
        with open(os.path.join(root, "run03.txt")) as f:
            self.assertNotIn("reference", f.read())

    def test_slurm_script_runs_the_pending_tiles(self):
        root = self.workdir("script")
        self.assertEqual(0, run("run-tile", root, "2", "--interval", "3", *PROGRAMS).returncode)
        r = run("run", root, "--interval", "3", "--slurm-script", "--partition", "short",
                "--time", "10:00", "--max-running", "4", *PROGRAMS)
        self.assertEqual(0, r.returncode, r.stderr)
        script = os.path.join(root, "slurm03.sh")
        self.assertIn("sbatch '%s'" % script, r.stdout)
        text = slurp(script)
        for line in ("#SBATCH --array=1,3-9%4\n", "#SBATCH --partition=short\n",
                     "#SBATCH --time=10:00\n",
                     "#SBATCH --output=%s/slurm03/%%4a.out\n" % root):
            self.assertIn(line, text)
        # What one array task does.
        t = subprocess.run(["bash", script], env=dict(os.environ, SLURM_ARRAY_TASK_ID="7"))
        self.assertEqual(0, t.returncode)
        self.assertEqual("0", status_of(root, 7)["exit"])

    def test_bad_command_lines_and_work_directories(self):
        root = self.workdir("cli")
        usage = [
            ["run"],
            ["run", root],
            ["run", root, "--interval", "0"],
            ["run", root, "--interval", "100"],
            ["run", root, "--interval", "3,x"],
            ["run", root, "--interval", "3", "--jobs", "0"],
            ["run", root, "--interval", "3", "--frobnicate"],
            ["run", root, "--interval", "3", "--slurm", "--jobs", "2"],
            ["run", root, "--interval", "3", "--partition", "p"],
            ["run", root, "--interval", "3", "--reference", "1990:1961"],
            ["run-tile", root, "10", "--interval", "3"],
            ["run-tile", root, "x", "--interval", "3"],
            ["run-tile", root, "1"],
        ]
        for args in usage:
            r = run(*args)
            self.assertEqual(2, r.returncode, args)
            self.assertIn("usage: tarnovex-grid " + args[0], r.stderr, args)
        r = run("run", root + "-none", "--interval", "3")
        self.assertEqual(1, r.returncode)
        self.assertEqual("tarnovex-grid run: %s-none: no such work directory\n" % root, r.stderr)
        r = run("run", root, "--interval", "3", "--reference", "1850:1900")
        self.assertEqual(1, r.returncode)
        self.assertEqual("tarnovex-grid run: %s/workdir.txt: the reference period 1850:1900 lies "
                         "outside the tiles' years 1895:2022\n" % root, r.stderr)
        r = run("run", root, "--interval", "3", "--scratch", "/nonexistent/scratch", *PROGRAMS)
        self.assertEqual(1, r.returncode)
        self.assertIn("/nonexistent/scratch: no such folder (given with --scratch)", r.stderr)
        r = run("run", root, "--interval", "3", "--tarnovex", "/nonexistent/tarnovex")
        self.assertEqual(1, r.returncode)
        self.assertIn("/nonexistent/tarnovex: no such program", r.stderr)
        # Another run working on the directory.
        fd = os.open(root, os.O_RDONLY)
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            r = run("run", root, "--interval", "3", *PROGRAMS)
        finally:
            os.close(fd)
        self.assertEqual(1, r.returncode)
        self.assertIn("another tarnovex-grid run is working on this work directory", r.stderr)
        self.assertIsNone(status_of(root, 1))


if __name__ == "__main__":
    unittest.main()
