"""spei --save-fit, --fit and --append on the nClimDiv stations, 1895-2022:
fit once on 1895-2021, add 2022 without touching the past, and the same 2022
as a --fit run over the whole record; fits that do not match refused; the
flag beside every value; the fit file as xarray and CDO read it."""
import pathlib
import resource
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import netcdf_support as ns  # noqa: E402

import netCDF4  # noqa: E402
import numpy as np  # noqa: E402
import xarray as xr  # noqa: E402

TAS = ns.NCDATA / "nclimdiv_stations.tas.nc"
PR = ns.NCDATA / "nclimdiv_stations.pr.nc"
INTERVALS = "1,3,12"
OLD_MONTHS = 127 * 12


def spei(*args):
    return ns.grid("spei", "--tas", TAS, "--pr", PR, "--interval", INTERVALS, *args)


def arrays(path, var):
    """The variable's values as stored, fill included, for comparing bit for bit."""
    with netCDF4.Dataset(path) as d:
        v = d[var]
        v.set_auto_maskandscale(False)
        return v[:].copy()


def months_of(source, path, start, stop):
    """A copy of a station file with months [start, stop) only: a drought
    monitor's inputs end with the latest month published, which may come in a
    file of its own."""
    with netCDF4.Dataset(source) as s, netCDF4.Dataset(path, "w") as d:
        d.setncatts({a: s.getncattr(a) for a in s.ncattrs()})
        for name, dim in s.dimensions.items():
            d.createDimension(name, None if dim.isunlimited() else len(dim))
        for name, v in s.variables.items():
            fill = v.getncattr("_FillValue") if "_FillValue" in v.ncattrs() else None
            n = d.createVariable(name, v.datatype, v.dimensions, fill_value=fill)
            n.setncatts({a: v.getncattr(a) for a in v.ncattrs() if a != "_FillValue"})
            v.set_auto_maskandscale(False)
            n.set_auto_maskandscale(False)
            along = [dim == "time" for dim in v.dimensions]
            n[tuple(slice(0, stop - start) if t else slice(None) for t in along)] = \
                v[tuple(slice(start, stop) if t else slice(None) for t in along)]
    return path


def desert_and_steppe(folder):
    """Four years (the fewest import takes) of two cells: a desert whose winter
    months are frozen and rainless every year, so that their balance is zero,
    and a steppe beside it."""
    times = ", ".join(str(15 + 30.4375 * k) for k in range(48))
    tas, pr = [], []
    for k in range(48):
        m = k % 12
        winter = m in (11, 0, 1)
        tas += [-5.0 if winter else 10.0 + m + (k % 5) * 0.7, 4.0 + m + (k % 7) * 0.9]
        pr += [0.0 if winter else 5.0 + (k % 11) * 3.1, 20.0 + (k % 13) * 4.3]
    files = []
    for var, units, values in (("tas", "degC", tas), ("pr", "mm", pr)):
        files.append(ns.ncgen(f"""netcdf {var} {{
dimensions: time = 48 ; lat = 1 ; lon = 2 ;
variables:
    double time(time) ; time:units = "days since 2001-01-01" ; time:calendar = "standard" ;
    double lat(lat) ; lat:units = "degrees_north" ;
    double lon(lon) ; lon:units = "degrees_east" ;
    float {var}(time, lat, lon) ; {var}:units = "{units}" ;
data:
    time = {times} ; lat = 40.25 ; lon = 100.25, 100.75 ;
    {var} = {", ".join("%.1f" % v for v in values)} ;
}}
""", folder / f"{var}.nc"))
    return files


