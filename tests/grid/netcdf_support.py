"""What the NetCDF end-to-end tests share: the built programs, a fresh
folder, ncgen, and one tarnovex run per tile answered on standard input as a
user would."""
import os
import pathlib
import shutil
import subprocess
import tempfile

GRID = os.environ.get("TARNOVEX_GRID", "tarnovex-grid")
TARNOVEX = os.environ.get("TARNOVEX", "tarnovex")
SPEI = os.environ.get("SPEI", "spei")
SOURCE = pathlib.Path(os.environ.get("TARNOVEX_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
NCDATA = SOURCE / "tests" / "grid" / "data" / "netcdf"


def fresh_dir(name):
    return pathlib.Path(tempfile.mkdtemp(prefix=name + "-", dir=os.getcwd()))


def remove(folder):
    """Test folders go unless TARNOVEX_KEEP is set, for a look after a failure."""
    if not os.environ.get("TARNOVEX_KEEP"):
        shutil.rmtree(folder, ignore_errors=True)


def grid(*args, cwd=None):
    """tarnovex-grid with these arguments: (exit status, stdout, stderr)."""
    p = subprocess.run([GRID, *map(str, args)], cwd=cwd, capture_output=True, text=True)
    return p.returncode, p.stdout, p.stderr


def ncgen(cdl_text, path):
    cdl = pathlib.Path(str(path) + ".cdl")
    cdl.write_text(cdl_text)
    subprocess.run(["ncgen", "-k", "nc4", "-o", str(path), str(cdl)], check=True)
    return path


def run_tarnovex(folder, interval, tmp, pre):
    """One tarnovex run in `folder` with the dialogue answered on stdin."""
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copy(SPEI, folder / "spei")
    answers = f"{interval}\n{tmp}\n1\n0\n{pre}\n1\n0\n"
    with open(folder / "transcript.txt", "w") as out:
        subprocess.run([TARNOVEX], input=answers, text=True, cwd=folder, stdout=out,
                       stderr=subprocess.STDOUT, env={**os.environ, "TERM": "dumb"}, check=True)
    return folder / table_name(interval)


def table_name(interval):
    return ("SPEIgrid_%d.TSF" if interval >= 10 else "SPEIgrid__%d.TSF") % interval


def run_tiles(workdir, interval):
    """What a user does by hand for each tile: tiles/NNNN/speiKK/, spei copied in."""
    tables = []
    for tile in sorted((workdir / "tiles").iterdir()):
        tables.append(run_tarnovex(tile / f"spei{interval:02d}", interval, "../tmp.txt", "../pre.txt"))
    return tables


def read_table(path):
    """A result table as [(header, first_year, [values...])]."""
    blocks = []
    for line in pathlib.Path(path).read_text().splitlines():
        if "SPEI" in line:
            blocks.append([line, None, []])
        else:
            if blocks[-1][1] is None:
                blocks[-1][1] = int(line[:4])
            blocks[-1][2].extend(float(line[4 + 10 * m:14 + 10 * m]) for m in range(12))
    return [tuple(b) for b in blocks]


def read_grid(path):
    """A casewise grid as [((lon, lat), [values...])]."""
    cells = []
    for line in pathlib.Path(path).read_text().splitlines():
        if line[1:5].strip().isdigit() and "." not in line[:5]:
            cells[-1][1].extend(float(line[5 + 6 * m:11 + 6 * m]) for m in range(12))
        else:
            lon, lat = line.replace(",", " ").split()[:2]
            cells.append(((float(lon), float(lat)), []))
    return cells
