"""The plugin under qgis_process, as scripts and CI call it: the provider and
its interface, refusal of a missing or old talven-l, and algorithms that
write what the command line writes with the same options."""

import os
import re
import subprocess
import unittest
import zipfile

import support
from support import needs_current_talven
from talvenl import runner


def qgis_process_for(test, talven=support.TALVEN_L):
    """A qgis_process with its own HOME; PATH holds a talven-l linking to
    `talven` (None: no talven-l on PATH)."""
    home = support.temp_folder(test)
    bin_dir = None
    if talven is not None:
        bin_dir = os.path.join(home, "bin")
        os.makedirs(bin_dir)
        os.symlink(talven, os.path.join(bin_dir, "talven-l"))
    return support.QgisProcess(home, bin_dir)


class InterfaceTest(unittest.TestCase):
    def test_provider_lists_its_algorithms_and_parameters(self):
        qp = qgis_process_for(self)
        listing = qp.call("list").stdout
        self.assertIn("TALVEN-L", listing)
        expected = {
            "talvenl:prepare": (["DEM", "CHANNEL_AREA", "CHANNELS", "FORMAT", "ALL", "OUTPUT_DIR"],
                                ["SLOPE", "DDN"]),
            "talvenl:run": (["LEVEL", "LUS", "DDN", "SLOPE", "TABLE", "GENERATOR", "SAMPLES",
                             "SEED", "THREADS", "FORMAT", "UNCERTAINTY", "OUTPUT_DIR"],
                            ["PSI", "SDRL", "SSY", "IDL", "SUMMARY", "MANIFEST"]),
            "talvenl:check": (["LEVEL", "LUS", "TABLE", "DDN", "SLOPE"], ["PROBLEMS"]),
            "talvenl:paramgrid": (["LEVEL", "LUS", "TABLE", "DDN", "COLUMN", "OUT"], ["OUT"]),
            "talvenl:validate": (["PSI", "INVENTORY", "OUTPUT_DIR"], ["AUC", "CSV"]),
        }
        for algorithm, (inputs, outputs) in expected.items():
            with self.subTest(algorithm=algorithm):
                self.assertRegex(listing, r"\s" + re.escape(algorithm) + r"\s")
                help_text = qp.call("help", algorithm).stdout
                arguments, _, results = help_text.partition("\nOutputs\n")
                for name in inputs:
                    self.assertRegex(arguments, rf"(?m)^{name}: ")
                for name in outputs:
                    self.assertRegex(results, rf"(?m)^{name}: ")

    def test_packaged_zip_loads(self):
        folder = support.temp_folder(self)
        proc = subprocess.run(["bash", os.path.join(support.PLUGIN_PARENT, "package.sh"), folder],
                              capture_output=True, text=True, check=True)
        plugins = os.path.join(folder, "plugins")
        with zipfile.ZipFile(proc.stdout.strip()) as z:
            self.assertTrue(all(n.startswith("talvenl/") for n in z.namelist()))
            self.assertFalse([n for n in z.namelist() if "__pycache__" in n])
            z.extractall(plugins)
        qp = support.QgisProcess(support.temp_folder(self), plugin_path=plugins)
        listing = qp.call("list").stdout
        for algorithm in ("prepare", "run", "check", "paramgrid", "validate"):
            self.assertIn(f"talvenl:{algorithm}", listing)

    def test_missing_or_old_talven_is_named(self):
        folder = support.temp_folder(self)
        old = os.path.join(folder, "talven-l")
        with open(old, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\necho 'talven-l 0.1.9'\n")
        os.chmod(old, 0o755)
        nowhere = os.path.join(folder, "nowhere", "talven-l")
        demo = support.demo_copy(os.path.join(folder, "demo"))
        qp = qgis_process_for(self, talven=None)
        cases = [
            (nowhere, ["talven-l is missing", nowhere]),
            (old, ["too old", "0.1.9", "0.2.0", old]),
        ]
        # Without a setting the plugin also looks under the usual install
        # prefixes: "missing" only where none holds a talven-l.
        installed = [p for p in runner.install_prefixes()
                     if os.access(os.path.join(p, "bin", "talven-l"), os.X_OK)]
        if not installed:
            cases.insert(0, ("", ["talven-l is missing", "not on PATH", "/usr/bin/talven-l",
                                  "Processing"]))
        for setting, words in cases:
            with self.subTest(setting=setting):
                qp.set_executable(setting)
                out_dir = os.path.join(folder, "out")
                code, _, output = qp.run("talvenl:run", LEVEL=1, LUS=demo["lus"],
                                         TABLE=demo["table"], OUTPUT_DIR=out_dir)
                self.assertNotEqual(code, 0)
                for w in words:
                    self.assertIn(w, output)
                self.assertEqual(support.files_in(out_dir), set())


@needs_current_talven
class CommandLineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.qp = qgis_process_for(cls)

    def setUp(self):
        self.folder = support.temp_folder(self)
        self.demo = support.demo_copy(os.path.join(self.folder, "demo"))

    def test_run_writes_what_the_command_writes(self):
        cases = [
            dict(LEVEL=2, FORMAT=0, THREADS=2),
            dict(LEVEL=3, FORMAT=1, UNCERTAINTY=1, GENERATOR=2, SAMPLES=50, SEED=4294967295,
                 THREADS=1),
        ]
        for case in cases:
            with self.subTest(**case):
                ours = os.path.join(self.folder, f"qgis-{case['LEVEL']}")
                theirs = os.path.join(self.folder, f"cli-{case['LEVEL']}")
                code, results, output = self.qp.run(
                    "talvenl:run", LUS=self.demo["lus"], TABLE=self.demo["table"],
                    DDN=self.demo["ddn"], SLOPE=self.demo["slope"], OUTPUT_DIR=ours, **case)
                self.assertEqual(code, 0, output)
                args = ["run", "--level", str(case["LEVEL"]), "--lus", self.demo["lus"],
                        "--table", self.demo["table"], "--ddn", self.demo["ddn"],
                        "--slope", self.demo["slope"], "--out-dir", theirs,
                        "--format", ["asc", "gtiff"][case["FORMAT"]],
                        "--generator", str(case.get("GENERATOR", 1)),
                        "--samples", str(case.get("SAMPLES", 200)),
                        "--seed", str(case.get("SEED", 5489)), "--threads", str(case["THREADS"])]
                if case.get("UNCERTAINTY"):
                    args.append("--uncertainty")
                support.talven(*args)
                support.assert_same_outputs(self, ours, theirs)
                extension = ".tif" if case["FORMAT"] == 1 else ".grd"
                keys = ["PSI", "SDRL", "SSY", "IDL"] + (["PSI_SE"] if case.get("UNCERTAINTY") else [])
                for key in keys:
                    self.assertEqual(results[key], os.path.join(ours, key.lower() + extension))
                    self.assertTrue(os.path.isfile(results[key]))
                self.assertTrue(os.path.isfile(results["SUMMARY"]))
                self.assertTrue(os.path.isfile(results["MANIFEST"]))

    def test_hydrology_run_writes_what_the_command_writes(self):
        prepared = os.path.join(self.folder, "prepared")
        support.talven("prepare", "--dem", support.demo_dem(os.path.join(self.folder, "dem.asc")),
                       "--channel-area", "40000", "--all", "--out-dir", prepared)
        area = os.path.join(prepared, "area.asc")
        ours = os.path.join(self.folder, "qgis-hydrology")
        theirs = os.path.join(self.folder, "cli-hydrology")
        code, results, output = self.qp.run(
            "talvenl:run", LEVEL=3, LUS=self.demo["lus"], TABLE=self.demo["table"],
            DDN=self.demo["ddn"], SLOPE=self.demo["slope"], AREA=area,
            HYDROLOGY=self.demo["hydrology"], RECHARGE=35.5, SAMPLES=20, THREADS=2, FORMAT=0,
            OUTPUT_DIR=ours)
        self.assertEqual(code, 0, output)
        support.talven("run", "--level", "3", "--lus", self.demo["lus"], "--table",
                       self.demo["table"], "--ddn", self.demo["ddn"], "--slope",
                       self.demo["slope"], "--area", area, "--hydrology", self.demo["hydrology"],
                       "--recharge", "35.5", "--samples", "20", "--threads", "2",
                       "--out-dir", theirs)
        support.assert_same_outputs(self, ours, theirs)
        self.assertEqual(results["WETNESS"], os.path.join(ours, "wetness.grd"))

    def test_failures_carry_the_command_message(self):
        missing_table = os.path.join(self.folder, "no-such-table.csv")
        cases = [
            (dict(LEVEL=2, TABLE=missing_table, DDN=self.demo["ddn"]),
             ["--table", missing_table, "--ddn", self.demo["ddn"], "--level", "2"]),
            (dict(LEVEL=3, TABLE=self.demo["table"], DDN=self.demo["ddn"]),
             ["--table", self.demo["table"], "--ddn", self.demo["ddn"], "--level", "3"]),
        ]
        for parameters, args in cases:
            with self.subTest(**parameters):
                out_dir = os.path.join(self.folder, "out")
                code, _, output = self.qp.run("talvenl:run", LUS=self.demo["lus"],
                                              OUTPUT_DIR=out_dir, **parameters)
                direct = support.talven("run", "--lus", self.demo["lus"], "--out-dir", out_dir,
                                        *args, check=False)
                self.assertNotEqual(direct.returncode, 0)
                message = re.search(r"talven-l: error: (.*)", direct.stderr).group(1)
                self.assertNotEqual(code, 0)
                self.assertIn(message, output)
                self.assertEqual(support.files_in(out_dir), set())

    def test_check_lists_the_command_problems(self):
        # A table that lacks the last land units: a problem check must report.
        table = os.path.join(self.folder, "short-table.csv")
        with open(self.demo["table"], encoding="ascii") as f:
            lines = f.readlines()
        with open(table, "w", encoding="ascii") as f:
            f.writelines(lines[:12])
        for table_file in (self.demo["table"], table):
            with self.subTest(table=table_file):
                direct = support.talven("check", "--level", "2", "--lus", self.demo["lus"],
                                        "--table", table_file, "--ddn", self.demo["ddn"],
                                        check=False)
                problems = [line for line in direct.stdout.splitlines()
                            if line.startswith(("error: ", "warning: "))]
                code, results, output = self.qp.run("talvenl:check", LEVEL=2,
                                                    LUS=self.demo["lus"], TABLE=table_file,
                                                    DDN=self.demo["ddn"])
                self.assertEqual(code, 0, output)
                self.assertEqual(results["PROBLEMS"], "\n".join(problems))
                self.assertEqual(results["ERRORS"],
                                 sum(1 for p in problems if p.startswith("error: ")))
                for p in problems:
                    self.assertIn(p, output)
        self.assertNotEqual(direct.returncode, 0, "the short table should stop a run")

    def test_paramgrid_and_validate_write_what_the_command_writes(self):
        ours = os.path.join(self.folder, "mobility.tif")
        theirs = os.path.join(self.folder, "mobility-cli.tif")
        code, results, output = self.qp.run("talvenl:paramgrid", LEVEL=2, LUS=self.demo["lus"],
                                            TABLE=self.demo["table"], DDN=self.demo["ddn"],
                                            COLUMN=16, OUT=ours)
        self.assertEqual(code, 0, output)
        self.assertEqual(results["OUT"], ours)
        support.talven("param-grid", "--level", "2", "--lus", self.demo["lus"], "--table",
                       self.demo["table"], "--ddn", self.demo["ddn"], "--column", "16",
                       "--out", theirs)
        with open(ours, "rb") as a, open(theirs, "rb") as b:
            self.assertEqual(a.read(), b.read())

        run_dir = os.path.join(self.folder, "run")
        support.talven("run", "--level", "2", "--lus", self.demo["lus"], "--table",
                       self.demo["table"], "--ddn", self.demo["ddn"], "--out-dir", run_dir)
        inventory = write_inventory(self.demo["slope"], os.path.join(self.folder, "inv.asc"))
        psi = os.path.join(run_dir, "psi.grd")
        ours_dir = os.path.join(self.folder, "validate-qgis")
        theirs_dir = os.path.join(self.folder, "validate-cli")
        code, results, output = self.qp.run("talvenl:validate", PSI=psi, INVENTORY=inventory,
                                            OUTPUT_DIR=ours_dir)
        self.assertEqual(code, 0, output)
        os.makedirs(theirs_dir)
        direct = support.talven("validate", "--psi", psi, "--inventory", inventory,
                                "--out-dir", theirs_dir)
        auc = float(re.search(r"AUC (\S+)", direct.stdout).group(1))
        self.assertEqual(results["AUC"], auc)
        self.assertEqual(results["CSV"], os.path.join(ours_dir, "validation.csv"))
        support.assert_same_outputs(self, ours_dir, theirs_dir)


def write_inventory(slope_path, path, threshold=0.9):
    """An inventory grid on the slope grid: 1 where the slope exceeds the
    threshold, else 0, no-data kept."""
    with open(slope_path, encoding="ascii") as f:
        lines = f.read().splitlines()
    header = lines[:6]
    nodata = next(line.split()[1] for line in header if line.lower().startswith("nodata_value"))
    rows = []
    for line in lines[6:]:
        rows.append(" ".join(v if v == nodata else ("1" if float(v) > threshold else "0")
                             for v in line.split()))
    with open(path, "w", encoding="ascii") as f:
        f.write("\n".join(header + rows) + "\n")
    return path


if __name__ == "__main__":
    unittest.main()
