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
from talvenl.algorithms import TABLE_COLUMNS as COLUMNS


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
            "talvenl:prepare": (["DEM", "CHANNEL_AREA", "CHANNELS", "ALL", "FORMAT", "OUTPUT_DIR"],
                                ["SLOPE", "DDN"]),
            "talvenl:table": (["INPUT", "OUTPUT"], ["OUTPUT"]),
            "talvenl:run": (["LEVEL", "LUS", "TABLE", "DDN", "SLOPE", "SAMPLES", "GENERATOR",
                             "SEED", "THREADS", "UNCERTAINTY", "AREA", "HYDROLOGY", "RECHARGE",
                             "BAND_ROWS", "FORMAT", "OUTPUT_DIR"],
                            ["PSI", "SDRL", "SSY", "IDL", "SUMMARY", "MANIFEST"]),
            "talvenl:check": (["LEVEL", "LUS", "TABLE", "DDN", "SLOPE", "SAMPLES", "GENERATOR",
                               "SEED", "THREADS", "AREA", "HYDROLOGY", "RECHARGE"],
                              ["PROBLEMS", "ERRORS", "WARNINGS"]),
            "talvenl:paramgrid": (["LEVEL", "LUS", "TABLE", "DDN", "COLUMN", "OUT"], ["OUT"]),
            "talvenl:validate": (["PSI", "INVENTORY", "PNG", "OUTPUT_DIR", "HTML"],
                                 ["AUC", "CELLS", "LANDSLIDE_CELLS", "STABLE_CELLS", "CSV",
                                  "HTML"]),
        }
        listed = set(re.findall(r"talvenl:\w+", listing))
        self.assertEqual(listed, set(expected))
        for algorithm, (inputs, outputs) in expected.items():
            with self.subTest(algorithm=algorithm):
                help_text = qp.call("help", algorithm).stdout
                arguments = support.argument_help(help_text)
                # Every parameter, and only those, each with its own help.
                self.assertEqual(list(arguments), inputs)
                for name, (description, text) in arguments.items():
                    self.assertGreater(len(text), 20, f"{algorithm} {name} has no help")
                    self.assertNotEqual(text, description)
                # The description of the algorithm lists them too, for the
                # dialog's help panel.
                description = help_text.partition("\nArguments\n")[0]
                for name in inputs:
                    self.assertIn(f"</b> {name}", description)
                results = help_text.partition("\nOutputs\n")[2]
                for name in outputs:
                    self.assertRegex(results, rf"(?m)^{name}: ")
        run_help = qp.call("help", "talvenl:run").stdout
        self.assertEqual(support.enum_options(run_help, "LEVEL"),
                         ["I: land units", "II: land units, per-pixel delivery",
                          "III: per pixel"])
        self.assertEqual(support.enum_options(run_help, "GENERATOR"),
                         ["Gamma ratio", "Inverse beta"])
        # SSY's unit follows from the table's: kN/ha/yr with unit weights in kN/m³.
        self.assertIn("SSY, the specific sediment yield by landslides (kN/ha/yr", run_help)
        # The run's help shows the 17 columns of the table with their units.
        for column in ("cohesion_min (kPa)", "friction_max (degrees)", "unit_weight_min (kN/m³)",
                       "slope_max (m/m)", "runout_length (m)", "return_period (years)"):
            self.assertIn(column, run_help)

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
        for algorithm in ("prepare", "table", "run", "check", "paramgrid", "validate"):
            self.assertIn(f"talvenl:{algorithm}", listing)
        with zipfile.ZipFile(proc.stdout.strip()) as z:
            with open(os.path.join(support.REPO, "src", "app", "images", "icon.png"), "rb") as f:
                self.assertEqual(z.read("talvenl/icon.png"), f.read())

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
                code, _, output = qp.run("talvenl:run", LEVEL=0, LUS=demo["lus"],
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
        cls.options = {}
        for algorithm in ("run", "paramgrid"):
            help_text = cls.qp.call("help", f"talvenl:{algorithm}").stdout
            cls.options[algorithm] = {name: support.enum_options(help_text, name)
                                      for name in ("LEVEL", "GENERATOR", "FORMAT")
                                      if f"\n{name}: " in help_text}

    def option(self, parameter, name, algorithm="run"):
        """The index qgis_process takes for the option called name."""
        return self.options[algorithm][parameter].index(name)

    def setUp(self):
        self.folder = support.temp_folder(self)
        self.demo = support.demo_copy(os.path.join(self.folder, "demo"))

    def test_run_writes_what_the_command_writes(self):
        # Options by name; the command line takes their numbers.
        cases = [
            (dict(LEVEL="II: land units, per-pixel delivery",
                  FORMAT="ESRI ASCII grid (.grd / .asc)", THREADS=2),
             ["--level", "2", "--format", "asc", "--threads", "2"]),
            (dict(LEVEL="III: per pixel", FORMAT="GeoTIFF (.tif)", UNCERTAINTY=1,
                  GENERATOR="Inverse beta", SAMPLES=50, SEED=4294967295, THREADS=1,
                  BAND_ROWS=7),
             ["--level", "3", "--format", "gtiff", "--uncertainty", "--generator", "2",
              "--samples", "50", "--seed", "4294967295", "--threads", "1", "--band-rows", "7"]),
            (dict(LEVEL="I: land units", GENERATOR="Gamma ratio", SEED=0),
             ["--level", "1", "--generator", "1", "--seed", "0"]),
        ]
        for n, (case, cli_args) in enumerate(cases):
            with self.subTest(**case):
                parameters = dict(case)
                for name in ("LEVEL", "GENERATOR", "FORMAT"):
                    if name in parameters:
                        parameters[name] = self.option(name, parameters[name])
                ours = os.path.join(self.folder, f"qgis-{n}")
                theirs = os.path.join(self.folder, f"cli-{n}")
                code, results, output = self.qp.run(
                    "talvenl:run", LUS=self.demo["lus"], TABLE=self.demo["table"],
                    DDN=self.demo["ddn"], SLOPE=self.demo["slope"], OUTPUT_DIR=ours,
                    **parameters)
                self.assertEqual(code, 0, output)
                support.talven("run", "--lus", self.demo["lus"], "--table", self.demo["table"],
                               "--ddn", self.demo["ddn"], "--slope", self.demo["slope"],
                               "--out-dir", theirs, *cli_args)
                support.assert_same_outputs(self, ours, theirs)
                extension = ".tif" if "gtiff" in cli_args else ".grd"
                keys = ["PSI", "SDRL", "SSY", "IDL"] + (["PSI_SE"] if case.get("UNCERTAINTY") else [])
                for key in keys:
                    self.assertEqual(results[key], os.path.join(ours, key.lower() + extension))
                    self.assertTrue(os.path.isfile(results[key]))
                self.assertTrue(os.path.isfile(results["SUMMARY"]))
                self.assertTrue(os.path.isfile(results["MANIFEST"]))

    def test_options_that_do_not_go_together_are_refused_before_any_process_starts(self):
        # A talven-l that notes every start: a refusal must start none.
        marker = os.path.join(self.folder, "started")
        home = support.temp_folder(self)
        qp = support.QgisProcess(home, support.recording_talven(os.path.join(home, "bin"),
                                                                  marker))
        demo = self.demo
        prepared = os.path.join(self.folder, "prepared")
        support.talven("prepare", "--dem", support.demo_dem(os.path.join(self.folder, "dem.asc")),
                       "--channel-area", "40000", "--all", "--out-dir", prepared)
        area = os.path.join(prepared, "area.asc")
        dem = os.path.join(self.folder, "dem.asc")
        lus = ["--lus", demo["lus"], "--table", demo["table"]]
        level = {n: self.option("LEVEL", name) for n, name in
                 ((1, "I: land units"), (2, "II: land units, per-pixel delivery"),
                  (3, "III: per pixel"))}
        hydrology = dict(AREA=area, HYDROLOGY=demo["hydrology"], RECHARGE=80)
        hydrology_args = ["--area", area, "--hydrology", demo["hydrology"], "--recharge", "80"]
        # algorithm, parameters, the command line given the same, the parameter named
        cases = [
            ("run", dict(LEVEL=level[3], DDN=demo["ddn"]),
             ["run", "--level", "3", "--ddn", demo["ddn"]] + lus, "Slope gradient"),
            ("run", dict(LEVEL=level[2]), ["run", "--level", "2"] + lus, "Connectivity distance"),
            ("run", dict(LEVEL=level[3], SLOPE=demo["slope"]),
             ["run", "--level", "3", "--slope", demo["slope"]] + lus, "Connectivity distance"),
            ("check", dict(LEVEL=level[3], DDN=demo["ddn"]),
             ["check", "--level", "3", "--ddn", demo["ddn"]] + lus, "Slope gradient"),
            ("run", dict(LEVEL=level[3], DDN=demo["ddn"], SLOPE=demo["slope"], RECHARGE=80),
             ["run", "--level", "3", "--ddn", demo["ddn"], "--slope", demo["slope"],
              "--recharge", "80"] + lus, "Hydrology"),
            ("run", dict(LEVEL=level[3], DDN=demo["ddn"], SLOPE=demo["slope"], AREA=area,
                         HYDROLOGY=demo["hydrology"]),
             ["run", "--level", "3", "--ddn", demo["ddn"], "--slope", demo["slope"], "--area",
              area, "--hydrology", demo["hydrology"]] + lus, "Hydrology"),
            ("run", dict(LEVEL=level[2], DDN=demo["ddn"], **hydrology),
             ["run", "--level", "2", "--ddn", demo["ddn"]] + hydrology_args + lus, "Hydrology"),
            ("paramgrid", dict(LEVEL=self.option("LEVEL", "III: per pixel", "paramgrid"),
                               COLUMN=16, OUT=os.path.join(self.folder, "out", "m.asc")),
             ["param-grid", "--level", "3", "--column", "16", "--out",
              os.path.join(self.folder, "out", "m.asc")] + lus, "Connectivity distance"),
            ("prepare", dict(DEM=dem, CHANNEL_AREA=0),
             ["prepare", "--dem", dem, "--channel-area", "0"], "Channel area"),
        ]
        out_dir = os.path.join(self.folder, "out")
        for algorithm, parameters, cli_args, parameter in cases:
            with self.subTest(algorithm=algorithm, cli=" ".join(cli_args[:3])):
                if algorithm in ("run", "check"):
                    parameters = dict(LUS=demo["lus"], TABLE=demo["table"], **parameters)
                if algorithm == "paramgrid":
                    parameters = dict(LUS=demo["lus"], TABLE=demo["table"], **parameters)
                if algorithm in ("run", "prepare"):
                    parameters["OUTPUT_DIR"] = out_dir
                    cli_args = cli_args + ["--out-dir", out_dir]
                direct = support.talven(*cli_args, check=False)
                self.assertEqual(direct.returncode, 2, direct.stderr)
                message = re.search(r"talven-l: error: (.*)", direct.stderr).group(1)
                code, _, output = qp.run(f"talvenl:{algorithm}", **parameters)
                self.assertNotEqual(code, 0)
                self.assertIn(f"{parameter}", output)
                self.assertIn(message, output)
                self.assertFalse(os.path.exists(marker), f"talven-l was started: {output}")
                self.assertEqual(support.files_in(out_dir), set())
        # The same talven-l is started once the options go together.
        code, _, output = qp.run("talvenl:run", LEVEL=level[3], LUS=demo["lus"],
                                 TABLE=demo["table"], DDN=demo["ddn"], SLOPE=demo["slope"],
                                 SAMPLES=10, OUTPUT_DIR=out_dir, **hydrology)
        self.assertEqual(code, 0, output)
        self.assertTrue(os.path.exists(marker))

    def test_hydrology_run_writes_what_the_command_writes(self):
        prepared = os.path.join(self.folder, "prepared")
        support.talven("prepare", "--dem", support.demo_dem(os.path.join(self.folder, "dem.asc")),
                       "--channel-area", "40000", "--all", "--out-dir", prepared)
        area = os.path.join(prepared, "area.asc")
        ours = os.path.join(self.folder, "qgis-hydrology")
        theirs = os.path.join(self.folder, "cli-hydrology")
        code, results, output = self.qp.run(
            "talvenl:run", LEVEL=self.option("LEVEL", "III: per pixel"), LUS=self.demo["lus"],
            TABLE=self.demo["table"],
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
            (dict(LEVEL=self.option("LEVEL", "II: land units, per-pixel delivery"),
                  TABLE=missing_table, DDN=self.demo["ddn"]),
             ["--table", missing_table, "--ddn", self.demo["ddn"], "--level", "2"]),
            (dict(LEVEL=self.option("LEVEL", "III: per pixel"), TABLE=self.demo["table"],
                  DDN=self.demo["ddn"]),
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
                level_ii = self.option("LEVEL", "II: land units, per-pixel delivery")
                code, results, output = self.qp.run("talvenl:check", LEVEL=level_ii,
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
        level_ii = self.option("LEVEL", "II: land units, per-pixel delivery", "paramgrid")
        code, results, output = self.qp.run("talvenl:paramgrid", LEVEL=level_ii,
                                            LUS=self.demo["lus"],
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
                                            PNG=0, OUTPUT_DIR=ours_dir)
        self.assertEqual(code, 0, output)
        os.makedirs(theirs_dir)
        direct = support.talven("validate", "--psi", psi, "--inventory", inventory,
                                "--out-dir", theirs_dir)
        auc = float(re.search(r"AUC (\S+)", direct.stdout).group(1))
        self.assertEqual(results["AUC"], auc)
        self.assertEqual(results["CSV"], os.path.join(ours_dir, "validation.csv"))
        support.assert_same_outputs(self, ours_dir, theirs_dir)


    def test_validate_with_points_and_polygons(self):
        # The PSI of a level II run, with a reference system.
        run_dir = os.path.join(self.folder, "run")
        support.talven("run", "--level", "2", "--lus", self.demo["lus"], "--table",
                       self.demo["table"], "--ddn", self.demo["ddn"], "--out-dir", run_dir)
        psi = os.path.join(run_dir, "psi.grd")
        with open(os.path.join(run_dir, "psi.prj"), "w", encoding="ascii") as f:
            f.write(support.utm33n_esri_wkt())
        grid = support.AsciiGrid(psi)
        # Landslide cells by (row, column), and the features that mark them:
        # points inside their cell (not only at the centre), polygons whose
        # edges run through cells (each touched cell is marked, even when the
        # polygon covers less than half of it).
        point_cells = [(40, 60), (41, 60), (100, 150), (200, 30), (120, 260), (10, 11)]
        points = [grid.point(r, c, dx, dy) for (r, c), (dx, dy) in
                  zip(point_cells, [(0.5, 0.5), (0.1, 0.9), (0.9, 0.1), (0.5, 0.2), (0.7, 0.7),
                                    (0.3, 0.6)])]
        # a rectangle from 0.8 into column 50 to 0.2 into column 54, from
        # 0.9 into row 80 to 0.1 into row 83, and a small square over four cells
        rectangles = [((80, 50), (83, 54), (0.9, 0.8), (0.1, 0.2)),
                      ((150, 200), (151, 201), (0.5, 0.5), (0.6, 0.6))]
        polygon_cells = {(r, c) for r in range(80, 84) for c in range(50, 55)}
        polygon_cells |= {(r, c) for r in (150, 151) for c in (200, 201)}
        polygons = [grid.rectangle(*r) for r in rectangles]
        cases = [
            ("points", "EPSG:32633", [("Point", p) for p in points], set(point_cells)),
            ("points-wgs84", "EPSG:4326", [("Point", p) for p in points], set(point_cells)),
            ("polygons", "EPSG:32633", [("Polygon", p) for p in polygons], polygon_cells),
            ("polygons-wgs84", "EPSG:4326", [("Polygon", p) for p in polygons], polygon_cells),
        ]
        for name, crs, features, cells in cases:
            with self.subTest(name=name):
                layer = support.write_vector(os.path.join(self.folder, f"{name}.gpkg"), crs,
                                             features)
                raster = grid.write_marks(os.path.join(self.folder, f"{name}.asc"), cells)
                ours = os.path.join(self.folder, f"qgis-{name}")
                theirs = os.path.join(self.folder, f"cli-{name}")
                html_path = os.path.join(self.folder, f"{name}.html")
                code, results, output = self.qp.run("talvenl:validate", PSI=psi,
                                                    INVENTORY=layer, OUTPUT_DIR=ours,
                                                    HTML=html_path)
                self.assertEqual(code, 0, output)
                os.makedirs(theirs)
                direct = support.talven("validate", "--psi", psi, "--inventory", raster,
                                        "--out-dir", theirs, "--png")
                auc = float(re.search(r"AUC (\S+)", direct.stdout).group(1))
                counts = re.search(r"(\d+) cells, (\d+) landslide cells, (\d+) stable",
                                   direct.stdout).groups()
                self.assertEqual(results["AUC"], auc)
                self.assertEqual((results["CELLS"], results["LANDSLIDE_CELLS"],
                                  results["STABLE_CELLS"]), tuple(int(c) for c in counts))
                with_psi = sum(1 for r, c in cells if grid.has_data(r, c))
                self.assertGreater(with_psi, 0)
                self.assertEqual(results["LANDSLIDE_CELLS"], with_psi)
                with open(os.path.join(ours, "validation.csv"), "rb") as a, \
                        open(os.path.join(theirs, "validation.csv"), "rb") as b:
                    self.assertEqual(a.read(), b.read())
                # The report shows the AUC, the counts and both pictures.
                self.assertEqual(results["HTML"], html_path)
                with open(html_path, encoding="utf-8") as f:
                    report = f.read()
                self.assertIn(f"{auc:.6f}", report)
                self.assertIn(f"<td>{with_psi}</td>", report)
                for picture in ("roc.png", "success-rate.png"):
                    self.assertIn(f"file://{os.path.join(ours, picture)}", report)
                    self.assertTrue(os.path.isfile(os.path.join(ours, picture)))
                # The rasterised inventory, a temporary file, is gone.
                temporary = re.search(r"--inventory=(\S+)", output).group(1)
                self.assertFalse(os.path.exists(temporary))
        # A line layer is neither points nor polygons: refused, naming it.
        lines = support.write_vector(os.path.join(self.folder, "lines.gpkg"), "EPSG:32633",
                                     [("LineString", points[:2])])
        code, _, output = self.qp.run("talvenl:validate", PSI=psi, INVENTORY=lines,
                                      OUTPUT_DIR=os.path.join(self.folder, "lines"))
        self.assertNotEqual(code, 0)
        self.assertIn("holds lines: give points, polygons or a raster", output)

    def test_table_from_named_columns(self):
        names = [name for name, _, _ in COLUMNS]
        with open(self.demo["table"], encoding="ascii") as f:
            rows = [line.split() for line in f if line.strip()]
        # Columns shuffled, some in capitals, an extra one; rows shuffled
        # with their unit codes.
        order = [16, 3, 0, 12, 7, 1, 9, 5, 14, 2, 11, 6, 15, 8, 4, 13, 10]
        shuffled = [7, 2, 15, 0, 11, 4, 9, 13, 1, 6, 14, 3, 10, 5, 12, 8]
        named = os.path.join(self.folder, "named.csv")
        with open(named, "w", encoding="ascii") as f:
            f.write(",".join(["note", "Unit"] + [names[i].upper() if i % 3 == 0 else names[i]
                                                 for i in order]) + "\n")
            for r in shuffled:
                f.write(",".join([f"row {r}", str(r + 1)] + [rows[r][i] for i in order]) + "\n")
        written = os.path.join(self.folder, "written.csv")
        code, results, output = self.qp.run("talvenl:table", INPUT=named, OUTPUT=written)
        self.assertEqual(code, 0, output)
        self.assertEqual(results["OUTPUT"], written)
        with open(written, encoding="ascii") as f:
            lines = [line.split() for line in f]
        self.assertEqual([[float(v) for v in line] for line in lines],
                         [[float(v) for v in row] for row in rows])
        # talven-l computes the same from it as from the demo's table.
        runs = []
        for table in (self.demo["table"], written):
            out = os.path.join(self.folder, f"run-{len(runs)}")
            support.talven("run", "--level", "2", "--lus", self.demo["lus"], "--table", table,
                           "--ddn", self.demo["ddn"], "--out-dir", out, "--quiet")
            runs.append(out)
        for name in ("psi.grd", "sdrl.grd", "ssy.grd", "idl.grd", "summary.csv"):
            with open(os.path.join(runs[0], name), "rb") as a, \
                    open(os.path.join(runs[1], name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)

        header = ",".join(["unit"] + names)
        good = ",".join(["1"] + rows[0])
        cases = [
            ("no column", ",".join(["unit"] + names[:-1]) + "\n" + ",".join(["1"] + rows[0][:-1]),
             ["'return_period'"]),
            ("not a number", header + "\n" + ",".join(["1"] + rows[0][:4] + ["0.15m"]
                                                      + rows[0][5:]),
             ["row 1", "'ru_min'", "0.15m"]),
            ("empty", header + "\n" + ",".join(["1"] + rows[0][:5] + [""] + rows[0][6:]),
             ["row 1", "'ru_max'"]),
            ("a gap in the codes", header + "\n" + good + "\n" + ",".join(["3"] + rows[1]),
             ["row 2", "unit '3'", "1..2"]),
            ("a code twice", header + "\n" + good + "\n" + good, ["row 2", "unit 1", "row 1"]),
        ]
        for name, text, words in cases:
            with self.subTest(case=name):
                bad = os.path.join(self.folder, "bad.csv")
                with open(bad, "w", encoding="ascii") as f:
                    f.write(text + "\n")
                code, _, output = self.qp.run("talvenl:table", INPUT=bad, OUTPUT=written)
                self.assertNotEqual(code, 0)
                for w in words:
                    self.assertIn(w, output)
                # The earlier table is untouched.
                with open(written, encoding="ascii") as f:
                    self.assertEqual(len(f.readlines()), len(rows))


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
