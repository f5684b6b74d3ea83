"""tarnovex-grid spei's output files are the same whether one writer has every
core to compress on or several writers share them: the same header (chunks,
filters, fill, attributes) and the same values, as CDO and xarray read them."""
import pathlib
import subprocess
import sys
import unittest

import numpy as np
import xarray as xr

sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import netcdf_support as ns  # noqa: E402


def header(path):
    text = subprocess.run(["ncdump", "-hs", str(path)], capture_output=True, text=True,
                          check=True).stdout
    return [line for line in text.splitlines() if ":history" not in line]


class SharedCores(unittest.TestCase):
    def test_one_file_alone_and_among_five(self):
        for name, tas, pr in (("grid", "conus1deg.tas.nc", "conus1deg.pr.nc"),
                              ("stations", "nclimdiv_stations.tas.nc", "nclimdiv_stations.pr.nc")):
            with self.subTest(source=name):
                out = ns.fresh_dir("engine-writers-" + name)
                inputs = ["--tas", ns.NCDATA / tas, "--pr", ns.NCDATA / pr]
                status, _, err = ns.grid("spei", *inputs, "--interval", "3", "-o", out / "alone.nc")
                self.assertEqual(0, status, err)
                status, _, err = ns.grid("spei", *inputs, "--interval", "1,3,6,12,24",
                                         "-o", out / "five")
                self.assertEqual(0, status, err)
                alone, among = out / "alone.nc", out / "five" / "spei03.nc"
                self.assertEqual(header(alone)[1:], header(among)[1:])
                diff = subprocess.run(["cdo", "-s", "diffn", str(alone), str(among)],
                                      capture_output=True, text=True)
                self.assertEqual((0, ""), (diff.returncode, diff.stdout), diff.stderr)
                a = xr.open_dataset(alone, mask_and_scale=False).spei.values
                b = xr.open_dataset(among, mask_and_scale=False).spei.values
                self.assertTrue(np.array_equal(a.view(np.uint32), b.view(np.uint32)))
                self.assertGreater(int((a != np.float32(1e30)).sum()), 0)
                ns.remove(out)


if __name__ == "__main__":
    unittest.main()
