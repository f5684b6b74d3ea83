"""tarnovex-grid spei against import -> run -> export on the same inputs: every
value equal bit for bit, the same cells left out, the same refusals."""
import pathlib
import sys
import unittest

import netCDF4
import numpy as np

sys.dont_write_bytecode = True
HERE = pathlib.Path(__file__).resolve()
sys.path.insert(0, str(HERE.parents[1]))
sys.path.insert(0, str(HERE.parents[1] / "import"))
import netcdf_support as ns  # noqa: E402
import fixtures_test as ft  # noqa: E402

PROGRAMS = ["--tarnovex", ns.TARNOVEX, "--spei", ns.SPEI]


def packed_noleap_time_last(folder):
    """A small grid, both variables packed shorts over (lat, lon, time) in the
    noleap calendar, 1961-2000, with a cell missing in places and one missing
    everywhere."""
    rng = np.random.default_rng(7)
    nlat, nlon, years = 3, 4, 40
    nt = 12 * years
    month = np.arange(nt) % 12
    lat = np.array([30.25, 40.75, 51.5])
    tas = (12 - 0.4 * (lat[:, None, None] - 30) + 11 * np.sin((month - 3) / 12 * 2 * np.pi)
           + rng.normal(0, 1.5, (nlat, nlon, nt)))
    pr = rng.gamma(1.6, 1.4, (nlat, nlon, nt))  # mm/day
    fill = -32767
    paths = []
    for name, units, data, scale, offset in (("tas", "degC", tas, 0.01, 0.0),
                                             ("pr", "mm/day", pr, 0.001, 15.0)):
        path = folder / f"packed.{name}.nc"
        with netCDF4.Dataset(path, "w") as f:
            f.createDimension("lat", nlat)
            f.createDimension("lon", nlon)
            f.createDimension("time", nt)
            t = f.createVariable("time", "f8", ("time",))
            t.units = "days since 1961-01-01"
            t.calendar = "noleap"
            days = np.cumsum([0] + [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31] * years)
            t[:] = days[:-1] + 14.5
            y = f.createVariable("lat", "f8", ("lat",))
            y.units = "degrees_north"
            y[:] = lat
            x = f.createVariable("lon", "f8", ("lon",))
            x.units = "degrees_east"
            x[:] = [-100.5, -99.5, -98.5, -97.5]
            v = f.createVariable(name, "i2", ("lat", "lon", "time"), fill_value=fill)
            v.units = units
            v.scale_factor = scale
            v.add_offset = offset
            v.set_auto_maskandscale(False)
            raw = np.round((data - offset) / scale).astype(np.int16)
            if name == "tas":
                raw[1, 2, 100:103] = fill
                raw[2, 0, :] = fill
            v[:] = raw
        paths.append(path)
    return paths


def raw(path):
    with netCDF4.Dataset(path) as f:
        f.set_auto_mask(False)
        return ({n: f[n][:] for n in f.variables},
                {n: dict((a, str(f[n].getncattr(a))) for a in f[n].ncattrs()) for n in f.variables})


