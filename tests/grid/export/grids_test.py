"""export's grids as CDO and xarray take them: a Gaussian source stays
Gaussian (bounds, no grid mapping), a regular one gets its crs, the source's
names of dimensions and coordinates come back; several intervals at once; the
input units recorded; a full disk named."""
import math
import pathlib
import shutil
import subprocess
import sys
import unittest
import warnings

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import netcdf_support as ns  # noqa: E402

import netCDF4  # noqa: E402
import numpy as np  # noqa: E402
import xarray as xr  # noqa: E402

YEARS = 12


def gaussian_latitudes(n):
    x, _ = np.polynomial.legendre.leggauss(n)
    return np.degrees(np.arcsin(x))[::-1]  # north to south, as CMIP6 T63 and ERA5 have them


def even_bounds(centres):
    step = centres[1] - centres[0]
    return np.stack([centres - step / 2, centres + step / 2], axis=1)


def lat_bounds(lat):
    """Midpoints between latitudes, the poles at the ends."""
    mid = (lat[:-1] + lat[1:]) / 2
    edges = np.concatenate([[90.0 if lat[0] > 0 else -90.0], mid, [-90.0 if lat[0] > 0 else 90.0]])
    return np.stack([edges[:-1], edges[1:]], axis=1)


def write_source(path, var, lat, lon, dims, time_dim, with_bounds):
    """A CMIP6/ERA5-like file: (time, lat, lon) under the given names."""
    rng = np.random.default_rng(11 if var == "tas" else 12)
    nt = 12 * YEARS
    with netCDF4.Dataset(path, "w") as f:
        f.createDimension(time_dim, nt)
        f.createDimension(dims[0], len(lat))
        f.createDimension(dims[1], len(lon))
        f.createDimension("bnds", 2)
        t = f.createVariable(time_dim, "f8", (time_dim,))
        t.units = "days since 2000-01-01"
        t.calendar = "noleap"
        t[:] = [365 * (k // 12) + [0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334][k % 12] + 14
                for k in range(nt)]
        for name, values, units in ((dims[0], lat, "degrees_north"), (dims[1], lon, "degrees_east")):
            v = f.createVariable(name, "f8", (name,))
            v.units = units
            v[:] = values
            if with_bounds:
                v.bounds = name + "_bnds"
                b = f.createVariable(name + "_bnds", "f8", (name, "bnds"))
                b[:] = lat_bounds(values) if units == "degrees_north" else even_bounds(values)
        v = f.createVariable(var, "f4", (time_dim, dims[0], dims[1]))
        season = np.sin(2 * np.pi * (np.arange(nt) % 12) / 12)[:, None, None]
        shape = (nt, len(lat), len(lon))
        if var == "tas":
            v.units = "K"
            v[:] = 288 + 8 * season + rng.normal(0, 1.5, shape)
        else:
            v.units = "kg m-2 s-1"
            v[:] = np.maximum(0, 3 + 2 * season + rng.normal(0, 1.2, shape)) / 86400
    return path


def write_stations(path, var, time_dim):
    """A GHCN-like collection: dimension `id`, latitude(id), longitude(id), codes."""
    lat, lon = [35.1, 36.2, 37.3, 38.4], [-100.5, -99.5, -98.5, -97.5]
    rng = np.random.default_rng(21 if var == "tas" else 22)
    nt = 12 * YEARS
    with netCDF4.Dataset(path, "w") as f:
        f.featureType = "timeSeries"
        f.createDimension(time_dim, nt)
        f.createDimension("id", len(lat))
        t = f.createVariable(time_dim, "f8", (time_dim,))
        t.units = "days since 2000-01-01"
        t.calendar = "noleap"
        t[:] = [365 * (k // 12) + 30 * (k % 12) + 14 for k in range(nt)]
        for name, values, units in (("latitude", lat, "degrees_north"),
                                    ("longitude", lon, "degrees_east")):
            v = f.createVariable(name, "f4", ("id",))
            v.units = units
            v[:] = values
        code = f.createVariable("station_code", str, ("id",))
        code.cf_role = "timeseries_id"
        for i in range(len(lat)):
            code[i] = f"US{i:04d}"
        v = f.createVariable(var, "f4", (time_dim, "id"))
        v.coordinates = "latitude longitude"
        season = np.sin(2 * np.pi * (np.arange(nt) % 12) / 12)[:, None]
        shape = (nt, len(lat))
        v.units = "degC" if var == "tas" else "mm"
        v[:] = (12 + 10 * season + rng.normal(0, 1.5, shape) if var == "tas"
                else np.maximum(0, 60 + 30 * season + rng.normal(0, 25, shape)))
    return path


def cdo(*args):
    return subprocess.run(["cdo", *map(str, args)], capture_output=True, text=True)


class Grids(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = ns.fresh_dir("grids")
        cls.works = {}
        gauss = gaussian_latitudes(8)
        layouts = {
            # CMIP6 T63 in small: Gaussian latitudes, bounds, the usual names.
            "gaussian": (gauss, np.arange(16) * 22.5, ("lat", "lon"), "time", True),
            # ERA5 from the CDS: latitude/longitude, valid_time, no bounds.
            "regular": (np.array([50.0, 49.0, 48.0]), np.array([10.0, 11.0, 12.0, 13.0]),
                        ("latitude", "longitude"), "valid_time", False),
            # Neither evenly spaced nor Gaussian: still no projection.
            "uneven": (np.array([50.0, 49.0, 47.0, 44.0]), np.array([10.0, 11.0, 12.0]),
                       ("lat", "lon"), "time", True),
        }
        for name, (lat, lon, dims, time_dim, bounds) in layouts.items():
            folder = cls.top / name
            folder.mkdir()
            tas = write_source(folder / "tas.nc", "tas", lat, lon, dims, time_dim, bounds)
            pr = write_source(folder / "pr.nc", "pr", lat, lon, dims, time_dim, bounds)
            work = folder / "work"
            status, _, err = ns.grid("import", "--tas", tas, "--pr", pr, "-o", work)
            assert status == 0, err
            ns.run_tiles(work, 3)
            cls.works[name] = work
        folder = cls.top / "stations"
        folder.mkdir()
        work = folder / "work"
        status, _, err = ns.grid("import", "--tas", write_stations(folder / "tas.nc", "tas", "date"),
                                 "--pr", write_stations(folder / "pr.nc", "pr", "date"), "-o", work)
        assert status == 0, err
        ns.run_tiles(work, 3)
        cls.works["stations"] = work

    @classmethod
    def tearDownClass(cls):
        ns.remove(cls.top)

    def copy(self, name):
        dest = ns.fresh_dir("case")
        self.addCleanup(ns.remove, dest)
        shutil.copytree(self.works[name], dest / "work")
        return dest / "work"

    def export(self, work, *args):
        status, _, err = ns.grid("export", work, *args)
        self.assertEqual(0, status, err)
        return err

    def open_quietly(self, path):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            ds = xr.open_dataset(path)
            ds.load()
        self.assertEqual([], [str(w.message) for w in caught if "numpy.ndarray size" not in str(w.message)])
        self.addCleanup(ds.close)
        return ds

    def test_cdo_takes_each_grid_as_what_it_is(self):
        for name, gridtype in (("gaussian", "gaussian"), ("regular", "lonlat"), ("uneven", "lonlat")):
            with self.subTest(name):
                work = self.copy(name)
                self.export(work, "--interval", "3")
                out = work / "spei03.nc"
                des = cdo("griddes", out)
                self.assertEqual(0, des.returncode, des.stderr)
                self.assertIn(f"gridtype  = {gridtype}", des.stdout)
                self.assertNotIn("Warning", des.stderr)
                remapped = cdo("-s", "remapbil,r36x18", out, work / "r36x18.nc")
                self.assertEqual(0, remapped.returncode, remapped.stderr)
                self.assertNotIn("Warning", remapped.stderr)
                area = cdo("-s", "gridarea", out, work / "area.nc")
                self.assertEqual(0, area.returncode, area.stderr)
                ds = self.open_quietly(out)
                self.assertEqual(name == "regular", "crs" in ds.variables)
                self.assertEqual(name == "regular", "grid_mapping" in ds.spei.attrs)

    def test_the_sources_names_and_bounds_come_back(self):
        work = self.copy("regular")
        self.export(work, "--interval", "3")
        ds = self.open_quietly(work / "spei03.nc")
        self.assertEqual(("valid_time", "latitude", "longitude"), ds.spei.dims)
        self.assertEqual("valid_time_bnds", ds.valid_time.attrs["bounds"])
        self.assertEqual([50.0, 49.0, 48.0], list(ds.latitude.values))

        for fmt in ((), ("--classic",)):
            work = self.copy("stations")
            self.export(work, "--interval", "3", *fmt)
            ds = self.open_quietly(work / "spei03.nc")
            self.assertEqual(("date", "id"), ds.spei.dims, fmt)
            self.assertEqual({"latitude", "longitude"}, set(ds.spei.coords) - {"date"})
            self.assertEqual(["US0000", "US0001", "US0002", "US0003"], list(ds.station_code.values))
            self.assertEqual("timeSeries", ds.attrs["featureType"])
            np.testing.assert_array_equal(np.float32([35.1, 36.2, 37.3, 38.4]), ds.latitude.values)

        work = self.copy("gaussian")
        self.export(work, "--interval", "3")
        out = self.open_quietly(work / "spei03.nc")
        with netCDF4.Dataset(self.works["gaussian"].parent / "tas.nc") as src:
            for axis in ("lat", "lon"):
                self.assertEqual(axis + "_bnds", out[axis].attrs["bounds"])
                np.testing.assert_array_equal(src[axis + "_bnds"][:], out[axis + "_bnds"].values)
                np.testing.assert_array_equal(src[axis][:], out[axis].values)

    def test_how_the_values_were_made(self):
        work = self.copy("gaussian")
        (work / "run03.txt").write_text("reference = 2001:2010\n")
        info = work / "workdir.txt"
        info.write_text(info.read_text() + "tas_units_given = no\npr_units_given = yes\n")
        self.export(work, "--interval", "3")
        ds = self.open_quietly(work / "spei03.nc")
        spei = ds.spei.attrs
        self.assertIn("Thornthwaite", spei["pet_method"])
        self.assertEqual("log-logistic", spei["distribution"])
        self.assertIn("probability-weighted moments", spei["fitting_method"])
        self.assertEqual("2001:2010", spei["calibration_period"])
        self.assertEqual("2000:2011", spei["heat_index_period"])
        self.assertEqual("none", spei["fit_file"])
        self.assertEqual("no", ds.attrs["input_tas_units_given"])
        self.assertEqual("yes", ds.attrs["input_pr_units_given"])
        self.assertEqual("kg m-2 s-1", ds.attrs["input_pr_units"])

    def test_several_intervals(self):
        work = self.copy("regular")
        ns.run_tiles(work, 6)
        err = self.export(work, "--interval", "3,6")
        for k in (3, 6):
            ds = self.open_quietly(work / f"spei{k:02d}.nc")
            self.assertEqual(k, int(ds.spei.attrs["scale_months"]))
            self.assertTrue(np.isnan(ds.spei.values[:k - 1]).all())
            self.assertTrue(np.isfinite(ds.spei.values[k - 1:]).all())
            self.assertIn(f"spei{k:02d}.nc: SPEI at {k} months", err)
        self.assertIn("--interval 3,6", ds.attrs["history"])

        folder = work.parent / "out"
        self.export(work, "--interval", "6,3", "-o", folder)
        self.assertEqual(["spei03.nc", "spei06.nc"], sorted(p.name for p in folder.iterdir()))

        # Every file or none: interval 12 has no results.
        folder = work.parent / "none"
        status, _, err = ns.grid("export", work, "--interval", "3,12", "-o", folder)
        self.assertEqual(1, status, err)
        self.assertIn("no results at interval 12", err)
        self.assertEqual([], list(folder.iterdir()) if folder.exists() else [])

        status, _, err = ns.grid("export", work, "--interval", "3,6", "-o", work / "spei03.nc")
        self.assertEqual(1, status, err)
        self.assertIn("with several intervals -o names the folder", err)

    def test_full_disk_is_named(self):
        work = self.copy("gaussian")
        # Room for the header only, or for part of the values; the file system
        # is a tmpfs of our own in a user namespace.
        for size, fmt in (("8k", ()), ("64k", ()), ("16k", ("--classic",))):
            with self.subTest(size=size, format=fmt):
                disk = work.parent / ("disk" + size + "".join(fmt))
                disk.mkdir()
                script = ('d=$2; mount -t tmpfs -o size=$1 tmpfs "$d" && head -c 4096 /dev/zero > "$d/filler" '
                          '&& { g=$3; w=$4; shift 4; "$g" export "$w" --interval 3 -o "$d/spei03.nc" "$@"; '
                          's=$?; ls "$d"; exit $s; }')
                p = subprocess.run(["unshare", "-rm", "sh", "-c", script, "sh", size, str(disk),
                                    ns.GRID, str(work), *fmt], capture_output=True, text=True)
                if "tarnovex-grid" not in p.stderr:
                    self.skipTest("no tmpfs of our own here: " + p.stderr)
                self.assertEqual(1, p.returncode, p.stderr)
                self.assertIn(f"{disk / 'spei03.nc'}: No space left on device", p.stderr)
                self.assertEqual(1, len(p.stderr.strip().splitlines()), p.stderr)
                self.assertEqual("filler", p.stdout.strip())

if __name__ == "__main__":
    unittest.main()
