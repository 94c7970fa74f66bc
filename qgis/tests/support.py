"""What the plugin tests share: the talven-l under test, the demo data, a
throw-away QGIS profile for qgis_process and an in-process QGIS."""

import filecmp
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PLUGIN_PARENT = os.path.dirname(HERE)  # qgis/: QGIS_PLUGINPATH
REPO = os.path.dirname(PLUGIN_PARENT)
DEMO = os.path.join(REPO, "examples", "demo")

sys.path.insert(0, PLUGIN_PARENT)
from talvenl import runner  # noqa: E402  (no QGIS import in runner)

TALVEN_L = os.path.abspath(os.environ.get("TALVEN_L") or os.path.join(REPO, "build", "talven-l"))
QGIS_PROCESS = shutil.which("qgis_process.bin") or "/usr/bin/qgis_process.bin"


def talven_version():
    """The version talven-l reports, or None when it does not answer
    --version (versions before 0.2.0)."""
    if not os.access(TALVEN_L, os.X_OK):
        return None
    proc = subprocess.run([TALVEN_L, "--version"], capture_output=True, text=True)
    match = re.fullmatch(r"talven-l (\d+)\.(\d+)\.(\d+)\s*", proc.stdout)
    if proc.returncode != 0 or match is None:
        return None
    return tuple(int(g) for g in match.groups())


VERSION = talven_version()
HAS_CURRENT_TALVEN = VERSION is not None and VERSION >= runner.MINIMUM_VERSION
needs_current_talven = unittest.skipUnless(
    HAS_CURRENT_TALVEN,
    f"{TALVEN_L} is older than talven-l {runner.version_text(runner.MINIMUM_VERSION)} "
    f"(it reports {runner.version_text(VERSION) if VERSION else 'no version'}): "
    "the plugin refuses it")


def demo_copy(folder):
    """The demo inputs copied into folder (QGIS writes .aux.xml statistics
    beside the rasters it opens: the repository's files stay untouched)."""
    os.makedirs(folder, exist_ok=True)
    names = ("lus.asc", "ddn.asc", "slope.asc", "table.csv", "hydrology.csv")
    for name in names:
        shutil.copyfile(os.path.join(DEMO, name), os.path.join(folder, name))
    return {name.split(".")[0]: os.path.join(folder, name) for name in names}


def demo_dem(path):
    """The DEM of the demo catchment (same grid as lus.asc) at path: the
    demo's dem.asc when there is one, else rebuilt by the generator of the
    demo data."""
    shipped = os.path.join(DEMO, "dem.asc")
    if os.path.isfile(shipped):
        shutil.copyfile(shipped, path)
        return path
    sys.path.insert(0, os.path.join(REPO, "examples"))
    try:
        import make_demo
    finally:
        sys.path.pop(0)
    rng = random.Random(make_demo.SEED)
    dem = make_demo.build_dem(rng)
    mask = make_demo.build_mask(rng)
    make_demo.write_grid(path, dem, mask, 2)
    return path


def files_in(folder):
    """The names of the files in folder (empty when it does not exist),
    leaving out the .aux.xml statistics QGIS may write."""
    if not os.path.isdir(folder):
        return set()
    return {n for n in os.listdir(folder) if not n.endswith(".aux.xml")}


# Manifest lines that differ between two runs of the same computation.
_MANIFEST_VARYING = ("command:", "working directory:", "start:", "end:")


def assert_same_outputs(test, ours, theirs):
    """Every file of folder theirs is in folder ours with the same bytes
    (the run manifest: the same but for command, directory and times)."""
    test.assertEqual(files_in(ours), files_in(theirs))
    for name in sorted(files_in(theirs)):
        a, b = os.path.join(ours, name), os.path.join(theirs, name)
        if name.endswith("manifest.txt"):
            with open(a, encoding="utf-8") as fa, open(b, encoding="utf-8") as fb:
                keep = [[line for line in f if not line.startswith(_MANIFEST_VARYING)]
                        for f in (fa, fb)]
            test.assertEqual(keep[0], keep[1], name)
        else:
            test.assertTrue(filecmp.cmp(a, b, shallow=False), f"{name} differs")


