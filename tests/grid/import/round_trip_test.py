"""The real nClimDiv data through import, one tarnovex run per tile and
export, read back with xarray and CDO."""
import pathlib
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import netcdf_support as ns  # noqa: E402

import numpy as np  # noqa: E402
import xarray as xr  # noqa: E402


def cdo(*args):
    return subprocess.run(["cdo", "-s", *map(str, args)], check=True, capture_output=True,
                          text=True).stdout


class Stations(unittest.TestCase):
    """332 divisions as a CF station collection, in tiles of 100."""

    @classmethod
    def setUpClass(cls):
        cls.top = ns.fresh_dir("stations")
        cls.work = cls.top / "work"
        cls.status, _, cls.err = ns.grid(
            "import", "--tas", ns.NCDATA / "nclimdiv_stations.tas.nc",
            "--pr", ns.NCDATA / "nclimdiv_stations.pr.nc", "-o", cls.work, "--cells-per-tile", 100)
        cls.tables = ns.run_tiles(cls.work, 3)
        # The demo's single run over the bundled casewise grids.
        demo = cls.top / "demo"
        demo.mkdir()
        for v in ("tmp", "pre"):
            shutil.copy(ns.SOURCE / "data" / f"nclimdiv.{v}.txt", demo)
        cls.demo_table = ns.run_tarnovex(demo, 3, "nclimdiv.tmp.txt", "nclimdiv.pre.txt")

    @classmethod
    def tearDownClass(cls):
        ns.remove(cls.top)

    def test_import_summary_and_layout(self):
        self.assertEqual(0, self.status, self.err)
        self.assertIn("332 cells written in 4 tiles", self.err)
        self.assertIn("1895-2022", self.err)
        info = (self.work / "workdir.txt").read_text()
        self.assertIn("kind = stations", info)
        self.assertIn("calendar = standard", info)
        manifest = (self.work / "manifest.tsv").read_text().splitlines()
        self.assertEqual("tile\tcell\tlon\tlat\tstation", manifest[0])
        self.assertEqual("1\t1\t-87.3000\t34.6700\t0", manifest[1])
        self.assertEqual(333, len(manifest))
        self.assertEqual("4", manifest[-1].split("\t")[0])

    def test_tiles_hold_the_casewise_grids_values(self):
        for v in ("tmp", "pre"):
            want = ns.read_grid(ns.SOURCE / "data" / f"nclimdiv.{v}.txt")
            got = []
            for tile in sorted((self.work / "tiles").iterdir()):
                got += ns.read_grid(tile / f"{v}.txt")
            self.assertEqual(len(want), len(got))
            for (wc, wv), (gc, gv) in zip(want, got):
                self.assertEqual(wc, gc)
                self.assertEqual(wv, gv)
        first = (self.work / "tiles" / "0001" / "tmp.txt").read_text().splitlines()[:2]
        self.assertEqual(["-87.3000 34.6700",
                          " 1895   3.2   0.4  10.2  16.2  19.3  24.3  25.0  25.6  24.0  12.4  10.1   5.6"],
                         first)

    def test_tile_results_joined_are_the_single_runs(self):
        joined = b"".join(t.read_bytes() for t in self.tables)
        self.assertEqual(self.demo_table.read_bytes(), joined)

    def check_export(self, path, classic):
        table = ns.read_table(self.demo_table)
        ds = xr.open_dataset(path)
        spei = ds["spei"]
        self.assertEqual(("time", "station"), spei.dims)
        self.assertEqual((1536, 332), spei.shape)
        self.assertEqual("1", spei.attrs["units"])
        self.assertEqual(3, int(spei.attrs["scale_months"]))
        self.assertEqual(str(ds.time.values[0])[:10], "1895-01-16")
        self.assertEqual(str(ds.time.values[-1])[:10], "2022-12-16")
        src = xr.open_dataset(ns.NCDATA / "nclimdiv_stations.tas.nc")
        np.testing.assert_array_equal(src.lat.values, ds.lat.values)
        np.testing.assert_array_equal(src.lon.values, ds.lon.values)
        self.assertEqual(list(src.station_id.values), list(ds.station_id.values))
        values = spei.values
        for s, (header, first_year, series) in enumerate(table):
            self.assertEqual(1895, first_year)
            want = np.array(series, dtype=np.float32)
            fill = want == np.float32(-9.99999)
            got = values[:, s]
            self.assertTrue(np.all(np.isnan(got[fill])), header)
            np.testing.assert_array_equal(want[~fill], got[~fill], header)
        self.assertTrue(np.isnan(values[:2, :]).all())
        kind = subprocess.run(["ncdump", "-k", str(path)], capture_output=True, text=True).stdout
        self.assertEqual("classic" if classic else "netCDF-4", kind.strip())

    def test_export_read_back_with_xarray(self):
        status, _, err = ns.grid("export", self.work, "--interval", 3)
        self.assertEqual(0, status, err)
        self.check_export(self.work / "spei03.nc", classic=False)
        out = self.top / "classic.nc"
        status, _, err = ns.grid("export", self.work, "--interval", "3", "-o", out, "--classic")
        self.assertEqual(0, status, err)
        self.check_export(out, classic=True)

    def test_export_read_back_with_cdo(self):
        out = self.top / "cdo.nc"
        status, _, err = ns.grid("export", self.work, "--interval", 3, "-o", out)
        self.assertEqual(0, status, err)
        info = cdo("sinfon", out)
        self.assertIn("points=332", info)
        self.assertIn("1536 steps", info)
        self.assertIn("Calendar = standard", info)
        table = ns.read_table(self.demo_table)
        # Station 5 (lon -85.73, lat 32.99) in 1900, month by month.
        rows = cdo("outputtab,date,lon,lat,value", "-selyear,1900", f"-selgridcell,5", out)
        lines = [l.split() for l in rows.splitlines() if l and not l.startswith("#")]
        self.assertEqual(12, len(lines))
        series = table[4][2][(1900 - 1895) * 12:(1901 - 1895) * 12]
        for m, (date, lon, lat, value) in enumerate(lines):
            self.assertEqual(f"1900-{m + 1:02d}-1{5 if m == 1 else 6}", date)
            self.assertAlmostEqual(-85.73, float(lon), places=4)
            self.assertAlmostEqual(32.99, float(lat), places=4)
            self.assertAlmostEqual(series[m], float(value), delta=5e-6)
        # The first two months have no index: CDO reports them missing.
        first = cdo("outputtab,date,value", "-seltimestep,1/3", "-selgridcell,1", out)
        values = [l.split()[1] for l in first.splitlines() if l and not l.startswith("#")]
        self.assertEqual("1e+30", values[0])
        self.assertEqual("1e+30", values[1])
        self.assertAlmostEqual(table[0][2][2], float(values[2]), delta=5e-6)


