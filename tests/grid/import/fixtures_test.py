"""import on small CDL fixtures turned into NetCDF with ncgen: the layouts,
calendars, units and packings it takes, and one case for each rejection."""
import pathlib
import subprocess
import sys
import unittest

import cftime

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import netcdf_support as ns  # noqa: E402

TAS = dict(name="tas", standard_name="air_temperature", units="K")
PR = dict(name="pr", standard_name="precipitation_flux", units="kg m-2 s-1")


def month_stamps(calendar, units, first_year, months, day=15):
    dates = [cftime.datetime(first_year + k // 12, k % 12 + 1, day, calendar=calendar)
             for k in range(months)]
    return list(cftime.date2num(dates, units, calendar=calendar))


def cdl(var, values, *, dims="time, lat, lon", vtype="float", attrs=None, calendar="standard",
        time_units="days since 2000-01-01 00:00:00", times=None, first_year=2000, months=48,
        lat=(10.5, 11.5), lon=(20.25, 21.25), extra_dims="", extra_vars="", extra_data="",
        lat_attrs='lat:units = "degrees_north" ;', lon_attrs='lon:units = "degrees_east" ;',
        fmt="netcdf"):
    """A CDL grid file: one variable over time, lat and lon (in `dims`' order)."""
    if times is None:
        times = month_stamps(calendar, time_units, first_year, months)
    a = {"standard_name": var.get("standard_name"), "units": var.get("units"),
         "_FillValue": "1e20f" if vtype == "float" else None}
    a.update(attrs or {})
    lines = []
    for k, v in a.items():
        if v is None:
            continue
        text = v if (k in ("_FillValue", "missing_value", "scale_factor", "add_offset",
                           "valid_range", "valid_min", "valid_max")) else f'"{v}"'
        lines.append(f"    {var['name']}:{k} = {text} ;")
    cal = f'    time:calendar = "{calendar}" ;' if calendar else ""
    return f"""{fmt} fixture {{
dimensions:
    time = {len(times)} ; lat = {len(lat)} ; lon = {len(lon)} ; {extra_dims}
variables:
    double time(time) ;
    time:units = "{time_units}" ;
{cal}
    double lat(lat) ; {lat_attrs}
    double lon(lon) ; {lon_attrs}
    {vtype} {var['name']}({dims}) ;
{chr(10).join(lines)}
{extra_vars}
data:
    time = {", ".join(repr(float(t)) for t in times)} ;
    lat = {", ".join(map(str, lat))} ;
    lon = {", ".join(map(str, lon))} ;
    {var['name']} = {", ".join(map(str, values))} ;
{extra_data}
}}
"""


def series(n_time, n_cells, f):
    """Values in (time, cell) order from f(month, cell)."""
    return [f(t, c) for t in range(n_time) for c in range(n_cells)]


def tas_values(months=48, cells=4):
    # A rise of 0.1 K a month that starts again every 30 years, as air can be.
    return series(months, cells, lambda t, c: round(273.15 + 10 + 0.1 * (t % 360) + c, 2))


def pr_values(months=48, cells=4):
    # 2 mm a day in every cell: 62 mm in January, 56 in a 28-day February.
    return series(months, cells, lambda t, c: 2.0 / 86400)


class Fixture:
    def __init__(self, test):
        self.dir = ns.fresh_dir("fixture")
        test.addCleanup(ns.remove, self.dir)
        self.n = 0

    def nc(self, text, kind="nc4"):
        self.n += 1
        path = self.dir / f"f{self.n}.nc"
        cdl_path = pathlib.Path(str(path) + ".cdl")
        cdl_path.write_text(text)
        subprocess.run(["ncgen", "-k", kind, "-o", str(path), str(cdl_path)], check=True)
        return path

    def run(self, tas_cdl, pr_cdl, *options, kind="nc4"):
        tas = self.nc(tas_cdl, kind)
        pr = self.nc(pr_cdl, kind)
        self.work = self.dir / f"work{self.n}"
        # The layouts here are checked in tiles of up to 20000 cells unless a test says otherwise.
        if "--cells-per-tile" not in options:
            options = (*options, "--cells-per-tile", "20000")
        return ns.grid("import", "--tas", tas, "--pr", pr, "-o", self.work, *options)

    def tile(self, name, tile="0001"):
        return ns.read_grid(self.work / "tiles" / tile / f"{name}.txt")


class Accepted(unittest.TestCase):
    def test_noleap_and_360_day_rates_use_the_files_month_lengths(self):
        for calendar, feb, jan in (("noleap", 56.0, 62.0), ("365_day", 56.0, 62.0),
                                   ("360_day", 60.0, 60.0), ("all_leap", 58.0, 62.0),
                                   ("julian", 58.0, 62.0), ("proleptic_gregorian", 58.0, 62.0)):
            with self.subTest(calendar=calendar):
                f = Fixture(self)
                status, _, err = f.run(cdl(TAS, tas_values(), calendar=calendar),
                                       cdl(PR, pr_values(), calendar=calendar))
                self.assertEqual(0, status, err)
                self.assertIn(f"calendar {calendar}", err)
                self.assertIn(f"calendar = {calendar}", (f.work / "workdir.txt").read_text())
                (lonlat, pre), = f.tile("pre")[:1]
                self.assertEqual((20.25, 10.5), lonlat)
                self.assertEqual([jan, feb], pre[:2])  # 2000 is a leap year in real calendars
                (_, tmp), = f.tile("tmp")[:1]
                self.assertEqual([10.0, 10.1, 10.2], tmp[:3])

    def test_packed_short_with_fill_missing_value_and_valid_range(self):
        # tas = raw * 0.01 + 273.15; raw -32767 is fill, -32000 missing, 9999 above valid_max.
        raw = series(48, 4, lambda t, c: 1000 + 10 * t + c * 100)
        raw[4 * 5 + 1] = -32767         # cell 2, one month of fill: some missing
        raw[4 * 7 + 2] = -32000         # cell 3, missing_value
        for t in range(48):
            raw[4 * t + 3] = -32767     # cell 4: all missing in tas
        pr = pr_values()
        for t in range(48):
            pr[4 * t + 3] = "1e20f"     # ... and in pr: all missing
        f = Fixture(self)
        status, _, err = f.run(
            cdl(TAS, raw, vtype="short", attrs={"scale_factor": "0.01", "add_offset": "273.15",
                                                "_FillValue": "-32767s",
                                                "missing_value": "-32000s",
                                                "valid_range": "-30000s, 9000s"}),
            cdl(PR, pr))
        self.assertEqual(0, status, err)
        self.assertIn("1 cells written", err)
        self.assertIn("cells left out: 3 (all missing 1, some missing 2, only one variable "
                      "present 0)", err)
        (_, tmp), = f.tile("tmp")
        self.assertEqual([10.0, 10.1, 10.2], tmp[:3])

        raw[4 * 9 + 0] = 9500           # above valid_max: missing
        f = Fixture(self)
        status, _, err = f.run(
            cdl(TAS, raw, vtype="short", attrs={"scale_factor": "0.01", "add_offset": "273.15",
                                                "_FillValue": "-32767s",
                                                "missing_value": "-32000s",
                                                "valid_range": "-30000s, 9000s"}),
            cdl(PR, pr))
        self.assertNotEqual(0, status)
        self.assertIn("no cell has both variables in every month of 2000-2003", err)

    def test_only_one_variable_present(self):
        pr = pr_values()
        for t in range(48):
            pr[4 * t] = "1e20f"
        f = Fixture(self)
        status, _, err = f.run(cdl(TAS, tas_values()), cdl(PR, pr))
        self.assertEqual(0, status, err)
        self.assertIn("cells left out: 1 (all missing 0, some missing 0, only one variable "
                      "present 1)", err)
        rows = (f.work / "manifest.tsv").read_text().splitlines()
        self.assertEqual("1\t1\t21.2500\t10.5000\t0\t1", rows[1])

    def test_axes_in_any_order_and_names_found_by_axis(self):
        # (time, lon, lat), latitude descending, names x and y known only by their axis.
        values = [round(273.15 + 10 + 0.1 * t + 2 * i + j, 2)
                  for t in range(48) for i in range(2) for j in range(2)]
        common = dict(dims="time, x, y", lat=(11.5, 10.5), lon=(340.0, 350.0),
                      lat_attrs='y:axis = "Y" ;', lon_attrs='x:axis = "X" ;')
        tas = cdl(TAS, values, **common).replace("lat", "y").replace("lon", "x")
        pr = cdl(PR, pr_values(), **common).replace("lat", "y").replace("lon", "x")
        f = Fixture(self)
        status, _, err = f.run(tas, pr)
        self.assertEqual(0, status, err)
        rows = [r.split("\t") for r in (f.work / "manifest.tsv").read_text().splitlines()]
        self.assertEqual(["tile", "cell", "lon", "lat", "lat_index", "lon_index"], rows[0])
        # Cell order is the variable's: lon outer, lat inner.
        self.assertEqual([["340.0000", "11.5000", "0", "0"], ["340.0000", "10.5000", "1", "0"],
                          ["350.0000", "11.5000", "0", "1"], ["350.0000", "10.5000", "1", "1"]],
                         [r[2:] for r in rows[1:]])
        self.assertEqual([11.0, 11.1], f.tile("tmp")[1][1][:2])
        self.assertEqual([12.0, 12.1], f.tile("tmp")[2][1][:2])
        self.assertIn("cell_order = lon lat", (f.work / "geometry.txt").read_text())
        # Precipitation stored the other way round still meets its own cells.
        pr_values_lat_lon = [round(50 + 0.1 * t + 2 * i + j, 1)
                             for t in range(48) for j in range(2) for i in range(2)]
        pr_mm = cdl(dict(PR, units="mm"), pr_values_lat_lon, lat=(11.5, 10.5), lon=(340.0, 350.0))
        f2 = Fixture(self)
        status, _, err = f2.run(tas, pr_mm)
        self.assertEqual(0, status, err)
        self.assertEqual([[50.0 + 2 * i + j, 50.1 + 2 * i + j] for i in range(2) for j in range(2)],
                         [[round(v, 1) for v in cell[1][:2]] for cell in f2.tile("pre")])

    def test_axes_of_the_two_files_in_other_orders(self):
        # Temperature: latitude ascending, longitude 0 ... 360; precipitation:
        # latitude descending, longitude -180 ... 180 in another order.
        tas = cdl(dict(TAS, units="degC"),
                  series(48, 4, lambda t, c: 10 * (c // 2) + (c % 2) + 0.1 * (t % 12)),
                  lat=(10.5, 11.5), lon=(20.25, 340.0))
        # pr cell (j, i) is at lat (11.5, 10.5)[j], lon (-20.0, 20.25)[i].
        pr_by_place = {(11.5, -20.0): 11.0, (11.5, 20.25): 10.0, (10.5, -20.0): 1.0,
                       (10.5, 20.25): 0.0}
        pr = cdl(dict(PR, standard_name="precipitation_amount", units="mm"),
                 series(48, 4, lambda t, c: 100 + pr_by_place[((11.5, 10.5)[c // 2],
                                                               (-20.0, 20.25)[c % 2])]),
                 lat=(11.5, 10.5), lon=(-20.0, 20.25))
        f = Fixture(self)
        status, _, err = f.run(tas, pr)
        self.assertEqual(0, status, err)
        cells = f.tile("pre")
        self.assertEqual([(20.25, 10.5), (340.0, 10.5), (20.25, 11.5), (340.0, 11.5)],
                         [c[0] for c in cells])
        self.assertEqual([100.0, 101.0, 110.0, 111.0], [c[1][0] for c in cells])
        self.assertEqual([0.0, 1.0, 10.0, 11.0], [c[1][0] for c in f.tile("tmp")])

    def test_singleton_dimension_and_units_by_option(self):
        extra = dict(dims="time, height, lat, lon", extra_dims="height = 1 ;")
        tas = cdl(dict(TAS, units="degF"), series(48, 4, lambda t, c: 50.0), **extra)
        # ERA5's monthly tp: metres per day that say 'm'.
        pr = cdl(dict(PR, name="tp", standard_name=None, units="m"),
                 series(48, 4, lambda t, c: 0.002), **extra)
        f = Fixture(self)
        status, _, err = f.run(tas, pr, "--pr-units", "m/day")
        self.assertEqual(0, status, err)
        self.assertEqual([10.0, 10.0], f.tile("tmp")[0][1][:2])
        self.assertEqual([62.0, 58.0], f.tile("pre")[0][1][:2])
        info = (f.work / "workdir.txt").read_text()
        self.assertIn("pr_var = tp", info)
        self.assertIn("pr_units = m/day", info)

    def test_amounts_per_month(self):
        for units, value, want in (("mm", 12.3, 12.3), ("mm/month", 12.3, 12.3), ("cm", 1.5, 15.0),
                                   ("kg m-2", 40.2, 40.2), ("mm/day", 1.0, 31.0)):
            with self.subTest(units=units):
                f = Fixture(self)
                pr = cdl(dict(PR, standard_name="precipitation_amount", units=units),
                         series(48, 4, lambda t, c: value))
                status, _, err = f.run(cdl(dict(TAS, units="degC"), series(48, 4, lambda t, c: 5.0)), pr)
                self.assertEqual(0, status, err)
                self.assertEqual(want, f.tile("pre")[0][1][0])

    def test_time_units_common_whole_years_and_years_option(self):
        # tas from 1999-07 (hours), pr from 2000-01 (seconds): 2000-2004 in common.
        tas = cdl(TAS, tas_values(66), time_units="hours since 1999-07-01 00:00:00",
                  first_year=1999, times=[h for h in month_stamps(
                      "standard", "hours since 1999-07-01 00:00:00", 1999, 78)[6:6 + 66]])
        pr = cdl(PR, pr_values(60), time_units="seconds since 1970-01-01T00:00:00Z", months=60)
        f = Fixture(self)
        status, _, err = f.run(tas, pr)
        self.assertEqual(0, status, err)
        self.assertIn("2000-2004 (5 years", err)
        (_, tmp), = f.tile("tmp")[:1]
        self.assertEqual(10.6, tmp[0])  # tas's seventh month is 2000-01
        status, _, err = f.run(tas, pr, "--years", "2001:2004", "--cells-per-tile", "3")
        self.assertEqual(0, status, err)
        self.assertIn("4 cells written in 2 tiles of at most 3 cells, 2001-2004", err)
        self.assertEqual(1, len(f.tile("tmp", "0002")))
        self.assertEqual(48, len(f.tile("tmp", "0002")[0][1]))

    def test_classic_and_64bit_offset_files(self):
        for kind in ("classic", "64-bit offset"):
            with self.subTest(kind=kind):
                f = Fixture(self)
                status, _, err = f.run(cdl(TAS, tas_values()), cdl(PR, pr_values()), kind=kind)
                self.assertEqual(0, status, err)
                self.assertIn("4 cells written in 1 tile", err)

    def test_station_collection(self):
        text = """netcdf st {{
dimensions: station = 3 ; time = 48 ;
variables:
    double time(time) ; time:units = "days since 2000-01-01" ; time:calendar = "noleap" ;
    float lat(station) ; lat:standard_name = "latitude" ; lat:units = "degrees_north" ;
    float lon(station) ; lon:standard_name = "longitude" ; lon:units = "degrees_east" ;
    float {v}(station, time) ; {v}:units = "{u}" ; {v}:coordinates = "lat lon" ;
    {v}:_FillValue = 1e20f ;
:featureType = "timeSeries" ;
data:
    time = {t} ;
    lat = -33.25, 51.5, 0.75 ; lon = 151.125, -0.125, 36.8 ;
    {v} = {d} ;
}}
"""
        t = ", ".join(str(x) for x in month_stamps("noleap", "days since 2000-01-01", 2000, 48))
        tas = text.format(v="tmp", u="degC", t=t, d=", ".join(["21.5"] * 48 + ["1e20f"] * 48 + ["25.0"] * 48))
        pr = text.format(v="pre", u="mm", t=t, d=", ".join(["80.4"] * 144))
        f = Fixture(self)
        status, _, err = f.run(tas, pr)
        self.assertEqual(0, status, err)
        self.assertIn("2 cells written", err)
        self.assertIn("only one variable present 1", err)
        rows = (f.work / "manifest.tsv").read_text().splitlines()
        self.assertEqual(["tile\tcell\tlon\tlat\tstation", "1\t1\t151.1250\t-33.2500\t0",
                          "1\t2\t36.8000\t0.7500\t2"], rows)
        self.assertEqual("151.1250 -33.2500\n", (f.work / "tiles/0001/tmp.txt").read_text()[:18])


class Rejected(unittest.TestCase):
    """Each rejection: exit 1 and one message naming the file and what is wrong."""

    def check(self, tas, pr, message, *options, status=1, file="tas"):
        f = Fixture(self)
        got, _, err = f.run(tas, pr, *options)
        self.assertEqual(status, got, err)
        self.assertIn(message, err)
        if status == 1 and file:
            self.assertIn(str(f.dir / ("f%d.nc" % (f.n - 1 if file == "tas" else f.n))), err)
        self.assertFalse(f.work.exists())
        self.assertEqual([], list(f.dir.glob("*.partial-*")))
        if status == 1:
            self.assertEqual(1, len(err.strip().splitlines()), err)

    def test_time_axis(self):
        stamps = month_stamps("standard", "days since 2000-01-01 00:00:00", 2000, 25)
        gap = stamps[:2] + stamps[3:]
        dup = stamps[:3] + [stamps[2] + 5] + stamps[4:24]
        self.check(cdl(TAS, tas_values(), times=gap), cdl(PR, pr_values()),
                   "month 2000-03 is missing (a gap before step 2)")
        self.check(cdl(TAS, tas_values(), times=dup), cdl(PR, pr_values()),
                   "month 2000-03 appears twice (steps 2 and 3)")
        self.check(cdl(TAS, tas_values(), time_units="months since 2000-01-01",
                       times=[k + 0.5 for k in range(24)]), cdl(PR, pr_values()),
                   "units 'months since 2000-01-01': the unit 'months' is not days, hours, "
                   "minutes or seconds")
        self.check(cdl(TAS, tas_values(), calendar="lunar", times=list(range(24))),
                   cdl(PR, pr_values()), "calendar 'lunar' is not a CF calendar")
        self.check(cdl(TAS, tas_values()), cdl(PR, pr_values(), calendar="noleap"),
                   "have different calendars ('standard' and 'noleap')", file=None)

    def test_years(self):
        long_tas = cdl(TAS, tas_values(151 * 12), first_year=1850, months=151 * 12)
        long_pr = cdl(PR, pr_values(151 * 12), first_year=1850, months=151 * 12)
        self.check(long_tas, long_pr, "the files have 151 whole years in common (1850-2000); a "
                   "run takes at most 150: choose them with --years FIRST:LAST", file=None)
        f = Fixture(self)
        status, _, err = f.run(long_tas, long_pr, "--years", "1851:2000")
        self.assertEqual(0, status, err)
        self.check(cdl(TAS, tas_values()), cdl(PR, pr_values()),
                   "--years 1999:2001 is not within 2000-2003", "--years", "1999:2001", file=None)
        self.check(cdl(TAS, tas_values(11), months=11), cdl(PR, pr_values()),
                   "have no whole calendar year in common", file=None)

    def test_variables(self):
        two = cdl(TAS, tas_values(), extra_vars='    float tasmax(time, lat, lon) ; '
                  'tasmax:standard_name = "air_temperature" ; tasmax:units = "K" ;',
                  extra_data="    tasmax = " + ", ".join(map(str, tas_values())) + " ;")
        self.check(two, cdl(PR, pr_values()),
                   "several temperature variables: tas, tasmax; name one with --tas-var")
        f = Fixture(self)
        status, _, err = f.run(two, cdl(PR, pr_values()), "--tas-var", "tasmax", "--tas-is-mean")
        self.assertEqual(0, status, err)
        self.check(cdl(dict(TAS, name="temp", standard_name=None), tas_values()),
                   cdl(PR, pr_values()),
                   "no temperature variable (standard_name air_temperature, or named tas, tmp, "
                   "t2m, tmean, tavg); its variables: time, lat, lon, temp; name one with --tas-var")
        self.check(cdl(TAS, tas_values()), cdl(PR, pr_values()),
                   "no variable 'rain' (--pr-var); its variables: time, lat, lon, pr",
                   "--pr-var", "rain", file="pr")

    def test_dimensions_and_geometry(self):
        self.check(cdl(TAS, tas_values() * 2, dims="time, plev, lat, lon", extra_dims="plev = 2 ;"),
                   cdl(PR, pr_values()),
                   "variable 'tas': dimension 'plev' (length 2) is neither time, latitude, "
                   "longitude nor a station dimension; only dimensions of length 1 can be added")
        self.check(cdl(TAS, tas_values()), cdl(PR, pr_values(), lat=(10.5, 12.5)),
                   "are not on the same grid: latitude 11.5 (index 1) is not in", file=None)
        self.check(cdl(TAS, tas_values()), cdl(PR, pr_values(), lat=(10.5, 11.5, 12.5)),
                   "are not on the same grid: 2 against 3 latitudes", file=None)
        self.check(cdl(TAS, tas_values(), lon_attrs=""), cdl(PR, pr_values()),
                   "dimension 'lon' (length 2) is neither time, latitude, longitude")

    def test_units(self):
        self.check(cdl(TAS, tas_values()), cdl(dict(PR, units=None), pr_values()),
                   "variable 'pr' has no units; give them with --pr-units", file="pr")
        self.check(cdl(TAS, tas_values()), cdl(dict(PR, units="bananas"), pr_values()),
                   "units 'bananas' cannot be read as a unit", file="pr")
        self.check(cdl(TAS, tas_values()), cdl(dict(PR, units="W m-2"), pr_values()),
                   "units 'W m-2' is neither a precipitation amount", file="pr")
        self.check(cdl(dict(TAS, units="mm"), tas_values()), cdl(PR, pr_values()),
                   "units 'mm' is not a temperature (convertible to degC)")
        self.check(cdl(TAS, tas_values()), cdl(PR, pr_values()),
                   "--tas-units 'kg' is not a temperature", "--tas-units", "kg")

    def test_values_that_do_not_fit_f6_1(self):
        pr = series(48, 4, lambda t, c: 2.0 / 86400)
        pr[4 * 6 + 3] = 400.0 / 86400  # 400 mm a day: 12400 mm in July 2000
        self.check(cdl(TAS, tas_values()), cdl(PR, pr),
                   "variable 'pr', the cell at lon 21.2500, lat 11.5000 (lat_index 1, "
                   "lon_index 1), 2000-07: 12400.0 mm does not fit the tile grids' f6.1 field",
                   file="pr")
        tas = tas_values()
        tas[4 * 13 + 2] = 150.0
        self.check(cdl(TAS, tas), cdl(PR, pr_values()),
                   "the cell at lon 20.2500, lat 11.5000 (lat_index 1, lon_index 0), 2001-02: "
                   "-123.2 degC is outside -99.9 ... 999.9")

    def test_command_line_and_files(self):
        f = Fixture(self)
        tas = f.nc(cdl(TAS, tas_values()))
        for args, message in (((), "--tas FILE.nc is needed"),
                              (("--tas", tas), "--pr FILE.nc is needed"),
                              (("--tas", tas, "--pr", tas), "-o WORKDIR is needed"),
                              (("--tas", tas, "--pr", tas, "-o", f.dir / "w", "--cells-per-tile",
                                "20001"), "--cells-per-tile must be a whole number from 1 to 20000"),
                              (("--tas", tas, "--pr", tas, "-o", f.dir / "w", "--years", "2001"),
                               "--years must be FIRST:LAST"),
                              (("--bogus",), "unknown option '--bogus'")):
            status, _, err = ns.grid("import", *args)
            self.assertEqual(2, status, args)
            self.assertIn(message, err)
            self.assertIn("usage: tarnovex-grid import --tas FILE.nc --pr FILE.nc -o WORKDIR", err)
        text = f.dir / "not.nc"
        text.write_text("hello\n")
        status, _, err = ns.grid("import", "--tas", text, "--pr", tas, "-o", f.dir / "w")
        self.assertEqual(1, status)
        self.assertIn(f"{text}: cannot open as NetCDF", err)
        (f.dir / "taken").mkdir()
        (f.dir / "taken" / "x").write_text("")
        status, _, err = ns.grid("import", "--tas", tas, "--pr", f.nc(cdl(PR, pr_values())),
                                 "-o", f.dir / "taken")
        self.assertEqual(1, status)
        self.assertIn("taken: exists already", err)
        status, out, _ = ns.grid("import", "--help")
        self.assertEqual(0, status)
        self.assertIn("--cells-per-tile N", out)


if __name__ == "__main__":
    unittest.main()
