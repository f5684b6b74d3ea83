"""import on files with the attribute texts of real data sets: CRU TS's
temperature units, ERA5's monthly precipitation from both download services,
and time axes whose numbers no calendar reaches."""
import pathlib
import subprocess
import sys
import unittest

import cftime

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import netcdf_support as ns  # noqa: E402

MONTHS = 48


def stamps(units, calendar, first_year=2000, day=16, hour=0):
    dates = [cftime.datetime(first_year + k // 12, k % 12 + 1, day, hour, calendar=calendar)
             for k in range(MONTHS)]
    return [float(x) for x in cftime.date2num(dates, units, calendar=calendar)]


def numbers(values):
    return ", ".join(repr(v) if isinstance(v, float) else str(v) for v in values)


def cru(var, long_name, units, values):
    """A CRU TS 4.x file as the CRU distributes it (classic format)."""
    return f"""netcdf cru_ts4.07.1901.2022.{var}.dat {{
dimensions:
    lon = 2 ; lat = 2 ; time = UNLIMITED ;
variables:
    float lon(lon) ; lon:long_name = "longitude" ; lon:units = "degrees_east" ;
    float lat(lat) ; lat:long_name = "latitude" ; lat:units = "degrees_north" ;
    float time(time) ; time:long_name = "time" ; time:units = "days since 1900-1-1" ;
    time:calendar = "gregorian" ;
    float {var}(time, lat, lon) ; {var}:long_name = "{long_name}" ; {var}:units = "{units}" ;
    {var}:correlation_decay_distance = 1200.f ; {var}:_FillValue = 9.96921e+36f ;
    {var}:missing_value = 9.96921e+36f ;
    int stn(time, lat, lon) ; stn:description = "number of stations contributing to each datum" ;
:Conventions = "CF-1.4" ;
:title = "CRU TS4.07 Mean Temperature" ;
:institution = "Data held at British Atmospheric Data Centre, RAL, UK." ;
:source = "Run ID = 2304141047. Data generated from:{var}.2304141039.dtb" ;
:history = "Fri 14 Apr 2023 13:33:19 BST : User harry : Program makegridsauto.for called by update.for" ;
:references = "Information on the data is available at http://badc.nerc.ac.uk/data/cru/" ;
data:
    lon = -179.75, -179.25 ; lat = 51.25, 51.75 ;
    time = {numbers(stamps("days since 1900-1-1", "standard"))} ;
    {var} = {numbers(values)} ;
    stn = {numbers([8] * 4 * MONTHS)} ;
}}
"""


def era5_old(var, long_name, units, packed, scale, offset):
    """ERA5 monthly means from the old CDS: grib_to_netcdf, packed shorts."""
    return f"""netcdf adaptor.mars.internal-1614593472.8-12345-6-abcdef {{
dimensions:
    longitude = 2 ; latitude = 2 ; time = {MONTHS} ;
variables:
    float longitude(longitude) ; longitude:units = "degrees_east" ;
    longitude:long_name = "longitude" ;
    float latitude(latitude) ; latitude:units = "degrees_north" ; latitude:long_name = "latitude" ;
    int time(time) ; time:units = "hours since 1900-01-01 00:00:00.0" ; time:long_name = "time" ;
    time:calendar = "gregorian" ;
    short {var}(time, latitude, longitude) ; {var}:scale_factor = {scale} ;
    {var}:add_offset = {offset} ; {var}:_FillValue = -32767s ; {var}:missing_value = -32767s ;
    {var}:units = "{units}" ; {var}:long_name = "{long_name}" ;
:Conventions = "CF-1.6" ;
:history = "2021-03-01 10:11:12 GMT by grib_to_netcdf-2.16.0: /opt/ecmwf/eccodes/bin/grib_to_netcdf -S param -o /cache/data7/adaptor.mars.internal-1614593472.8-12345-6-abcdef.nc /cache/tmp/abcdef-adaptor.mars.internal-1614593471.3-12345-7-tmp.grib" ;
data:
    longitude = 10, 10.25 ; latitude = 45.25, 45 ;
    time = {numbers(int(h) for h in stamps("hours since 1900-01-01 00:00:00.0", "standard", day=1))} ;
    {var} = {numbers(packed)} ;
}}
"""


def era5_new(var, long_name, units, step_type, values):
    """ERA5 monthly means from the new CDS: cfgrib, GRIB_ attributes, valid_time."""
    return f"""netcdf data_stream-moda {{
dimensions:
    valid_time = {MONTHS} ; latitude = 2 ; longitude = 2 ;
variables:
    int64 number ; number:long_name = "ensemble member numerical id" ; number:units = "1" ;
    number:standard_name = "realization" ;
    int64 valid_time(valid_time) ; valid_time:long_name = "time" ;
    valid_time:standard_name = "time" ; valid_time:units = "seconds since 1970-01-01" ;
    valid_time:calendar = "proleptic_gregorian" ;
    double latitude(latitude) ; latitude:_FillValue = NaN ; latitude:units = "degrees_north" ;
    latitude:standard_name = "latitude" ; latitude:long_name = "latitude" ;
    latitude:stored_direction = "decreasing" ;
    double longitude(longitude) ; longitude:_FillValue = NaN ; longitude:units = "degrees_east" ;
    longitude:standard_name = "longitude" ; longitude:long_name = "longitude" ;
    string expver(valid_time) ; expver:long_name = "Experiment version" ;
    float {var}(valid_time, latitude, longitude) ; {var}:_FillValue = NaNf ;
    {var}:GRIB_paramId = 228LL ; {var}:GRIB_dataType = "fc" ; {var}:GRIB_numberOfPoints = 4LL ;
    {var}:GRIB_typeOfLevel = "surface" ; {var}:GRIB_stepUnits = 1LL ;
    {var}:GRIB_stepType = "{step_type}" ; {var}:GRIB_gridType = "regular_ll" ;
    {var}:GRIB_cfVarName = "{var}" ; {var}:GRIB_name = "{long_name}" ;
    {var}:GRIB_shortName = "{var}" ; {var}:GRIB_units = "{units}" ;
    {var}:long_name = "{long_name}" ; {var}:units = "{units}" ; {var}:standard_name = "unknown" ;
    {var}:GRIB_surface = 0. ; {var}:coordinates = "number valid_time latitude longitude expver" ;
:GRIB_centre = "ecmf" ;
:GRIB_centreDescription = "European Centre for Medium-Range Weather Forecasts" ;
:GRIB_subCentre = 0LL ;
:Conventions = "CF-1.7" ;
:institution = "European Centre for Medium-Range Weather Forecasts" ;
:history = "2024-09-02T09:41 GRIB to CDM+CF via cfgrib-0.9.14.0/ecCodes-2.36.0 with {{\\"source\\": \\"tmp6r0bv9en/data.grib\\", \\"filter_by_keys\\": {{\\"stream\\": [\\"moda\\"], \\"stepType\\": [\\"{step_type}\\"]}}, \\"encode_cf\\": [\\"parameter\\", \\"time\\", \\"geospatial\\", \\"vertical\\"]}}" ;
data:
    number = 0 ;
    valid_time = {numbers(int(s) for s in stamps("seconds since 1970-01-01", "proleptic_gregorian", day=1))} ;
    latitude = 45.25, 45 ; longitude = 10, 10.25 ;
    expver = {numbers(['"0001"'] * MONTHS)} ;
    {var} = {numbers(values)} ;
}}
"""


def plain(var, units, values, time_units, times, calendar="360_day", extra=""):
    """One grid cell over time: the time axis is what the case is about."""
    return f"""netcdf plain {{
dimensions:
    time = {len(times)} ; lat = 1 ; lon = 1 ;
variables:
    double time(time) ; time:units = "{time_units}" ; time:calendar = "{calendar}" ;
    double lat(lat) ; lat:units = "degrees_north" ;
    double lon(lon) ; lon:units = "degrees_east" ;
    float {var}(time, lat, lon) ; {var}:units = "{units}" ;
{extra}
data:
    time = {numbers(times)} ; lat = 10.5 ; lon = 20.5 ;
    {var} = {numbers(values)} ;
}}
"""


# Per cell and month: 8.6 degC in the first cell of January, each cell and month apart.
DEGC = [round(8.6 + 0.1 * (t % 12) + c, 1) for t in range(MONTHS) for c in range(4)]
PRE_MM = [round(40.2 + t + 10 * c, 1) for t in range(MONTHS) for c in range(4)]


class Case:
    def __init__(self, test):
        self.dir = ns.fresh_dir("units")
        test.addCleanup(ns.remove, self.dir)
        self.n = 0

    def nc(self, text, kind):
        self.n += 1
        path = self.dir / f"f{self.n}.nc"
        cdl = pathlib.Path(str(path) + ".cdl")
        cdl.write_text(text)
        subprocess.run(["ncgen", "-k", kind, "-o", str(path), str(cdl)], check=True)
        return path

    def run(self, tas_cdl, pr_cdl, *options, kind="nc4"):
        self.tas, self.pr = self.nc(tas_cdl, kind), self.nc(pr_cdl, kind)
        self.work = self.dir / f"work{self.n}"
        return ns.grid("import", "--tas", self.tas, "--pr", self.pr, "-o", self.work, *options)

    def values(self, name):
        """Every cell's months in the tiles, in the source's cell order."""
        return [v for tile in sorted((self.work / "tiles").iterdir())
                for _, cell in ns.read_grid(tile / f"{name}.txt") for v in cell]

    def info(self):
        return (self.work / "workdir.txt").read_text()


def by_cell(values):
    """(time, cell) order to each cell's months in turn."""
    return [values[t * 4 + c] for c in range(4) for t in range(MONTHS)]


class CruTemperature(unittest.TestCase):
    def test_degrees_celsius_read_as_celsius(self):
        c = Case(self)
        status, _, err = c.run(cru("tmp", "near-surface temperature", "degrees Celsius", DEGC),
                               cru("pre", "precipitation", "mm/month", PRE_MM), kind="classic")
        self.assertEqual(0, status, err)
        self.assertEqual(by_cell(DEGC), c.values("tmp"))
        self.assertEqual(by_cell(PRE_MM), c.values("pre"))
        self.assertIn("tas_units = degrees Celsius", c.info())

    def test_other_spellings_of_real_files(self):
        kelvin = [round(v + 273.15, 2) for v in DEGC]
        tenths = [int(round(v * 10)) for v in DEGC]
        fahrenheit = [round(v * 1.8 + 32, 2) for v in DEGC]
        for tas_units, values, pr_units in (("deg C", DEGC, "mm/mon"),
                                            ("Celsius_scale", DEGC, "mm mon-1"),
                                            ("degrees K", kelvin, "mm/month"),
                                            ("0.1 degC", tenths, "mm month-1"),
                                            ("degrees Fahrenheit", fahrenheit, "mm")):
            with self.subTest(tas_units=tas_units, pr_units=pr_units):
                c = Case(self)
                status, _, err = c.run(cru("tmp", "near-surface temperature", tas_units, values),
                                       cru("pre", "precipitation", pr_units, PRE_MM))
                self.assertEqual(0, status, err)
                self.assertEqual(by_cell(DEGC), c.values("tmp"))
                self.assertEqual(by_cell(PRE_MM), c.values("pre"))

    def test_angle_reading_refused(self):
        c = Case(self)
        status, _, err = c.run(cru("tmp", "near-surface temperature", "degrees degC", DEGC),
                               cru("pre", "precipitation", "mm/month", PRE_MM))
        self.assertEqual(1, status, err)
        self.assertEqual(1, len(err.splitlines()), err)
        self.assertIn(f"{c.tas}: variable 'tmp': units 'degrees degC' is not a temperature: "
                      "UDUNITS-2 reads it as 0.0174532925199433 K.rad", err)
        self.assertIn("--tas-units", err)
        self.assertFalse(c.work.exists())

    def test_values_no_air_has_name_the_units_and_their_reading(self):
        kelvin = [round(v + 273.15, 2) for v in DEGC]
        for units, values, reading in (("degrees Celsius", kelvin, "its units attribute "
                                        "'degrees Celsius' read as degC"),
                                       ("K", DEGC, "its units attribute 'K' read as K")):
            with self.subTest(units=units):
                c = Case(self)
                status, _, err = c.run(cru("tmp", "near-surface temperature", units, values),
                                       cru("pre", "precipitation", "mm/month", PRE_MM))
                self.assertEqual(1, status, err)
                self.assertEqual(1, len(err.splitlines()), err)
                self.assertIn(f"{c.tas}: variable 'tmp', the cell at lon -179.7500, lat 51.2500", err)
                self.assertIn("48 of 48 months are outside -90 ... 60 degC", err)
                self.assertIn(reading, err)
                self.assertIn("give the right ones with --tas-units", err)
        c = Case(self)
        status, _, err = c.run(cru("tmp", "near-surface temperature", "K", DEGC),
                               cru("pre", "precipitation", "mm/month", PRE_MM),
                               "--tas-units", "degrees K")
        self.assertEqual(1, status, err)
        self.assertIn("with --tas-units 'degrees K' read as K", err)


class Era5Precipitation(unittest.TestCase):
    # 2 mm a day: 62 mm in January 2000, 58 in its February.
    WANT = [62.0, 58.0]

    def check(self, tas, pr, sign):
        c = Case(self)
        status, _, err = c.run(tas, pr)
        self.assertEqual(1, status, err)
        self.assertEqual(1, len(err.splitlines()), err)
        self.assertIn(f"{c.pr}: variable 'tp': units 'm' with {sign}", err)
        self.assertIn("give --pr-units m/day", err)
        self.assertFalse(c.work.exists())
        status, _, err = c.run(tas, pr, "--pr-units", "m/day")
        self.assertEqual(0, status, err)
        self.assertEqual(self.WANT, c.values("pre")[:2])
        self.assertIn("pr_units_given = yes", c.info())
        self.assertIn("tas_units_given = no", c.info())

    def test_old_cds_grib_to_netcdf(self):
        # Packed as grib_to_netcdf packs: value = packed * scale + offset.
        t2m = era5_old("t2m", "2 metre temperature", "K", [8150] * 4 * MONTHS, 0.001, 280)
        tp = era5_old("tp", "Total precipitation", "m", [-10000] * 4 * MONTHS, 1e-07, 0.003)
        self.check(t2m, tp, "a grib_to_netcdf history")

    def test_new_cds_cfgrib(self):
        t2m = era5_new("t2m", "2 metre temperature", "K", "avgua", [288.15] * 4 * MONTHS)
        tp = era5_new("tp", "Total precipitation", "m", "avgad", [0.002] * 4 * MONTHS)
        self.check(t2m, tp, 'GRIB_stepType = "avgad"')

    def test_each_sign_alone(self):
        mid = [15 + 30 * k for k in range(MONTHS)]
        tas = plain("tas", "degC", [10.0] * MONTHS, "days since 2000-01-01", mid)
        for name, extra, sign in (
                ("tp", "", "the name 'tp'"),
                ("pr", '    pr:GRIB_shortName = "tp" ;', "GRIB_ attributes"),
                ("pr", '    pr:long_name = "Total precipitation" ;',
                 'long_name "Total precipitation"'),
                ("pr", '    :history = "2024-09-02T09:41 GRIB to CDM+CF via cfgrib-0.9.14.0/'
                 'ecCodes-2.36.0" ;', "a cfgrib history")):
            with self.subTest(sign=sign):
                c = Case(self)
                status, _, err = c.run(tas, plain(name, "m", [0.002] * MONTHS,
                                                  "days since 2000-01-01", mid, extra=extra),
                                       "--pr-var", name)
                self.assertEqual(1, status, err)
                self.assertIn(f"{c.pr}: variable '{name}': units 'm' with {sign}", err)
                self.assertIn("give --pr-units m/day", err)

    def test_metres_without_a_sign_of_era5_and_millimetres_taken(self):
        tas = plain("tas", "degC", [10.0] * MONTHS, "days since 2000-01-01",
                    [15 + 30 * k for k in range(MONTHS)])
        for name, units, value in (("pr", "m", 0.05), ("tp", "mm", 50.0)):
            with self.subTest(name=name, units=units):
                c = Case(self)
                pr = plain(name, units, [value] * MONTHS, "days since 2000-01-01",
                           [15 + 30 * k for k in range(MONTHS)])
                status, _, err = c.run(tas, pr, "--pr-var", name)
                self.assertEqual(0, status, err)
                self.assertEqual([50.0] * MONTHS, c.values("pre"))
                self.assertIn("pr_units_given = no", c.info())
                self.assertNotIn("warning", err)

    def test_median_annual_total_of_a_rate_per_day_warned(self):
        # ERA5's tp with its attributes gone (renamed, history rewritten): 1 mm a day.
        mid = [15 + 30 * k for k in range(MONTHS)]
        tas = plain("tas", "degC", [10.0] * MONTHS, "days since 2000-01-01", mid)
        c = Case(self)
        status, _, err = c.run(tas, plain("pr", "m", [0.001] * MONTHS, "days since 2000-01-01", mid))
        self.assertEqual(0, status, err)
        self.assertIn(f"warning: {c.pr}: variable 'pr': the median annual total of the cells "
                      "written is 12.0 mm, with units 'm' read as an amount per month", err)
        self.assertIn("--pr-units m/day", err)
        status, _, err = c.run(tas, plain("pr", "mm/day", [1.0] * MONTHS, "days since 2000-01-01", mid))
        self.assertEqual(0, status, err)
        self.assertNotIn("warning", err)


class TimeOutOfReach(unittest.TestCase):
    def test_refused_naming_the_file_and_the_value(self):
        mid = [15 + 30 * k for k in range(MONTHS)]
        for time_units, times, calendar, message in (
                # Precipitation as a rate before year 1 took month lengths from outside the table.
                ("days since -0100-01-01", [round(15 + 30.44 * k, 2) for k in range(MONTHS)],
                 "julian", "step 0 (15 days since -0100-01-01) is in the year -100"),
                ("days since 9999-01-01", mid, "360_day",
                 "step 12 (375 days since 9999-01-01) is in the year 10000"),
                ("days since 1850-01-01", [3e18 + 30 * k for k in range(MONTHS)], "standard",
                 "step 0 (3e+18 days since 1850-01-01) lies outside the years 1 to 9999"),
                ("days since 1850-01-01 99999999999999999:00:00", mid, "360_day",
                 "units 'days since 1850-01-01 99999999999999999:00:00': the time of day "
                 "99999999999999999:00:00 is out of range"),
                ("hours since 1850-01-01 00:00:00 +99999999999999999:00",
                 [h * 24 for h in mid], "360_day",
                 "the time zone +99999999999999999:00 is out of range")):
            with self.subTest(time_units=time_units, first=times[0]):
                c = Case(self)
                status, _, err = c.run(plain("tas", "degC", [10.0] * MONTHS, time_units, times, calendar),
                                       plain("pr", "kg m-2 s-1", [2 / 86400] * MONTHS, time_units,
                                             times, calendar))
                self.assertEqual(1, status, err)
                self.assertEqual(1, len(err.splitlines()), err)
                self.assertIn(f"{c.tas}: time variable 'time'", err)
                self.assertIn(message, err)
                self.assertFalse(c.work.exists())


if __name__ == "__main__":
    unittest.main()