class SameNumbers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = ns.fresh_dir("spei")
        cls.packed = packed_noleap_time_last(cls.top)

    @classmethod
    def tearDownClass(cls):
        ns.remove(cls.top)

    def compare(self, name, tas, pr, intervals, *options, runs=()):
        work, out = self.top / f"{name}.w", self.top / f"{name}.out"
        status, _, import_err = ns.grid("import", "--tas", tas, "--pr", pr, "-o", work, *options)
        self.assertEqual(0, status, import_err)
        k = ",".join(map(str, intervals))
        status, _, err = ns.grid("run", work, "--interval", k, *runs, *PROGRAMS)
        self.assertEqual(0, status, err)
        status, _, spei_err = ns.grid("spei", "--tas", tas, "--pr", pr, "--interval", k, "-o",
                                      out, "--jobs", "3", *options, *runs)
        self.assertEqual(0, status, spei_err)
        left_out = [l for l in import_err.splitlines() if "cells left out" in l]
        self.assertEqual(left_out, [l for l in spei_err.splitlines() if "cells left out" in l])
        for i in intervals:
            exported = self.top / f"{name}.{i}.nc"
            status, _, err = ns.grid("export", work, "--interval", i, "-o", exported)
            self.assertEqual(0, status, err)
            (want, want_attrs), (got, got_attrs) = raw(exported), raw(out / f"spei{i:02d}.nc")
            # Only spei adds the flag of each value: the tile path cannot tell why one is missing.
            self.assertEqual("spei_flag", got_attrs["spei"].pop("ancillary_variables"))
            del got["spei_flag"], got_attrs["spei_flag"]
            self.assertEqual(sorted(want), sorted(got))
            for v in want:
                self.assertEqual(want[v].dtype, got[v].dtype, v)
                # Raw bytes: NaN, fill and every bit of every value alike.
                same = (want[v].tobytes() == got[v].tobytes() and want[v].shape == got[v].shape
                        if want[v].dtype != object else np.array_equal(want[v], got[v]))
                self.assertTrue(same, f"{name}: interval {i}: {v} differs")
            self.assertEqual(want_attrs, got_attrs)
            values = got["spei"][(got["spei"] != 1e30)]
            self.assertGreater(values.size, 1000)  # real indices, not only fill

    def test_stations(self):
        self.compare("stations", ns.NCDATA / "nclimdiv_stations.tas.nc",
                     ns.NCDATA / "nclimdiv_stations.pr.nc", [1, 3, 12])

    def test_stations_reference(self):
        self.compare("stations_ref", ns.NCDATA / "nclimdiv_stations.tas.nc",
                     ns.NCDATA / "nclimdiv_stations.pr.nc", [6, 24],
                     runs=("--reference", "1961:1990"))

    def test_grid(self):
        self.compare("grid", ns.NCDATA / "conus1deg.tas.nc", ns.NCDATA / "conus1deg.pr.nc",
                     [3, 6], "--years", "1901:2010", runs=("--reference", "1951:1980"))

    def test_packed_noleap_time_last(self):
        self.compare("packed", *self.packed, [1, 3, 12])
        self.compare("packed_ref", *self.packed, [2, 9], runs=("--reference", "1971:2000"))


class Outputs(unittest.TestCase):
    def test_one_file_refusals_and_nothing_half_written(self):
        top = ns.fresh_dir("spei-out")
        self.addCleanup(ns.remove, top)
        tas, pr = packed_noleap_time_last(top)
        status, _, err = ns.grid("spei", "--tas", tas, "--pr", pr, "--interval", "3", "-o",
                                 top / "one.nc")
        self.assertEqual(0, status, err)
        with netCDF4.Dataset(top / "one.nc") as f:
            self.assertEqual(3, f["spei"].scale_months)
        for args, status_want, message in (
                (("--interval", "3", "--reference", "1950:1970"), 1,
                 "the reference period 1950:1970 lies outside the inputs' years 1961:2000"),
                (("--interval", "3,6", "--reference", "1961:1963"), 1,
                 "reference period 1961:1963 holds fewer than 4 defined values"),
                (("--interval", "0"), 2, "--interval must be a whole number from 1 to 99"),
                ((), 2, "--interval K[,K2,...] is needed")):
            with self.subTest(args=args):
                out = top / "refused"
                status, _, err = ns.grid("spei", "--tas", tas, "--pr", pr, "-o", out, *args)
                self.assertEqual(status_want, status, err)
                self.assertIn(message, err)
                self.assertFalse(out.exists())
                self.assertEqual(sorted(p.name for p in top.iterdir()),
                                 ["one.nc", "packed.pr.nc", "packed.tas.nc"])


class SpeiFixture(ft.Fixture):
    def run(self, tas_cdl, pr_cdl, *options, kind="nc4"):
        tas = self.nc(tas_cdl, kind)
        pr = self.nc(pr_cdl, kind)
        self.work = self.dir / f"out{self.n}"
        return ns.grid("spei", "--tas", tas, "--pr", pr, "--interval", "1", "-o", self.work,
                       *options)


class Rejected(ft.Rejected):
    """import's table of refusals, run through spei."""

    def setUp(self):
        self._fixture = ft.Fixture
        ft.Fixture = SpeiFixture
        self.addCleanup(setattr, ft, "Fixture", self._fixture)


if __name__ == "__main__":
    unittest.main()