def talven(*args, check=True):
    proc = subprocess.run([TALVEN_L] + list(args), capture_output=True, text=True)
    if check and proc.returncode != 0:
        raise AssertionError(f"talven-l {' '.join(args)} failed: {proc.stderr}")
    return proc


class QgisProcess:
    """qgis_process.bin with a throw-away HOME holding a QGIS profile in
    which the plugin is enabled; talven-l is found on PATH (path_dir)."""

    def __init__(self, home, path_dir=None, plugin_path=PLUGIN_PARENT):
        self.home = home
        self.env = dict(os.environ)
        self.env.update(HOME=home, QGIS_PLUGINPATH=plugin_path, QT_QPA_PLATFORM="offscreen",
                        XDG_RUNTIME_DIR=home)
        self.env.pop("QGIS_CUSTOM_CONFIG_PATH", None)
        self.env["PATH"] = os.pathsep.join(
            ([path_dir] if path_dir else []) + ["/usr/bin", "/bin"])
        proc = self.call("plugins", "enable", "talvenl")
        if proc.returncode != 0:
            raise AssertionError(f"qgis_process plugins enable talvenl failed:\n{proc.stdout}\n"
                                 f"{proc.stderr}")

    def profile_ini(self):
        return os.path.join(self.home, ".local", "share", "QGIS", "QGIS3", "profiles",
                            "default", "QGIS", "QGIS3.ini")

    def set_executable(self, path):
        """Sets the talven-l path as the Processing options would."""
        from qgis.PyQt.QtCore import QSettings
        settings = QSettings(self.profile_ini(), QSettings.IniFormat)
        settings.setValue("Processing/Configuration/" + runner.SETTING_NAME, path)
        settings.sync()

    def call(self, *args, timeout=300):
        return subprocess.run([QGIS_PROCESS] + list(args), env=self.env, capture_output=True,
                              text=True, timeout=timeout, cwd=self.home)

    def run(self, algorithm, **parameters):
        """Runs an algorithm; returns (exit code, results or None, all output)."""
        args = ["run", algorithm, "--json", "--"]
        args += [f"{k}={v}" for k, v in parameters.items()]
        proc = self.call(*args)
        output = proc.stdout + proc.stderr
        results = None
        start = proc.stdout.find("{")
        if proc.returncode == 0 and start >= 0:
            results = json.loads(proc.stdout[start:])["results"]
        return proc.returncode, results, output


def temp_folder(test):
    """A new folder removed after the test (or the class, for a class)."""
    folder = tempfile.mkdtemp(prefix="talvenl-test-")
    if isinstance(test, type):
        test.addClassCleanup(shutil.rmtree, folder, True)
    else:
        test.addCleanup(shutil.rmtree, folder, True)
    return folder


def enum_options(help_text, parameter):
    """The options of an enumeration parameter by index, as the help of
    qgis_process lists them ('- 0: I: land units')."""
    block = re.search(rf"(?ms)^{re.escape(parameter)}: .*?Available values:\n(.*?)\tAcceptable",
                      help_text)
    if block is None:
        raise AssertionError(f"no options of {parameter} in the help")
    return [m.group(2) for m in re.finditer(r"(?m)^\t\t- (\d+): (.*)$", block.group(1))]


def argument_help(help_text):
    """The parameters of the help of qgis_process: {name: (description,
    help text or '')}."""
    arguments = help_text.partition("\nArguments\n")[2].partition("\nOutputs\n")[0]
    found = {}
    for m in re.finditer(r"(?m)^(\w+): (.*)\n((?:\t.*\n)*)", arguments):
        lines = m.group(3).splitlines()
        first = lines[0].strip() if lines else ""
        found[m.group(1)] = (m.group(2), "" if first.startswith("Argument type") else first)
    return found