class Conus(unittest.TestCase):
    """The 1-degree CONUS grid: latitude descending, longitude 0 ... 360, K and
    kg m-2 s-1."""

    @classmethod
    def setUpClass(cls):
        cls.top = ns.fresh_dir("conus")
        cls.work = cls.top / "work"
        cls.status, _, cls.err = ns.grid(
            "import", "--tas", ns.NCDATA / "conus1deg.tas.nc", "--pr", ns.NCDATA / "conus1deg.pr.nc",
            "-o", cls.work, "--cells-per-tile", 20000)
        ns.run_tiles(cls.work, 6)
        cls.export_status, _, cls.export_err = ns.grid("export", cls.work, "--interval", 6)

    @classmethod
    def tearDownClass(cls):
        ns.remove(cls.top)

    def test_import_counts(self):
        self.assertEqual(0, self.status, self.err)
        self.assertIn("733 cells written in 1 tile", self.err)
        self.assertIn("cells left out: 742 (all missing 742, some missing 0, only one variable "
                      "present 0)", self.err)

    def test_cdo_sees_the_source_grid(self):
        self.assertEqual(0, self.export_status, self.export_err)
        out = self.work / "spei06.nc"
        info = cdo("sinfon", out)
        self.assertIn("lonlat", info)
        self.assertIn("points=1475 (59x25)", info)
        self.assertIn("lon : 235.5 to 293.5 by 1 degrees_east", info)
        self.assertIn("lat : 48.5 to 24.5 by -1 degrees_north", info)
        self.assertIn("1536 steps", info)
        self.assertIn("Calendar = standard", info)
        src = xr.open_dataset(ns.NCDATA / "conus1deg.tas.nc")
        ds = xr.open_dataset(out)
        self.assertEqual(("time", "lat", "lon"), ds.spei.dims)
        np.testing.assert_array_equal(src.lat.values, ds.lat.values)
        np.testing.assert_array_equal(src.lon.values, ds.lon.values)
        self.assertEqual("degrees_north", ds.lat.attrs["units"])
        self.assertEqual("degrees_east", ds.lon.attrs["units"])
        self.assertEqual("latitude_longitude", ds.crs.attrs["grid_mapping_name"])
        # Where the source has no data the result is fill.
        land = ~np.isnan(src.tas.values[0])
        self.assertEqual(733, int(land.sum()))
        self.assertTrue(np.isnan(ds.spei.values[:, ~land]).all())
        self.assertTrue(np.isfinite(ds.spei.values[5:, land]).all())

    def test_cells_equal_a_run_on_cdo_converted_values(self):
        self.assertEqual(0, self.export_status, self.export_err)
        tas_c = self.top / "tas_c.nc"
        pr_mm = self.top / "pr_mm.nc"
        cdo("-expr,tas=tas-273.15", ns.NCDATA / "conus1deg.tas.nc", tas_c)
        cdo("-muldpm", "-mulc,86400", ns.NCDATA / "conus1deg.pr.nc", pr_mm)
        ds = xr.open_dataset(self.work / "spei06.nc")
        rows = (self.work / "manifest.tsv").read_text().splitlines()[1:]
        cells = [tuple(float(x) for x in rows[k].split("\t")[2:4]) for k in (0, 200, 450, 732)]
        case = self.top / "case"
        case.mkdir()
        for name, path, var in (("tmp", tas_c, "tas"), ("pre", pr_mm, "pr")):
            text = []
            for lon, lat in cells:
                rows = cdo("outputtab,date,value", f"-sellonlatbox,{lon - 0.1},{lon + 0.1},{lat - 0.1},{lat + 0.1}", path)
                values = [float(l.split()[1]) for l in rows.splitlines() if l and not l.startswith("#")]
                self.assertEqual(1536, len(values))
                text.append(f"{lon:.2f} {lat:.2f}")
                for y in range(128):
                    text.append(f" {1895 + y:4d}" + "".join(
                        f"{v:6.1f}" for v in values[12 * y:12 * y + 12]))
            (case / f"{name}.txt").write_text("\n".join(text) + "\n")
        table = ns.read_table(ns.run_tarnovex(case, 6, "tmp.txt", "pre.txt"))
        self.assertEqual(len(cells), len(table))
        for (lon, lat), (header, _, series) in zip(cells, table):
            got = ds.spei.sel(lon=lon, lat=lat).values
            want = np.array(series, dtype=np.float32)
            fill = want == np.float32(-9.99999)
            self.assertEqual(5, int(fill.sum()), header)
            self.assertTrue(np.isnan(got[fill]).all())
            np.testing.assert_array_equal(want[~fill], got[~fill], header)


if __name__ == "__main__":
    unittest.main()
