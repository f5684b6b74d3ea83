"""export on a small grid in three tiles: what it writes, and each refusal of
results that are missing or do not match the manifest."""
import math
import pathlib
import random
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import netcdf_support as ns  # noqa: E402

import numpy as np  # noqa: E402
import xarray as xr  # noqa: E402

YEARS = 12
LAT = (-12.5, -13.5)
LON = (100.25, 101.25, 102.25)


def fixture_cdl(var, units, values):
    times = ", ".join(str(30 * k + 15) for k in range(12 * YEARS))
    return f"""netcdf {var} {{
dimensions: time = {12 * YEARS} ; lat = 2 ; lon = 3 ;
variables:
    double time(time) ; time:units = "days since 1990-01-01" ; time:calendar = "360_day" ;
    double lat(lat) ; lat:units = "degrees_north" ;
    double lon(lon) ; lon:units = "degrees_east" ;
    float {var}(time, lat, lon) ; {var}:units = "{units}" ; {var}:_FillValue = -999.f ;
data:
    time = {times} ;
    lat = {", ".join(map(str, LAT))} ; lon = {", ".join(map(str, LON))} ;
    {var} = {", ".join(values)} ;
}}
"""


def climate():
    rnd = random.Random(7)
    tas, pr = [], []
    for t in range(12 * YEARS):
        for c in range(6):
            if c == 4:  # never any data: left out
                tas.append("-999.f")
                pr.append("-999.f")
                continue
            season = math.sin(2 * math.pi * (t % 12) / 12)
            tas.append(f"{20 + 6 * season + rnd.gauss(0, 1.5) + c:.1f}")
            pr.append(f"{max(0.0, 90 + 60 * season + rnd.gauss(0, 35)):.1f}")
    return tas, pr