def recording_talven(folder, marker):
    """A talven-l in folder that records each start in the file marker, then
    runs the talven-l under test."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "talven-l")
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"#!/bin/sh\necho \"$@\" >> '{marker}'\nexec '{TALVEN_L}' \"$@\"\n")
    os.chmod(path, 0o755)
    return folder


def utm33n_esri_wkt():
    from osgeo import osr
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    srs.MorphToESRI()
    return srs.ExportToWkt()


class AsciiGrid:
    """An ESRI ASCII grid's header and values, and the world coordinates of
    places in its cells (row 0 at the top)."""

    def __init__(self, path):
        with open(path, encoding="ascii") as f:
            lines = f.read().splitlines()
        self.header_lines = lines[:6]
        header = {line.split()[0].lower(): float(line.split()[1]) for line in lines[:6]}
        self.ncols, self.nrows = int(header["ncols"]), int(header["nrows"])
        self.cellsize = header["cellsize"]
        self.xll, self.yll = header["xllcorner"], header["yllcorner"]
        self.nodata = header["nodata_value"]
        self.values = [[float(v) for v in line.split()] for line in lines[6:]]

    def has_data(self, row, col):
        return self.values[row][col] != self.nodata

    def point(self, row, col, dx=0.5, dy=0.5):
        """The point dx of a cell right of the cell's left edge, dy down from
        its top edge."""
        top = self.yll + self.nrows * self.cellsize
        return (self.xll + (col + dx) * self.cellsize, top - (row + dy) * self.cellsize)

    def rectangle(self, first, last, first_offset, last_offset):
        """The ring of the rectangle from a place in cell first (row,
        column) to a place in cell last; offsets (down, right) in cells."""
        x0, y0 = self.point(first[0], first[1], first_offset[1], first_offset[0])
        x1, y1 = self.point(last[0], last[1], last_offset[1], last_offset[0])
        return [(x0, y0), (x1, y0), (x1, y1), (x0, y1), (x0, y0)]

    def write_marks(self, path, cells):
        """A grid of the same header: 1 on cells, 0 elsewhere."""
        with open(path, "w", encoding="ascii") as f:
            f.write("\n".join(self.header_lines) + "\n")
            for r in range(self.nrows):
                f.write(" ".join("1" if (r, c) in cells else "0" for c in range(self.ncols))
                        + "\n")
        return path


def write_vector(path, crs, features):
    """A GeoPackage of features [(kind, coordinates in UTM 33N)], kind
    'Point' (one point), 'LineString' (points) or 'Polygon' (a ring), stored
    in crs ('EPSG:32633' or 'EPSG:4326')."""
    from osgeo import ogr, osr
    utm = osr.SpatialReference()
    utm.ImportFromEPSG(32633)
    target = osr.SpatialReference()
    target.ImportFromEPSG(int(crs.split(":")[1]))
    for srs in (utm, target):
        srs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    transform = osr.CoordinateTransformation(utm, target)
    kinds = {"Point": ogr.wkbPoint, "LineString": ogr.wkbLineString, "Polygon": ogr.wkbPolygon}
    source = ogr.GetDriverByName("GPKG").CreateDataSource(path)
    layer = source.CreateLayer("inventory", target, kinds[features[0][0]])
    for kind, coordinates in features:
        if kind == "Point":
            wkt = "POINT ({} {})".format(*coordinates)
        elif kind == "LineString":
            wkt = "LINESTRING ({})".format(", ".join(f"{x} {y}" for x, y in coordinates))
        else:
            wkt = "POLYGON (({}))".format(", ".join(f"{x} {y}" for x, y in coordinates))
        geometry = ogr.CreateGeometryFromWkt(wkt)
        geometry.Transform(transform)
        feature = ogr.Feature(layer.GetLayerDefn())
        feature.SetGeometry(geometry)
        layer.CreateFeature(feature)
    source = None
    return path
