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
