"""import on damaged, hostile and unusual NetCDF files written here with
netCDF4-python: each is refused at once with a message naming the file and
the cause (or, for the layouts real data sets come in, read right)."""
import os
import pathlib
import subprocess
import sys
import unittest

import cftime
import netCDF4
import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import netcdf_support as ns  # noqa: E402


def write_grid(path, var, units, values=None, *, fmt="NETCDF4", years=5, first_year=2000,
               lat=(10.5, 11.5), lon=(20.25, 21.25), time_units="days since 1900-01-01",
               calendar="standard", times=None, unlimited=False, standard_name=None,
               var_attrs=None, lat_units="degrees_north", lon_name="lon", lat_name="lat",
               extra_dims=()):
    """A grid file var(time, lat, lon); values(month, lat_index, lon_index)."""
    months = years * 12
    with netCDF4.Dataset(path, "w", format=fmt) as d:
        d.createDimension("time", None if unlimited else months)
        for name, n in extra_dims:
            d.createDimension(name, n)
        d.createDimension(lat_name, len(lat))
        d.createDimension(lon_name, len(lon))
        t = d.createVariable("time", "f8", ("time",))
        t.units = time_units
        t.calendar = calendar
        if times is None:
            dates = [cftime.datetime(first_year + k // 12, k % 12 + 1, 15) for k in range(months)]
            times = cftime.date2num(dates, time_units, calendar=calendar)
        t[:] = times
        la = d.createVariable(lat_name, "f8", (lat_name,))
        la.units = lat_units
        la[:] = lat
        lo = d.createVariable(lon_name, "f8", (lon_name,))
        lo.units = "degrees_east"
        lo[:] = lon
        dims = ("time", *[n for n, _ in extra_dims], lat_name, lon_name)
        v = d.createVariable(var, "f4", dims, fill_value=np.float32(1e20))
        if units is not None:
            v.units = units
        if standard_name:
            v.standard_name = standard_name
        for k, a in (var_attrs or {}).items():
            v.setncattr(k, a)
        if values is None:
            values = (lambda m, i, j: 10 + 5 * np.sin(m / 12 * 2 * np.pi) + i + j) if units != "mm" \
                else (lambda m, i, j: 40 + 30 * ((m * 7 + i * 3 + j) % 5))
        grid = np.array([[[values(m, i, j) for j in range(len(lon))] for i in range(len(lat))]
                         for m in range(len(times))], dtype="f4")
        for _ in extra_dims:
            grid = grid[:, None]
        v[:] = np.broadcast_to(grid, [len(times)] + [n for _, n in extra_dims] + [len(lat), len(lon)])
    return path


def write_stations(path, var, units, values, *, ids, lat, lon, years=5, id_length=None):
    """A station collection; with id_length, station_id is char(station, id_length),
    chunked and never written."""
    months = years * 12
    with netCDF4.Dataset(path, "w") as d:
        d.featureType = "timeSeries"
        d.createDimension("station", len(ids))
        d.createDimension("time", months)
        t = d.createVariable("time", "f8", ("time",))
        t.units = "days since 1900-01-01"
        t[:] = cftime.date2num([cftime.datetime(2000 + k // 12, k % 12 + 1, 15)
                                 for k in range(months)], t.units)
        la = d.createVariable("lat", "f8", ("station",))
        la.standard_name, la.units = "latitude", "degrees_north"
        la[:] = lat
        lo = d.createVariable("lon", "f8", ("station",))
        lo.standard_name, lo.units = "longitude", "degrees_east"
        lo[:] = lon
        if id_length:
            d.createDimension("id_length", id_length)
            sid = d.createVariable("station_id", "S1", ("station", "id_length"),
                                   chunksizes=(1, 1 << 20))
        else:
            sid = d.createVariable("station_id", str, ("station",))
            for k, i in enumerate(ids):
                sid[k] = i
        sid.cf_role = "timeseries_id"
        v = d.createVariable(var, "f4", ("station", "time"), fill_value=np.float32(1e20))
        v.units = units
        v.coordinates = "lat lon"
        v[:] = np.array([[values(s, m) for m in range(months)] for s in range(len(ids))], "f4")
    return path


class Case:
    def __init__(self, test, name):
        self.test = test
        self.dir = ns.fresh_dir("faults-" + name)
        test.addCleanup(ns.remove, self.dir)

    def path(self, name):
        return self.dir / name

    def tas(self, **kw):
        return write_grid(self.path(kw.pop("name", "tas.nc")), "tas", kw.pop("units", "degC"), **kw)

    def pr(self, **kw):
        return write_grid(self.path(kw.pop("name", "pr.nc")), "pr", kw.pop("units", "mm"), **kw)

    def run(self, *args, work="work", timeout=60):
        p = subprocess.run([ns.GRID, "import", *map(str, args), "-o", str(self.dir / work)],
                           capture_output=True, text=True, timeout=timeout)
        return p.returncode, p.stderr

    def refused(self, *args, expect=(), timeout=60):
        status, err = self.run(*args, work="refused", timeout=timeout)
        self.test.assertEqual(1, status, err)
        for text in expect:
            self.test.assertIn(text, err)
        self.test.assertEqual(1, len(err.strip().splitlines()), err)
        self.test.assertFalse((self.dir / "refused").exists())
        return err


class DamagedFiles(unittest.TestCase):
    def test_classic_file_cut_short_names_the_sizes(self):
        for fmt in ("NETCDF3_CLASSIC", "NETCDF3_64BIT_OFFSET"):
            for unlimited in (False, True):
                with self.subTest(fmt=fmt, unlimited=unlimited):
                    c = Case(self, "cut")
                    tas = c.tas(fmt=fmt, unlimited=unlimited, years=20)
                    pr = c.pr(fmt=fmt, unlimited=unlimited, years=20)
                    whole = os.path.getsize(pr)
                    os.truncate(pr, whole * 99 // 100)
                    err = c.refused("--tas", tas, "--pr", pr,
                                    expect=[str(pr), "cut short", str(whole * 99 // 100) + " bytes"])
                    self.assertNotIn("comes before", err)

    def test_huge_declared_sizes_refused_at_once(self):
        c = Case(self, "huge")
        tas = c.tas()
        # A classic header declaring 1e9 records of a 2 KB file.
        small = c.pr(fmt="NETCDF3_CLASSIC", unlimited=True, name="records.nc")
        data = bytearray(pathlib.Path(small).read_bytes())
        data[4:8] = (10 ** 9).to_bytes(4, "big")
        pathlib.Path(small).write_bytes(bytes(data))
        c.refused("--tas", tas, "--pr", small, expect=[str(small), "cut short"], timeout=10)
        # A NetCDF-4 latitude axis of 2e8 values never written.
        big = c.path("lat.nc")
        with netCDF4.Dataset(big, "w") as d:
            d.createDimension("time", 60)
            d.createDimension("lat", 200_000_000)
            d.createDimension("lon", 2)
            t = d.createVariable("time", "f8", ("time",))
            t.units = "days since 2000-01-01"
            t[:] = np.arange(60) * 30.5 + 15
            la = d.createVariable("lat", "f8", ("lat",), chunksizes=(1 << 20,))
            la.units = "degrees_north"
            lo = d.createVariable("lon", "f8", ("lon",))
            lo.units = "degrees_east"
            lo[:] = [20.25, 21.25]
            v = d.createVariable("pr", "f4", ("time", "lat", "lon"), chunksizes=(1, 1024, 2))
            v.units = "mm"
        c.refused("--tas", tas, "--pr", big, expect=[str(big), "96000000000 bytes"], timeout=10)


    def test_station_ids_read_only_from_the_temperature_file_and_checked_first(self):
        c = Case(self, "ids")
        place = dict(lat=[40.0, 41.0], lon=[-100.0, -101.0])
        tas = write_stations(c.path("tas.nc"), "tas", "degC", lambda s, m: 10.0 + s,
                             ids=["USW00001", "USW00002"], **place)
        # Ids of 2^40 characters each, declared and never written.
        pr = write_stations(c.path("pr.nc"), "pr", "mm", lambda s, m: 50.0, ids=["A", "B"],
                            id_length=1 << 40, **place)
        status, err = c.run("--tas", tas, "--pr", pr)
        self.assertEqual(0, status, err)
        self.assertIn("USW00001\tUSW00002", (c.dir / "work" / "geometry.txt").read_text())
        huge = write_stations(c.path("huge_tas.nc"), "tas", "degC", lambda s, m: 10.0,
                              ids=["A", "B"], id_length=1 << 40, **place)
        plain_pr = write_stations(c.path("plain_pr.nc"), "pr", "mm", lambda s, m: 50.0,
                                  ids=["A", "B"], **place)
        c.refused("--tas", huge, "--pr", plain_pr, expect=[str(huge), "station_id", "bytes"],
                  timeout=20)


class Values(unittest.TestCase):
    def test_years_and_numbers_that_do_not_fit(self):
        inf = float("inf")
        cases = [
            ("year 12000", dict(time_units="days since 12000-01-01", first_year=12000), {},
             ["year 12000", "1 to 9999"]),
            ("year before 1", dict(time_units="days since -0100-01-01", first_year=1,
                                   times=[k * 30.4 + 15 for k in range(60)]), {},
             ["year -100", "1 to 9999"]),
            ("time past any year", dict(times=[1e19 + k for k in range(60)]), {},
             ["1e+19", "outside the years 1 to 9999"]),
            ("inf temperature", dict(values=lambda m, i, j: inf if m == 3 else 10.0), {},
             ["inf degC"]),
            ("1e30 temperature", dict(values=lambda m, i, j: 1e30 if m == 3 else 10.0), {},
             ["degC is outside"]),
        ]
        for what, tas_kw, pr_kw, expect in cases:
            with self.subTest(what):
                c = Case(self, "values")
                times = tas_kw.get("times")
                pr_kw = dict(pr_kw)
                for k in ("time_units", "first_year", "times"):
                    if k in tas_kw:
                        pr_kw[k] = tas_kw[k]
                tas = c.tas(**tas_kw)
                pr = c.pr(**pr_kw)
                c.refused("--tas", tas, "--pr", pr, expect=[*expect] +
                          ([str(tas)] if times is None or what != "year before 1" else []))

    def test_the_first_cell_refused_is_named_whatever_the_cells_after_it(self):
        # Enough cells that their checks run in parts on several threads.
        lat = [10.5 + 0.5 * k for k in range(30)]
        lon = [20.25 + 0.5 * k for k in range(40)]

        def values(bad, base):
            def at(m, i, j):
                return bad.get((i, j), lambda m: base)(m)
            return at

        huge = lambda m: 1e30 if m == 3 else 10.0  # noqa: E731
        hot = lambda m: 80.0  # noqa: E731
        cases = [
            ("too large for f6.1, then implausible", {(1, 3): huge, (25, 30): hot}, {},
             ["lat_index 1, lon_index 3", "degC is outside -99.9 ... 999.9"]),
            ("implausible, then too large for f6.1", {(1, 3): hot, (25, 30): huge}, {},
             ["lat_index 1, lon_index 3", "40 of 60 months are outside -90 ... 60 degC"]),
            ("precipitation too large, then implausible", {(20, 5): hot}, {(2, 0): huge},
             ["lat_index 2, lon_index 0", "mm does not fit the tile grids' f6.1 field"]),
        ]
        for what, bad_t, bad_p, expect in cases:
            with self.subTest(what):
                c = Case(self, "first-refused")
                if what.startswith("implausible"):
                    bad_t[(1, 3)] = lambda m: 80.0 if m < 40 else 10.0
                tas = c.tas(lat=lat, lon=lon, values=values(bad_t, 12.0))
                pr = c.pr(lat=lat, lon=lon, values=values(bad_p, 50.0))
                c.refused("--tas", tas, "--pr", pr, expect=expect)

    def test_coordinates_outside_the_globe_named_in_their_file(self):
        nan = float("nan")
        for what, lat, lon, expect in [
                ("latitude 95", (10.5, 95.0), (20.25, 21.25), "latitude 'lat' index 1 is 95,"),
                ("latitude inf", (10.5, float("inf")), (20.25, 21.25), "latitude 'lat' index 1 is inf"),
                ("latitude 1e30", (1e30, 10.5), (20.25, 21.25), "latitude 'lat' index 0 is 1e+30"),
                ("latitude nan", (10.5, nan), (20.25, 21.25), "latitude 'lat' index 1 is nan"),
                ("longitude 1e30", (10.5, 11.5), (20.25, 1e30), "longitude 'lon' index 1 is 1e+30"),
        ]:
            with self.subTest(what):
                c = Case(self, "coords")
                # The bad value in the temperature file, named there (not "not in pr.nc").
                tas = c.tas(lat=lat, lon=lon)
                c.refused("--tas", tas, "--pr", c.pr(), expect=[str(tas) + ": " + expect])

    def test_grid_cells_at_one_place_are_named_as_grid_cells(self):
        c = Case(self, "place")
        tas = c.tas(lon=(20.25, 20.250001))
        pr = c.pr(lon=(20.25, 20.250001))
        err = c.refused("--tas", tas, "--pr", pr, expect=["grid cells of lon_index 0 and 1",
                                                          "20.2500"])
        self.assertNotIn("station", err)

    def test_a_numeric_units_attribute_is_named_as_such(self):
        c = Case(self, "units")
        tas = c.tas(units=None, var_attrs={"units": np.float32(1.0)})
        c.refused("--tas", tas, "--pr", c.pr(), expect=["units attribute is a number",
                                                        "--tas-units"])


class Remedies(unittest.TestCase):
    def test_refusals_carry_the_cdo_command(self):
        cases = [
            ("months since", dict(time_units="months since 2000-01-01",
                                  times=[k + 0.5 for k in range(60)]),
             "cdo -setreftime,1900-01-01,00:00:00,days"),
            ("CDO absolute axis", dict(time_units="day as %Y%m%d.%f", calendar="noleap",
                                       times=[20000115.0 + 100 * k for k in range(60)]),
             "cdo -setcalendar,noleap -setreftime,1900-01-01,00:00:00,days"),
            ("expver", dict(extra_dims=(("expver", 2),)), "cdo vertmean"),
        ]
        for what, kw, remedy in cases:
            with self.subTest(what):
                c = Case(self, "remedy")
                tas = c.tas(**kw)
                c.refused("--tas", tas, "--pr", c.pr(), expect=[str(tas), remedy])

    def test_rotated_pole_gets_the_regridding_command(self):
        c = Case(self, "rotated")
        tas = c.tas(lat_name="rlat", lon_name="rlon", lat_units="degrees")
        with netCDF4.Dataset(tas, "a") as d:
            d["rlat"].standard_name = "grid_latitude"
            d["rlon"].standard_name = "grid_longitude"
        c.refused("--tas", tas, "--pr", c.pr(), expect=["grid_latitude", "cdo remapbil,r720x360"])

    def test_fewer_years_than_a_fit_needs(self):
        c = Case(self, "short")
        c.refused("--tas", c.tas(years=3), "--pr", c.pr(years=3),
                  expect=["3 whole years", "at least 4"])
        c.refused("--tas", c.tas(years=6, name="t6.nc"), "--pr", c.pr(years=6, name="p6.nc"),
                  "--years", "2001:2002", expect=["2 whole years", "at least 4"])


class Layouts(unittest.TestCase):
    def test_tasmax_and_tasmin_give_the_mean_cdo_makes(self):
        c = Case(self, "minmax")
        tmax = write_grid(c.path("tmax.nc"), "tmax", "degC",
                          lambda m, i, j: 20 + 8 * np.sin(m / 12 * 2 * np.pi) + i - j,
                          standard_name="air_temperature")
        tmin = write_grid(c.path("tmin.nc"), "tmin", "degC",
                          lambda m, i, j: 5 + 6 * np.sin(m / 12 * 2 * np.pi) - i,
                          standard_name="air_temperature")
        ppt = write_grid(c.path("ppt.nc"), "ppt", "mm")
        mean = c.path("mean.nc")
        subprocess.run(["cdo", "-s", "-chname,tmax,tas", "-divc,2", "-add", tmax, tmin, mean],
                       check=True)
        status, err = c.run("--tasmax", tmax, "--tasmin", tmin, "--pr", ppt)
        self.assertEqual(0, status, err)
        status, err = c.run("--tas", mean, "--pr", ppt, work="by_cdo")
        self.assertEqual(0, status, err)
        for tile in sorted((c.dir / "by_cdo" / "tiles").iterdir()):
            self.assertEqual((tile / "tmp.txt").read_text(),
                             (c.dir / "work" / "tiles" / tile.name / "tmp.txt").read_text())
        c.refused("--tas", tmax, "--tas-var", "tmax", "--pr", ppt,
                  expect=["--tasmax", "--tas-is-mean"])

    def test_several_files_per_variable_as_one_merged_file(self):
        c = Case(self, "pieces")
        whole_tas = c.tas(years=8)
        whole_pr = c.pr(years=8)
        for v, whole in (("tas", whole_tas), ("pr", whole_pr)):
            subprocess.run(["cdo", "-s", "splityear", whole, c.path(v + "_")], check=True)
        status, err = c.run("--tas", whole_tas, "--pr", whole_pr, work="whole")
        self.assertEqual(0, status, err)
        # The pieces in any order: a quoted pattern for one, names for the other.
        pieces = sorted(c.dir.glob("pr_*.nc"), reverse=True)
        args = [a for p in pieces for a in ("--pr", p)]
        status, err = c.run("--tas", c.path("tas_*.nc"), *args)
        self.assertEqual(0, status, err)
        for name in ("tmp", "pre"):
            for tile in sorted((c.dir / "whole" / "tiles").iterdir()):
                self.assertEqual((tile / f"{name}.txt").read_text(),
                                 (c.dir / "work" / "tiles" / tile.name / f"{name}.txt").read_text())
        gap = [a for p in pieces if "2003" not in p.name for a in ("--pr", p)]
        c.refused("--tas", c.path("tas_*.nc"), *gap, expect=["2003-01 to 2003-12 are missing"])
        overlap = args + ["--pr", whole_pr]
        c.refused("--tas", c.path("tas_*.nc"), *overlap, expect=["overlap"])

    def test_default_tiles_keep_every_core_busy(self):
        c = Case(self, "cores")
        tas = c.tas(lat=(10.5, 11.5, 12.5), lon=(20.25, 21.25, 22.25, 23.25))
        pr = c.pr(lat=(10.5, 11.5, 12.5), lon=(20.25, 21.25, 22.25, 23.25))
        p = subprocess.run(["taskset", "-c", "0-2", ns.GRID, "import", "--tas", tas, "--pr", pr,
                            "-o", c.dir / "work"], capture_output=True, text=True)
        self.assertEqual(0, p.returncode, p.stderr)
        self.assertIn("12 cells written in 3 tiles of at most 4 cells", p.stderr)
        self.assertEqual(3, len(list((c.dir / "work" / "tiles").iterdir())))

    def test_stations_left_out_are_named_and_two_at_one_place_get_tiles_of_their_own(self):
        c = Case(self, "stations")
        ids = ["GHCN-A", "GHCN-B", "GHCN-C", "GHCN-D"]
        place = dict(lat=[40.0, 40.0, 41.0, 42.0], lon=[-100.0, -100.0, -101.0, -102.0])
        tas = write_stations(c.path("tas.nc"), "tas", "degC",
                             lambda s, m: 1e20 if (s == 2 and m == 7) else 10.0 + s, ids=ids, **place)
        pr = write_stations(c.path("pr.nc"), "pr", "mm",
                            lambda s, m: 1e20 if s == 3 else 50.0, ids=ids, **place)
        status, err = c.run("--tas", tas, "--pr", pr, "--cells-per-tile", 100)
        self.assertEqual(0, status, err)
        self.assertIn("2 cells written in 2 tiles", err)
        self.assertIn("GHCN-C 2 -101.0000 41.0000 1 of 60 months missing in temperature", err)
        lines = (c.dir / "work" / "left_out.tsv").read_text().splitlines()
        self.assertEqual(["id\tstation\tlon\tlat\twhy",
                          "GHCN-C\t2\t-101.0000\t41.0000\t1 of 60 months missing in temperature, "
                          "0 in precipitation",
                          "GHCN-D\t3\t-102.0000\t42.0000\tno precipitation"], lines)
        tiles = [line.split("\t")[0] for line in
                 (c.dir / "work" / "manifest.tsv").read_text().splitlines()[1:]]
        self.assertEqual(["1", "2"], tiles)


if __name__ == "__main__":
    unittest.main()