class Monitoring(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = ns.fresh_dir("monitor")
        cls.fit = cls.dir / "fit.nc"
        status, _, err = spei("--years", "1895:2021", "--reference", "1961:1990",
                              "--save-fit", cls.fit, "-o", cls.dir / "fitted")
        assert status == 0, err
        cls.fit_summary = err
        status, _, err = spei("--fit", cls.fit, "-o", cls.dir / "whole")
        assert status == 0, err

    @classmethod
    def tearDownClass(cls):
        ns.remove(cls.dir)

    def outputs(self, name):
        return [self.dir / name / f"spei{k:02d}.nc" for k in (1, 3, 12)]

    def append_to_copy(self, name, *args):
        shutil.copytree(self.dir / "fitted", self.dir / name)
        before = {p: p.read_bytes() for p in self.outputs(name)}
        status, _, err = spei("--fit", self.fit, "--append", *args, "-o", self.dir / name)
        return status, err, before

    def test_append_keeps_the_past_and_equals_a_fit_run_over_the_whole_record(self):
        # The inputs may hold the whole record or only what the new months need.
        for name, args in (("appended", ()), ("appended_short", ("--years", "2019:2022"))):
            with self.subTest(name):
                status, err, _ = self.append_to_copy(name, *args)
                self.assertEqual(0, status, err)
                self.assertIn("appended 2022-01 to 2022-12 (12 months)", err)
                for new, old, whole in zip(self.outputs(name), self.outputs("fitted"),
                                           self.outputs("whole")):
                    for var in ("spei", "spei_flag"):
                        a, o, w = arrays(new, var), arrays(old, var), arrays(whole, var)
                        self.assertEqual((OLD_MONTHS + 12, 332), a.shape)
                        self.assertEqual(o.tobytes(), a[:OLD_MONTHS].tobytes(), f"{new} {var}")
                        self.assertEqual(w.tobytes(), a.tobytes(), f"{new} {var}")
                    with netCDF4.Dataset(new) as n, netCDF4.Dataset(self.outputs("whole")[0]) as w:
                        self.assertEqual(w["time"][:].tolist(), n["time"][:].tolist())
                        self.assertEqual(w["time_bnds"][:].tolist(), n["time_bnds"][:].tolist())

    def test_a_month_at_a_time_keeps_the_past_and_equals_a_fit_run_over_the_whole_record(self):
        name = "monthly"
        shutil.copytree(self.dir / "fitted", self.dir / name)
        # January in a copy of the record up to it; February in a file of its
        # own; the rest of 2022 with 2021 only, the year before that the
        # 12-month windows need.
        def piece(name, start, stop):
            return [months_of(v, self.dir / f"{name}.{k}.nc", start, stop)
                    for k, v in (("tas", TAS), ("pr", PR))]
        january = piece("jan", 0, OLD_MONTHS + 1)
        february = piece("feb", OLD_MONTHS + 1, OLD_MONTHS + 2)
        two_years = piece("2021-2022", OLD_MONTHS - 12, OLD_MONTHS + 12)
        cut = {OLD_MONTHS + 1: [["--tas", january[0]], ["--pr", january[1]]],
               OLD_MONTHS + 2: [["--tas", january[0], "--tas", february[0]],
                                ["--pr", january[1], "--pr", february[1]]],
               OLD_MONTHS + 12: [["--tas", two_years[0]], ["--pr", two_years[1]]]}

        def append(months):
            tas, pr = cut[months]
            return ns.grid("spei", *tas, *pr, "--interval", INTERVALS, "--fit",
                           self.fit, "--append", "-o", self.dir / name)

        def held():
            return [{var: arrays(p, var) for var in ("spei", "spei_flag", "time", "time_bnds")}
                    for p in self.outputs(name)]

        for months, added in ((OLD_MONTHS + 1, "appended 2022-01 (1 month)"),
                              (OLD_MONTHS + 2, "appended 2022-02 (1 month)"),
                              (OLD_MONTHS + 12, "appended 2022-03 to 2022-12 (10 months)")):
            with self.subTest(added):
                before = held()
                status, _, err = append(months)
                self.assertEqual(0, status, err)
                self.assertIn(added, err)
                for old, new in zip(before, held()):
                    for var, values in old.items():
                        self.assertEqual(months, len(new[var]), var)
                        self.assertEqual(values.tobytes(), new[var][:len(values)].tobytes(), var)
            if months == OLD_MONTHS + 2:
                # The inputs of a month appended already, or of one before it.
                files = {p: p.read_bytes() for p in self.outputs(name)}
                for again, message in ((OLD_MONTHS + 2, "already holds every month of the inputs"),
                                       (OLD_MONTHS + 1, "ends with 2022-02, the inputs end before "
                                                        "it, with 2022-01")):
                    status, _, err = append(again)
                    self.assertEqual(1, status, err)
                    self.assertIn(message, err)
                    self.assertEqual(1, len(err.strip().splitlines()), err)
                self.assertEqual(files, {p: p.read_bytes() for p in self.outputs(name)})
        for new, whole in zip(self.outputs(name), self.outputs("whole")):
            for var in ("spei", "spei_flag", "time", "time_bnds"):
                self.assertEqual(arrays(whole, var).tobytes(), arrays(new, var).tobytes(),
                                 f"{new} {var}")

        # Outputs written whole hold whole years, with --append or without.
        tas, pr = january
        for what, args in (("--fit", ()), ("--fit --append, no outputs yet", ("--append",))):
            with self.subTest(what):
                out = self.dir / what.replace(" ", "_").replace(",", "")
                status, _, err = ns.grid("spei", "--tas", tas, "--pr", pr, "--interval", "3",
                                         "--fit", self.fit, *args, "-o", out)
                self.assertEqual(0, status, err)
                self.assertEqual(arrays(self.outputs("fitted")[1], "spei").tobytes(),
                                 arrays(out / "spei03.nc", "spei").tobytes())

    def test_a_fit_gives_the_same_months_whatever_the_period(self):
        for new, old in zip(self.outputs("whole"), self.outputs("fitted")):
            self.assertEqual(arrays(old, "spei").tobytes(),
                             arrays(new, "spei")[:OLD_MONTHS].tobytes())
        # Without the fit, a year more moves the earlier months (the heat index
        # and the fits come from the whole record).
        status, _, err = spei("--reference", "1961:1990", "-o", self.dir / "refit")
        self.assertEqual(0, status, err)
        moved = arrays(self.outputs("refit")[0], "spei")[:OLD_MONTHS]
        self.assertNotEqual(arrays(self.outputs("fitted")[0], "spei").tobytes(), moved.tobytes())
        with netCDF4.Dataset(self.outputs("whole")[1]) as d:
            self.assertEqual(str(self.fit.resolve()), d["spei"].fit_file)
            self.assertEqual("1895:2021", d["spei"].heat_index_period)
            self.assertEqual("1961:1990", d["spei"].calibration_period)
        with netCDF4.Dataset(self.outputs("fitted")[1]) as d:
            self.assertEqual("none", d["spei"].fit_file)

    def test_appending_twice_or_across_a_gap_is_refused(self):
        status, err, before = self.append_to_copy("twice")
        self.assertEqual(0, status, err)
        after = {p: p.read_bytes() for p in self.outputs("twice")}
        status, _, err = spei("--fit", self.fit, "--append", "-o", self.dir / "twice")
        self.assertEqual(1, status)
        self.assertIn("already holds every month of the inputs", err)
        status, _, err = spei("--fit", self.fit, "--append", "--years", "2021:2022",
                              "-o", self.dir / "twice")
        self.assertEqual(1, status)
        self.assertEqual(after, {p: p.read_bytes() for p in self.outputs("twice")})

        status, _, err = spei("--fit", self.fit, "--years", "1895:2015", "-o", self.dir / "gap")
        self.assertEqual(0, status, err)
        status, _, err = spei("--fit", self.fit, "--append", "--years", "2017:2022",
                              "-o", self.dir / "gap")
        self.assertEqual(1, status)
        self.assertIn("ends with 2015-12, the inputs begin with 2017-01: 2016-01 to 2016-12 "
                      "would be a gap", err)
        status, _, err = spei("--append", "-o", self.dir / "gap")
        self.assertEqual(2, status)
        self.assertIn("--append needs --fit", err)
        self.assertEqual([], list((self.dir / "gap").glob("*.tmp-*")))

    def test_inputs_of_the_new_month_and_the_k_minus_1_before_it_are_enough(self):
        # January 2022 at 12 months needs 2021-02 on: inputs that begin inside
        # a year, with a month fewer refused.
        for start, message in ((OLD_MONTHS - 11, None),
                               (OLD_MONTHS - 10, "the inputs begin with 2021-03: interval 12 needs "
                                                 "the 11 months before 2022-01 to append it, from "
                                                 "2021-02 on")):
            with self.subTest(start=start):
                name = f"from_{start}"
                shutil.copytree(self.dir / "fitted", self.dir / name)
                before = {p: p.read_bytes() for p in self.outputs(name)}
                tas, pr = [months_of(v, self.dir / f"{name}.{k}.nc", start, OLD_MONTHS + 1)
                           for k, v in (("tas", TAS), ("pr", PR))]
                status, _, err = ns.grid("spei", "--tas", tas, "--pr", pr, "--interval", INTERVALS,
                                         "--fit", self.fit, "--append", "-o", self.dir / name)
                if message:
                    self.assertEqual(1, status, err)
                    self.assertIn(message, err)
                    self.assertEqual(1, len(err.strip().splitlines()), err)
                    self.assertEqual(before, {p: p.read_bytes() for p in self.outputs(name)})
                    continue
                self.assertEqual(0, status, err)
                self.assertIn("appended 2022-01 (1 month)", err)
                for new, whole in zip(self.outputs(name), self.outputs("whole")):
                    for var in ("spei", "spei_flag"):
                        self.assertEqual(arrays(whole, var)[:OLD_MONTHS + 1].tobytes(),
                                         arrays(new, var).tobytes(), f"{new} {var}")

    def test_a_copy_that_fails_leaves_the_outputs_as_they_were(self):
        shutil.copytree(self.dir / "fitted", self.dir / "full_disk")
        before = {p: p.read_bytes() for p in self.outputs("full_disk")}
        # A file system that fills up during the append, as a file size limit makes it.
        limit = min(len(b) for b in before.values()) // 2

        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

        p = subprocess.run([ns.GRID, "spei", "--tas", TAS, "--pr", PR, "--interval", INTERVALS,
                            "--fit", self.fit, "--append", "-o", self.dir / "full_disk"],
                           capture_output=True, text=True, preexec_fn=small_files)
        self.assertEqual(1, p.returncode, p.stderr)
        self.assertIn("cannot write the new months", p.stderr)
        self.assertIn(str(self.dir / "full_disk"), p.stderr)
        self.assertEqual(1, len(p.stderr.strip().splitlines()), p.stderr)
        self.assertEqual(before, {p: p.read_bytes() for p in self.outputs("full_disk")})
        self.assertEqual([], list((self.dir / "full_disk").glob("*.tmp-*")))
        self.assertEqual([], list((self.dir / "full_disk").glob(".*.journal")))

    def test_the_appended_files_as_ncdump_cdo_and_xarray_read_them(self):
        status, err, _ = self.append_to_copy("readers")
        self.assertEqual(0, status, err)
        for new, whole in zip(self.outputs("readers"), self.outputs("whole")):
            dump = subprocess.run(["ncdump", "-h", str(new)], capture_output=True, text=True)
            self.assertEqual(0, dump.returncode, dump.stderr)
            self.assertIn(f"time = UNLIMITED ; // ({OLD_MONTHS + 12} currently)", dump.stdout)
            self.assertIn(":history = \"", dump.stdout)
            ntime = subprocess.run(["cdo", "-s", "ntime", str(new)], capture_output=True, text=True)
            self.assertEqual(str(OLD_MONTHS + 12), ntime.stdout.strip(), ntime.stderr)
            diff = subprocess.run(["cdo", "diffn", str(new), str(whole)], capture_output=True, text=True)
            self.assertEqual(0, diff.returncode, diff.stderr)
            self.assertNotIn("differ", diff.stdout + diff.stderr)
            with xr.open_dataset(new) as n, xr.open_dataset(whole) as w:
                self.assertEqual(w["time"].values.tolist(), n["time"].values.tolist())
                self.assertTrue(np.array_equal(w["spei"].values, n["spei"].values, equal_nan=True))
                self.assertEqual(n.attrs["history"].split("\n")[1:],
                                 xr.open_dataset(self.outputs("fitted")[0]).attrs["history"].split("\n"))

    def start_append_and_stop_it(self, name, sig):
        """An append of 2022 stopped by `sig` while its journals are there:
        (exit status, the outputs' bytes before)."""
        shutil.copytree(self.dir / "fitted", self.dir / name)
        before = {p: p.read_bytes() for p in self.outputs(name)}
        journal = self.dir / name / ".spei12.nc.journal"  # the last one made
        # The journals stand from the first written byte to the commit: caught
        # by polling, the run started again when it ended first. A journal is
        # taken once it holds its header: killed before that, the output was
        # not touched and the journal goes without a word.
        def journal_written():
            try:
                return journal.stat().st_size > 0
            except FileNotFoundError:
                return False
        for _ in range(20):
            p = subprocess.Popen([ns.GRID, "spei", "--tas", TAS, "--pr", PR, "--interval", INTERVALS,
                                  "--fit", self.fit, "--append", "--jobs", "1", "-o", self.dir / name],
                                 stderr=subprocess.PIPE, text=True)
            while p.poll() is None and not journal_written():
                time.sleep(0.0005)
            if p.poll() is None:
                p.send_signal(sig)
                p.communicate()
                return p.returncode, before
            p.communicate()
            for path, data in before.items():
                path.write_bytes(data)
        self.fail("the append ended before its journals could be seen")

    def test_an_append_killed_midway_is_rolled_back_by_the_next_one(self):
        status, before = self.start_append_and_stop_it("killed", signal.SIGKILL)
        self.assertEqual(-signal.SIGKILL, status)
        # Until the group file goes the three are rolled back; after it, the
        # append was whole, and a kill late in the commit may have left some
        # of the journals that it removes after the group file.
        journals = len(list((self.dir / "killed").glob(".*.journal")))
        undone = 3 if list((self.dir / "killed").glob(".spei01.nc.*.group")) else 0
        if undone:
            self.assertEqual(3, journals)
        else:
            self.assertLessEqual(journals, 3)
        status, _, err = spei("--fit", self.fit, "--append", "-o", self.dir / "killed")
        rolled = [l for l in err.splitlines() if "rolled back an append that did not finish" in l]
        self.assertEqual(undone, len(rolled), err)
        if not undone:
            self.assertEqual(1, status, err)
            self.assertIn("already holds every month of the inputs", err)
        else:
            self.assertEqual(0, status, err)
            self.assertIn("appended 2022-01 to 2022-12 (12 months)", err)
        for line, path in zip(rolled, self.outputs("killed")):
            self.assertIn(str(path), line)
        for new, whole in zip(self.outputs("killed"), self.outputs("whole")):
            for var in ("spei", "spei_flag", "time", "time_bnds"):
                self.assertEqual(arrays(whole, var).tobytes(), arrays(new, var).tobytes(), f"{new} {var}")
        self.assertEqual([], [p.name for p in (self.dir / "killed").iterdir() if p.name.startswith(".")])

    def test_an_interrupted_append_leaves_the_outputs_as_they_were(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig):
                name = f"stopped_{int(sig)}"
                status, before = self.start_append_and_stop_it(name, sig)
                # Rolled back, or committed when the signal came after the last write.
                self.assertEqual(-sig, status)
                after = {p: p.read_bytes() for p in self.outputs(name)}
                if after != before:
                    for new, whole in zip(self.outputs(name), self.outputs("whole")):
                        self.assertEqual(arrays(whole, "spei").tobytes(), arrays(new, "spei").tobytes())
                self.assertEqual([], [p.name for p in (self.dir / name).iterdir() if p.name.startswith(".")])

    def test_classic_outputs_are_appended_to_in_a_copy(self):
        out = self.dir / "classic"
        status, _, err = spei("--fit", self.fit, "--years", "1895:2021", "--classic", "-o", out)
        self.assertEqual(0, status, err)
        before = {p: arrays(p, "spei") for p in self.outputs("classic")}
        status, _, err = spei("--fit", self.fit, "--append", "-o", out)
        self.assertEqual(0, status, err)
        self.assertIn("appended 2022-01 to 2022-12 (12 months)", err)
        for new, whole in zip(self.outputs("classic"), self.outputs("whole")):
            with netCDF4.Dataset(new) as d:
                self.assertEqual("NETCDF3_CLASSIC", d.data_model)
            self.assertEqual(before[new].tobytes(), arrays(new, "spei")[:OLD_MONTHS].tobytes())
            for var in ("spei", "spei_flag", "time"):
                self.assertEqual(arrays(whole, var).tobytes(), arrays(new, var).tobytes(), f"{new} {var}")
        self.assertEqual([], [p.name for p in out.iterdir() if not p.name.startswith("spei")])

    def test_a_fit_that_does_not_match_is_refused_naming_what_differs(self):
        cal, cal_pr = self.dir / "proleptic.tas.nc", self.dir / "proleptic.pr.nc"
        for source, copy in ((TAS, cal), (PR, cal_pr)):
            shutil.copy(source, copy)
            with netCDF4.Dataset(copy, "a") as d:
                d["time"].calendar = "proleptic_gregorian"
        cases = [
            ("another grid", ["--tas", ns.NCDATA / "conus1deg.tas.nc", "--pr",
                              ns.NCDATA / "conus1deg.pr.nc", "--interval", "3"],
             "the fit holds 332 stations, the input a grid of"),
            ("another interval", ["--tas", TAS, "--pr", PR, "--interval", "3,6"],
             "interval: 6 is not in the fit, which holds the intervals 1, 3, 12"),
            ("another calendar", ["--tas", cal, "--pr", cal_pr, "--interval", "3"],
             "calendar: 'standard' in the fit, 'proleptic_gregorian' in the input"),
            ("another reference", ["--tas", TAS, "--pr", PR, "--interval", "3",
                                   "--reference", "1971:2000"],
             "--reference 1971:2000 is not the fit's calibration period, 1961:1990"),
        ]
        for what, args, message in cases:
            with self.subTest(what):
                out = self.dir / what.replace(" ", "_")
                status, _, err = ns.grid("spei", *args, "--fit", self.fit, "-o", out)
                self.assertEqual(1, status, err)
                self.assertIn(str(self.fit), err)
                self.assertIn(message, err)
                self.assertFalse(out.exists() and any(out.iterdir()))

    def test_every_value_has_its_flag_and_the_summary_counts_them(self):
        for path in self.outputs("fitted"):
            with netCDF4.Dataset(path) as d:
                f = d["spei_flag"]
                self.assertEqual([1, 2, 3, 4, 5, 6, 7], f.flag_values.tolist())
                self.assertEqual("fitted clamped_at_minus_3.09 clamped_at_plus_3.09 "
                                 "first_months_of_interval too_few_values fit_not_possible "
                                 "missing_input", f.flag_meanings)
                self.assertEqual("spei_flag", d["spei"].ancillary_variables)
                k = int(d["spei"].scale_months)
            flags, values = arrays(path, "spei_flag"), arrays(path, "spei")
            has_value = values != np.float32(1e30)
            self.assertTrue(np.array_equal(has_value, np.isin(flags, (1, 2, 3))))
            self.assertTrue(np.all(values[flags == 2] == np.float32(-3.09)))
            self.assertTrue(np.all(values[flags == 3] == np.float32(3.09)))
            self.assertTrue(np.all(flags[: k - 1] == 4))
            self.assertTrue(np.all(flags[k - 1:] != 4))
            counts = {name: int((flags == v).sum()) for v, name in
                      ((1, "fitted"), (2, "clamped at -3.09"), (4, "first months of the interval"))}
            line = next(l for l in self.fit_summary.splitlines() if path.name in l and "values" in l)
            for name, n in counts.items():
                self.assertIn(f"{name} {n}", line)
        self.assertGreater((arrays(self.outputs("fitted")[0], "spei_flag") == 2).sum(), 0)

    def test_a_desert_and_a_short_record_are_flagged_for_why_they_have_no_index(self):
        tas, pr = desert_and_steppe(self.dir)
        out = self.dir / "desert"
        status, _, err = ns.grid("spei", "--tas", tas, "--pr", pr, "--interval", "1,12", "-o", out)
        self.assertEqual(0, status, err)
        flags1 = arrays(out / "spei01.nc", "spei_flag")[:, 0, :]
        winter = np.array([k % 12 in (11, 0, 1) for k in range(48)])
        # The desert's winters: four equal balances admit no fit; the rest is fitted.
        self.assertTrue(np.all(flags1[winter, 0] == 6))
        self.assertTrue(np.all(np.isin(flags1[~winter, 0], (1, 2, 3))))
        self.assertTrue(np.all(np.isin(flags1[:, 1], (1, 2, 3))))
        # At 12 months the first 11 have no window; January to November then
        # have three values each, too few to fit; December has four.
        flags12 = arrays(out / "spei12.nc", "spei_flag")[:, 0, 1]
        self.assertTrue(np.all(flags12[:11] == 4))
        months = np.arange(48) % 12
        self.assertTrue(np.all(flags12[11:][months[11:] != 11] == 5))
        self.assertTrue(np.all(np.isin(flags12[11:][months[11:] == 11], (1, 2, 3))))
        self.assertIn("fit not possible 12", next(l for l in err.splitlines() if "values of spei01" in l))
        self.assertIn("too few values to fit 66", next(l for l in err.splitlines() if "values of spei12" in l))

    def test_the_fit_file_as_xarray_and_cdo_read_it(self):
        with xr.open_dataset(self.fit) as f:
            self.assertEqual(("interval", "month", "station"), f["alpha"].dims)
            self.assertEqual([1, 3, 12], f["interval"].values.tolist())
            self.assertEqual(list(range(1, 13)), f["month"].values.tolist())
            self.assertEqual("1961:1990", f.attrs["calibration_period"])
            self.assertEqual("1895:2021", f.attrs["heat_index_period"])
            self.assertEqual("standard", f.attrs["calendar"])
            for key in ("pet_method", "distribution", "fitting_method"):
                self.assertIn(key, f.attrs)
            self.assertEqual(30, int(f["fit_values"].sel(interval=3, month=7)[0]))
            self.assertTrue(np.all(np.isfinite(f["heat_index"].values)))
            self.assertTrue(np.all(f["beta"].values != 0))
            with xr.open_dataset(TAS) as t:
                self.assertTrue(np.array_equal(t["lat"].values, f["lat"].values))
        info = subprocess.run(["cdo", "-s", "sinfon", str(self.fit)], capture_output=True,
                              text=True)
        self.assertEqual(0, info.returncode, info.stderr)
        for var in ("alpha", "beta", "gamma", "heat_index", "thornthwaite_exponent"):
            self.assertIn(var, info.stdout)
        mean = subprocess.run(["cdo", "-s", "outputf,%.6f", "-fldmean", "-selname,heat_index",
                               str(self.fit)], capture_output=True, text=True)
        self.assertEqual(0, mean.returncode, mean.stderr)
        with xr.open_dataset(self.fit) as f:
            self.assertAlmostEqual(float(f["heat_index"].mean()), float(mean.stdout), places=3)
        # On a grid CDO sees the parameters on it, a level per calendar month.
        grid_fit = self.dir / "grid_fit.nc"
        status, _, err = ns.grid("spei", "--tas", ns.NCDATA / "conus1deg.tas.nc", "--pr",
                                 ns.NCDATA / "conus1deg.pr.nc", "--interval", "3", "--save-fit",
                                 grid_fit, "-o", self.dir / "grid.nc")
        self.assertEqual(0, status, err)
        info = subprocess.run(["cdo", "-s", "sinfon", str(grid_fit)], capture_output=True, text=True)
        self.assertEqual(0, info.returncode, info.stderr)
        self.assertRegex(info.stdout, r"v instant +12 .*: alpha")
        self.assertIn("lonlat", info.stdout)
        with xr.open_dataset(grid_fit) as f, xr.open_dataset(self.dir / "grid.nc") as out:
            self.assertEqual(("interval", "month", "lat", "lon"), f["alpha"].dims)
            self.assertTrue(np.array_equal(out["lon"].values, f["lon"].values))


if __name__ == "__main__":
    unittest.main()