class Export(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = ns.fresh_dir("export")
        tas, pr = climate()
        tas_nc = ns.ncgen(fixture_cdl("tas", "degC", tas), cls.top / "tas.nc")
        pr_nc = ns.ncgen(fixture_cdl("pr", "mm", pr), cls.top / "pr.nc")
        cls.work = cls.top / "work"
        status, _, err = ns.grid("import", "--tas", tas_nc, "--pr", pr_nc, "-o", cls.work,
                                 "--cells-per-tile", 2)
        assert status == 0, err
        cls.tables = ns.run_tiles(cls.work, 3)

    @classmethod
    def tearDownClass(cls):
        ns.remove(cls.top)

    def copy(self):
        dest = ns.fresh_dir("case")
        self.addCleanup(ns.remove, dest)
        shutil.copytree(self.work, dest / "work")
        return dest / "work"

    def refuse(self, work, message, *args, status=1):
        got, _, err = ns.grid("export", work, *args)
        self.assertEqual(status, got, err)
        self.assertIn(message, err)
        self.assertEqual(1, len(err.strip().splitlines()), err)
        self.assertEqual([], [p.name for p in work.glob("*.nc*")])

    def test_writes_every_cell_at_its_place(self):
        work = self.copy()
        (work / "run03.txt").write_text("reference = 1991:2000\n")
        status, _, err = ns.grid("export", work, "--interval", "3")
        self.assertEqual(0, status, err)
        self.assertIn("5 cells from 3 tiles", err)
        ds = xr.open_dataset(work / "spei03.nc")
        self.assertEqual(("time", "lat", "lon"), ds.spei.dims)
        self.assertEqual(list(LAT), list(ds.lat.values))
        self.assertEqual(list(LON), list(ds.lon.values))
        self.assertEqual("360_day", ds.time.encoding["calendar"])
        self.assertEqual("days since 1900-01-01 00:00:00", ds.time.encoding["units"])
        self.assertEqual("1990-01-16 00:00:00", str(ds.time.values[0]))
        self.assertEqual("2001-12-16 00:00:00", str(ds.time.values[-1]))
        bounds = ds.time_bnds.values
        self.assertEqual("1990-01-01 00:00:00", str(bounds[0][0]))
        self.assertEqual("1990-02-01 00:00:00", str(bounds[0][1]))
        self.assertEqual("1991:2000", ds.spei.attrs["reference_period"])
        self.assertAlmostEqual(-3.09, float(ds.spei.attrs["valid_min"]), places=6)
        self.assertIn("Vicente-Serrano", ds.attrs["references"])
        self.assertIn("Thornthwaite", ds.attrs["references"])
        self.assertIn("tarnovex-grid export", ds.attrs["history"])
        self.assertIn("--interval 3", ds.attrs["history"])
        self.assertEqual("CF-1.8", ds.attrs["Conventions"])
        blocks = [b for t in self.tables for b in ns.read_table(t)]
        rows = [r.split("\t") for r in (work / "manifest.tsv").read_text().splitlines()[1:]]
        self.assertEqual(5, len(blocks))
        values = ds.spei.values
        for (header, first, series), row in zip(blocks, rows):
            self.assertEqual(1990, first)
            want = np.array(series, dtype=np.float32)
            fill = want == np.float32(-9.99999)
            got = values[:, int(row[4]), int(row[5])]
            self.assertTrue(np.isnan(got[fill]).all(), header)
            np.testing.assert_array_equal(want[~fill], got[~fill], header)
        # The cell left out (lat -13.5, lon 101.25) is fill throughout.
        self.assertTrue(np.isnan(values[:, 1, 1]).all())
        # The first K-1 months have no index anywhere.
        self.assertTrue(np.isnan(values[:2]).all())

    def test_merged_table_stands_in_for_tiles_without_results(self):
        work = self.copy()
        (work / "SPEIgrid__3.TSF").write_bytes(b"".join(t.read_bytes() for t in self.tables))
        (work / "tiles" / "0002" / "spei03" / "SPEIgrid__3.TSF").unlink()
        out = work.parent / "out.nc"
        status, _, err = ns.grid("export", work, "--interval", "3", "-o", out, "--classic")
        self.assertEqual(0, status, err)
        self.assertIn("from SPEIgrid__3.TSF", err)
        kind = subprocess.run(["ncdump", "-k", str(out)], capture_output=True, text=True).stdout
        self.assertEqual("classic", kind.strip())
        self.assertEqual(5, int(np.isfinite(xr.open_dataset(out).spei.values[-1]).sum()))

    def test_refusals(self):
        work = self.copy()
        self.refuse(work, "no results at interval 6 for tiles 0001, 0002, 0003", "--interval", "6")
        (work / "tiles" / "0003" / "spei03" / "SPEIgrid__3.TSF").unlink()
        self.refuse(work, "no results at interval 3 for tile 0003 "
                    "(tiles/NNNN/spei03/SPEIgrid__3.TSF)", "--interval", "3")

        work = self.copy()
        table = work / "tiles" / "0002" / "spei03" / "SPEIgrid__3.TSF"
        lines = table.read_text().splitlines(keepends=True)
        table.write_text("".join(lines[:1 + YEARS]))
        self.refuse(work, "tile 0002: 1 cells where the manifest has 2", "--interval", "3")

        work = self.copy()
        table = work / "tiles" / "0001" / "spei03" / "SPEIgrid__3.TSF"
        text = table.read_text()
        first_header = text.splitlines()[0]
        second = text.splitlines()[1 + YEARS]
        moved = second.replace("101.250", "101.500")
        table.write_text(text.replace(second, moved))
        self.refuse(work, "tile 0001: cell 2 is at    101.500    -12.5000   where the manifest "
                    "has cell 2 at 101.2500 -12.5000", "--interval", "3")
        self.assertIn("100.250", first_header)

        work = self.copy()
        table = work / "tiles" / "0003" / "spei03" / "SPEIgrid__3.TSF"
        table.write_text(table.read_text().replace("SPEI  3 mo.", "SPEI  6 mo."))
        self.refuse(work, "tile 0003: cell 1 holds SPEI at 6 months", "--interval", "3")

        work = self.copy()
        (work / "SPEIgrid__3.TSF").write_bytes(self.tables[0].read_bytes())
        (work / "tiles" / "0002" / "spei03" / "SPEIgrid__3.TSF").unlink()
        self.refuse(work, "SPEIgrid__3.TSF: 2 cells where the manifest has 5", "--interval", "3")

    def test_command_line_and_work_directory(self):
        for args, message in (((self.work,), "--interval K is needed"),
                              (("--interval", "3"), "WORKDIR is needed"),
                              ((self.work, "--interval", "0"), "--interval must be a whole number"),
                              ((self.work, self.work, "--interval", "3"), "unexpected argument")):
            status, _, err = ns.grid("export", *args)
            self.assertEqual(2, status, err)
            self.assertIn(message, err)
            self.assertIn("usage: tarnovex-grid export WORKDIR --interval K", err)
        status, _, err = ns.grid("export", self.top / "none", "--interval", "3")
        self.assertEqual(1, status)
        self.assertIn("none: no such work directory", err)
        status, out, _ = ns.grid("export", "--help")
        self.assertEqual(0, status)
        self.assertIn("--classic", out)


if __name__ == "__main__":
    unittest.main()
