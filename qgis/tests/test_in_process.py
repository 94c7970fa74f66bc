"""The plugin inside a QGIS application (qgis.testing): chained algorithms,
cancel, layers that are not plain files, the reference system and the
default styles of the outputs."""

import configparser
import filecmp
import math
import os
import re
import sys
import unittest
import zipfile

import support
from support import needs_current_talven

from qgis.testing import start_app

APP = start_app()
sys.path.append("/usr/share/qgis/python/plugins")  # Processing's Python side

from qgis.core import (QgsApplication, QgsCoordinateReferenceSystem,  # noqa: E402
                       QgsProcessingContext, QgsProcessingException, QgsProcessingFeedback,
                       QgsProcessingOutputLayerDefinition, QgsProcessingParameterDefinition,
                       QgsFeature, QgsGeometry, QgsPointXY, QgsProject, QgsRasterLayer,
                       QgsSettings, QgsVectorLayer)
from processing.core.Processing import Processing  # noqa: E402
from processing.gui.Postprocessing import handleAlgorithmResults  # noqa: E402
import processing  # noqa: E402

import talvenl  # noqa: E402
from talvenl import algorithms, runner, styles  # noqa: E402

Processing.initialize()
PLUGIN = talvenl.classFactory(None)
PLUGIN.initProcessing()
QgsSettings().setValue("Processing/Configuration/" + runner.SETTING_NAME, support.TALVEN_L)


def option_index(algorithm_id, parameter, option):
    """The index of an enumeration's option, found by its name."""
    definition = QgsApplication.processingRegistry().algorithmById(algorithm_id) \
        .parameterDefinition(parameter)
    return definition.options().index(option)


LEVEL_I, LEVEL_II, LEVEL_III = (
    option_index("talvenl:run", "LEVEL", name)
    for name in ("I: land units", "II: land units, per-pixel delivery", "III: per pixel"))

# A projected system for inputs that carry one.
UTM_33N = QgsCoordinateReferenceSystem("EPSG:32633")


def run_algorithm(algorithm, parameters, feedback=None, load=False):
    """Runs an algorithm as the toolbox does; with load, its output layers
    are then loaded into the project as the toolbox loads them."""
    context = QgsProcessingContext()
    context.setProject(QgsProject.instance())
    feedback = feedback or QgsProcessingFeedback()
    results = processing.run(algorithm, parameters, context=context, feedback=feedback,
                             onFinish=handleAlgorithmResults if load else None)
    return results, context


def write_grid(path, rows, cellsize=20.0, nodata=-9999):
    with open(path, "w", encoding="ascii") as f:
        f.write(f"ncols {len(rows[0])}\nnrows {len(rows)}\nxllcorner 0\nyllcorner 0\n"
                f"cellsize {cellsize}\nNODATA_value {nodata}\n")
        for row in rows:
            f.write(" ".join(str(v) for v in row) + "\n")
    return path


class ProviderTest(unittest.TestCase):
    def test_provider_is_registered(self):
        provider = QgsApplication.processingRegistry().providerById("talvenl")
        self.assertIsNotNone(provider)
        self.assertEqual(provider.name(), "TALVEN-L")
        self.assertEqual(sorted(a.id() for a in provider.algorithms()),
                         ["talvenl:check", "talvenl:paramgrid", "talvenl:prepare",
                          "talvenl:run", "talvenl:table", "talvenl:validate"])
        self.assertFalse(provider.icon().isNull())
        self.assertTrue(filecmp.cmp(algorithms.ICON,
                                    os.path.join(support.REPO, "src", "app", "images", "icon.png"),
                                    shallow=False))

    def test_groups_help_and_metadata(self):
        provider = QgsApplication.processingRegistry().providerById("talvenl")
        groups = {a.name(): a.group() for a in provider.algorithms()}
        self.assertEqual(groups, {"prepare": "Inputs", "table": "Inputs", "check": "Inputs",
                                  "run": "Simulation", "paramgrid": "Results",
                                  "validate": "Results"})
        meta = configparser.ConfigParser(interpolation=None)
        meta.read(os.path.join(support.PLUGIN_PARENT, "talvenl", "metadata.txt"),
                  encoding="utf-8")
        general = meta["general"]
        repository = general["repository"]
        self.assertTrue(repository.startswith("https://"))
        self.assertTrue(general["homepage"].startswith(repository))
        self.assertTrue(general["tracker"].startswith(repository))
        for key in ("about", "changelog", "icon"):
            self.assertTrue(general[key].strip(), key)
        self.assertTrue(os.path.isfile(os.path.join(support.PLUGIN_PARENT, "talvenl",
                                                    general["icon"])))
        # Each Help button opens a section of the QGIS page of the guide.
        with open(os.path.join(support.REPO, "docs", "qgis.md"), encoding="utf-8") as f:
            anchors = {re.sub(r"[^a-z0-9 _-]", "", line.lstrip("#").strip().lower())
                       .replace(" ", "-") for line in f if line.startswith("#")}
        for algorithm in provider.algorithms():
            with self.subTest(algorithm=algorithm.id()):
                url, _, anchor = algorithm.helpUrl().partition("#")
                self.assertEqual(url, repository + "/blob/main/docs/qgis.md")
                self.assertIn(anchor, anchors)
                for parameter in algorithm.parameterDefinitions():
                    self.assertTrue(parameter.help(), f"{parameter.name()} has no help")

    def test_validation_report_goes_to_the_results_viewer(self):
        algorithm = QgsApplication.processingRegistry().algorithmById("talvenl:validate")
        self.assertEqual(algorithm.outputDefinition("HTML").type(), "outputHtml")

    def test_advanced_group(self):
        registry = QgsApplication.processingRegistry()
        expected = {"talvenl:run": {"GENERATOR", "SEED", "THREADS", "BAND_ROWS", "FORMAT"},
                    "talvenl:check": {"GENERATOR", "SEED", "THREADS"},
                    "talvenl:prepare": {"FORMAT"}}
        for algorithm, names in expected.items():
            with self.subTest(algorithm=algorithm):
                definitions = registry.algorithmById(algorithm).parameterDefinitions()
                advanced = {p.name() for p in definitions
                            if p.flags() & QgsProcessingParameterDefinition.FlagAdvanced}
                self.assertEqual(advanced, names)


class StyleTest(unittest.TestCase):
    def test_log_stops(self):
        cases = [
            # smallest positive, maximum -> stops
            ((None, None), None),
            ((0.0, 0.0), None),
            ((2.5, 2.5), [2.5]),
            ((1e-3, 10.0), [10 ** e for e in (-3, -2, -1, 0, 1)]),
            # tiny values do not stretch the ramp beyond five decades
            ((1e-12, 100.0), [10 ** e for e in (-3, -2, -1, 0, 1, 2)]),
        ]
        for (low, high), expected in cases:
            with self.subTest(low=low, high=high):
                stops = styles.log_stops(low, high, count=len(expected) if expected else 7)
                if expected is None:
                    self.assertIsNone(stops)
                    continue
                self.assertEqual(len(stops), len(expected))
                for s, e in zip(stops, expected):
                    self.assertAlmostEqual(math.log10(s), math.log10(e), places=9)

    def test_output_styles(self):
        folder = support.temp_folder(self)
        psi = QgsRasterLayer(write_grid(os.path.join(folder, "psi.asc"),
                                        [[0, 0.2, -9999], [0.4, 0.5, 0.6]]), "psi")
        ssy = QgsRasterLayer(write_grid(os.path.join(folder, "ssy.asc"),
                                        [[0, 0.01, -9999], [0.3, 12, 250]]), "ssy")
        self.assertTrue(psi.isValid() and ssy.isValid())

        styles.apply_style(psi, "psi")
        renderer = psi.renderer()
        self.assertEqual(renderer.type(), "singlebandpseudocolor")
        self.assertEqual((renderer.classificationMin(), renderer.classificationMax()), (0.0, 1.0))
        items = renderer.shader().rasterShaderFunction().colorRampItemList()
        self.assertEqual([i.value for i in items], [0.0, 0.25, 0.5, 0.75, 1.0])
        self.assertNotEqual(items[0].color, items[-1].color)

        styles.apply_style(ssy, "ssy")
        renderer = ssy.renderer()
        self.assertEqual(renderer.type(), "singlebandpseudocolor")
        values = [i.value for i in renderer.shader().rasterShaderFunction().colorRampItemList()]
        self.assertAlmostEqual(values[0], 0.01)
        self.assertAlmostEqual(values[-1], 250.0)
        ratios = [b / a for a, b in zip(values, values[1:])]
        for r in ratios:
            self.assertAlmostEqual(r, ratios[0], places=9)  # even steps in log10


class DialogTest(unittest.TestCase):
    def test_run_dialog_keeps_every_seed(self):
        from processing.gui.AlgorithmDialog import AlgorithmDialog
        for seed in (0, 5489, 2147483648, 4294967295):
            with self.subTest(seed=seed):
                algorithm = QgsApplication.processingRegistry().createAlgorithmById("talvenl:run")
                dialog = AlgorithmDialog(algorithm)
                dialog.setParameters({"SEED": seed})
                self.assertEqual(dialog.mainWidget().wrappers["SEED"].parameterValue(), seed)
                dialog.close()


@needs_current_talven
class AlgorithmTest(unittest.TestCase):
    def setUp(self):
        self.folder = support.temp_folder(self)
        self.demo = support.demo_copy(os.path.join(self.folder, "demo"))

    def test_prepare_then_run(self):
        dem = support.demo_dem(os.path.join(self.folder, "dem.asc"))
        prepared, _ = run_algorithm("talvenl:prepare", {
            "DEM": dem, "CHANNEL_AREA": 40000, "FORMAT": 1, "ALL": False,
            "OUTPUT_DIR": os.path.join(self.folder, "prepared")})
        QgsProject.instance().removeAllMapLayers()
        self.addCleanup(QgsProject.instance().removeAllMapLayers)
        run_algorithm("talvenl:run", {
            "LEVEL": LEVEL_III, "LUS": self.demo["lus"], "TABLE": self.demo["table"],
            "DDN": prepared["DDN"], "SLOPE": prepared["SLOPE"], "SAMPLES": 40, "THREADS": 2,
            "FORMAT": 1, "OUTPUT_DIR": os.path.join(self.folder, "run")}, load=True)

        cli_prepared = os.path.join(self.folder, "cli-prepared")
        cli_run = os.path.join(self.folder, "cli-run")
        support.talven("prepare", "--dem", dem, "--channel-area", "40000", "--format", "gtiff",
                       "--out-dir", cli_prepared)
        support.talven("run", "--level", "3", "--lus", self.demo["lus"], "--table",
                       self.demo["table"], "--ddn", os.path.join(cli_prepared, "ddn.tif"),
                       "--slope", os.path.join(cli_prepared, "slope.tif"), "--samples", "40",
                       "--threads", "2", "--format", "gtiff", "--out-dir", cli_run)
        support.assert_same_outputs(self, os.path.dirname(prepared["DDN"]), cli_prepared)
        self.assertEqual(prepared["SLOPE"], os.path.join(self.folder, "prepared", "slope.tif"))
        rasters = ["psi.tif", "sdrl.tif", "ssy.tif", "idl.tif", "summary.csv"]
        for name in rasters:
            with open(os.path.join(self.folder, "run", name), "rb") as a, \
                    open(os.path.join(cli_run, name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)

        # The outputs are loaded into the project with their styles.
        loaded = {layer.name(): layer for layer in QgsProject.instance().mapLayers().values()}
        self.assertEqual(set(loaded), {"PSI", "SDRL", "SSY", "IDL"})
        for name, layer in loaded.items():
            self.assertEqual(layer.renderer().type(), "singlebandpseudocolor", name)
        psi = loaded["PSI"].renderer()
        self.assertEqual((psi.classificationMin(), psi.classificationMax()), (0.0, 1.0))
        stops = [i.value for i in
                 loaded["SSY"].renderer().shader().rasterShaderFunction().colorRampItemList()]
        self.assertEqual(len(stops), styles.LOG_STOPS)
        self.assertAlmostEqual(stops[2] / stops[1], stops[1] / stops[0])

    def test_prepare_all_then_hydrology_run(self):
        # The contributing area of prepare's 'All rasters' into a run with
        # the hydrology: the bytes of talven-l run, Wetness loaded.
        dem = support.demo_dem(os.path.join(self.folder, "dem.asc"))
        prepared, _ = run_algorithm("talvenl:prepare", {
            "DEM": dem, "CHANNEL_AREA": 40000, "FORMAT": 0, "ALL": True,
            "OUTPUT_DIR": os.path.join(self.folder, "prepared")})
        QgsProject.instance().removeAllMapLayers()
        self.addCleanup(QgsProject.instance().removeAllMapLayers)
        results, _ = run_algorithm("talvenl:run", {
            "LEVEL": LEVEL_III, "LUS": self.demo["lus"], "TABLE": self.demo["table"],
            "DDN": prepared["DDN"], "SLOPE": prepared["SLOPE"], "AREA": prepared["AREA"],
            "HYDROLOGY": self.demo["hydrology"], "RECHARGE": 80, "SAMPLES": 20, "THREADS": 2,
            "FORMAT": 0, "OUTPUT_DIR": os.path.join(self.folder, "run")}, load=True)
        self.assertEqual(results["WETNESS"], os.path.join(self.folder, "run", "wetness.grd"))
        cli_run = os.path.join(self.folder, "cli-run")
        support.talven("run", "--level", "3", "--lus", self.demo["lus"], "--table",
                       self.demo["table"], "--ddn", prepared["DDN"], "--slope", prepared["SLOPE"],
                       "--area", prepared["AREA"], "--hydrology", self.demo["hydrology"],
                       "--recharge", "80", "--samples", "20", "--threads", "1",
                       "--out-dir", cli_run)
        for name in ("psi.grd", "wetness.grd", "summary.csv"):
            with open(os.path.join(self.folder, "run", name), "rb") as a, \
                    open(os.path.join(cli_run, name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)
        loaded = {layer.name() for layer in QgsProject.instance().mapLayers().values()}
        self.assertEqual(loaded, {"PSI", "SDRL", "SSY", "IDL", "Wetness"})
        # A recharge without the area and the table: talven-l's usage error.
        with self.assertRaises(QgsProcessingException) as raised:
            run_algorithm("talvenl:run", {
                "LEVEL": LEVEL_III, "LUS": self.demo["lus"], "TABLE": self.demo["table"],
                "DDN": prepared["DDN"], "SLOPE": prepared["SLOPE"], "RECHARGE": 80,
                "OUTPUT_DIR": os.path.join(self.folder, "alone")})
        self.assertIn("come together", str(raised.exception))

    def test_every_output_loads_styled_with_its_unit(self):
        QgsProject.instance().removeAllMapLayers()
        self.addCleanup(QgsProject.instance().removeAllMapLayers)
        dem = support.demo_dem(os.path.join(self.folder, "dem.asc"))
        prepared, _ = run_algorithm("talvenl:prepare", {
            "DEM": dem, "CHANNEL_AREA": 40000, "FORMAT": 0, "ALL": True,
            "OUTPUT_DIR": os.path.join(self.folder, "prepared")}, load=True)
        run_algorithm("talvenl:run", {
            "LEVEL": LEVEL_III, "LUS": self.demo["lus"], "TABLE": self.demo["table"],
            "DDN": prepared["DDN"], "SLOPE": prepared["SLOPE"], "AREA": prepared["AREA"],
            "HYDROLOGY": self.demo["hydrology"], "RECHARGE": 80, "SAMPLES": 10,
            "UNCERTAINTY": True, "FORMAT": 1, "OUTPUT_DIR": os.path.join(self.folder, "run")},
            load=True)
        mobility = option_index("talvenl:paramgrid", "COLUMN",
                                "16: mobility (Ddn / Lr at levels II and III)")
        cohesion = option_index("talvenl:paramgrid", "COLUMN", "4: cohesion_min (kPa)")
        for column in (mobility, cohesion):
            run_algorithm("talvenl:paramgrid", {
                "LEVEL": option_index("talvenl:paramgrid", "LEVEL",
                                      "II: land units, per-pixel delivery"),
                "LUS": self.demo["lus"], "TABLE": self.demo["table"], "DDN": prepared["DDN"],
                "COLUMN": column,
                # as the dialog gives it: a file loaded into the project
                "OUT": QgsProcessingOutputLayerDefinition(
                    os.path.join(self.folder, f"param-{column}.tif"), QgsProject.instance())},
                load=True)
        loaded = {layer.name(): layer for layer in QgsProject.instance().mapLayers().values()}
        by_file = {os.path.basename(layer.source()): layer
                   for layer in QgsProject.instance().mapLayers().values()}
        # name: fixed range (None: the data's), unit, logarithmic stops
        ramps = {
            "PSI": ((0.0, 1.0), "", False), "SDRL": ((0.0, 1.0), "", False),
            "IDL": ((0.0, 1.0), "", False), "Wetness": ((0.0, 1.0), "", False),
            "PSI standard error": ((0.0, 0.1), "", False),
            "SSY": (None, "kN/ha/yr", True), "Contributing area": (None, "m²", True),
            "Slope gradient": (None, "m/m", False), "Ddn": (None, "m", False),
            "Filled DEM": (None, "m", False),
        }
        self.assertLessEqual(set(ramps), set(loaded))
        # The legend's heading names the quantity and its unit.
        for name, words in (("SSY", "kN/ha/yr"), ("Slope gradient", "m/m"),
                            ("Contributing area", "m²"), ("PSI", "probability")):
            self.assertIn(words, loaded[name].bandName(1))
        for name, (fixed, unit, logarithmic) in ramps.items():
            with self.subTest(layer=name):
                renderer = loaded[name].renderer()
                self.assertEqual(renderer.type(), "singlebandpseudocolor")
                shader = renderer.shader().rasterShaderFunction()
                values = [i.value for i in shader.colorRampItemList()]
                self.assertEqual(shader.legendSettings().suffix(), f" {unit}" if unit else "")
                labels = [label for label, _ in renderer.legendSymbologyItems()]
                self.assertTrue(all(label.endswith(unit) for label in labels), labels)
                if fixed is not None:
                    self.assertEqual((renderer.classificationMin(),
                                      renderer.classificationMax()), fixed)
                    continue
                low, high = styles.value_range(loaded[name]) if not logarithmic \
                    else styles.positive_range(loaded[name])
                self.assertAlmostEqual(values[-1], high, places=6)
                if logarithmic:
                    self.assertGreater(low, 0)
                    ratios = [b / a for a, b in zip(values, values[1:])]
                    self.assertTrue(all(abs(r / ratios[0] - 1) < 1e-9 for r in ratios), ratios)
                else:
                    self.assertAlmostEqual(values[0], low, places=6)
        classes = {"Flow direction": {0: "outlet", 1: "east", 2: "south-east", 4: "south",
                                      8: "south-west", 16: "west", 32: "north-west",
                                      64: "north", 128: "north-east"},
                   "Channels": {0: "not a channel", 1: "channel"}}
        for name, expected in classes.items():
            with self.subTest(layer=name):
                renderer = loaded[name].renderer()
                self.assertEqual(renderer.type(), "paletted")
                self.assertEqual({int(c.value): c.label for c in renderer.classes()}, expected)
        for column, unit in ((mobility, ""), (cohesion, "kPa")):
            with self.subTest(column=column):
                layer = by_file[f"param-{column}.tif"]
                self.assertIn(f"({unit})" if unit else "mobility", layer.name())
                renderer = layer.renderer()
                self.assertEqual(renderer.type(), "singlebandpseudocolor")
                self.assertEqual(renderer.shader().rasterShaderFunction().legendSettings().suffix(),
                                 f" {unit}" if unit else "")

    def test_validate_with_a_layer_in_memory(self):
        # Points of a layer that is no file, on a PSI without a reference
        # system: the AUC of the command line on the cells they mark.
        run_dir = os.path.join(self.folder, "run")
        support.talven("run", "--level", "2", "--lus", self.demo["lus"], "--table",
                       self.demo["table"], "--ddn", self.demo["ddn"], "--out-dir", run_dir)
        psi = os.path.join(run_dir, "psi.grd")
        grid = support.AsciiGrid(psi)
        cells = [(30, 40), (31, 40), (90, 120), (150, 210), (200, 100)]
        layer = QgsVectorLayer("Point", "slides", "memory")
        features = []
        for r, c in cells:
            feature = QgsFeature()
            feature.setGeometry(QgsGeometry.fromPointXY(QgsPointXY(*grid.point(r, c, 0.2, 0.7))))
            features.append(feature)
        layer.dataProvider().addFeatures(features)
        QgsProject.instance().addMapLayer(layer)
        self.addCleanup(QgsProject.instance().removeMapLayer, layer.id())
        results, _ = run_algorithm("talvenl:validate", {
            "PSI": psi, "INVENTORY": layer.id(), "PNG": False,
            "OUTPUT_DIR": os.path.join(self.folder, "validate")})
        inventory = grid.write_marks(os.path.join(self.folder, "inventory.asc"), set(cells))
        direct = support.talven("validate", "--psi", psi, "--inventory", inventory, "--out-dir",
                                os.path.join(self.folder, "cli"))
        self.assertEqual(results["AUC"], float(re.search(r"AUC (\S+)", direct.stdout).group(1)))
        self.assertEqual(results["LANDSLIDE_CELLS"],
                         sum(1 for r, c in cells if grid.has_data(r, c)))
        self.assertTrue(os.path.isfile(results["HTML"]))

    def test_table_from_a_layer_with_number_fields(self):
        # An attribute table of numbers (not text, as a CSV gives), units in
        # reverse order: the demo's table, number for number.
        names = [name for name, _, _ in algorithms.TABLE_COLUMNS]
        with open(self.demo["table"], encoding="ascii") as f:
            rows = [[float(v) for v in line.split()] for line in f if line.strip()]
        layer = QgsVectorLayer("None?field=unit:integer&"
                               + "&".join(f"field={n}:double" for n in reversed(names)),
                               "units", "memory")
        self.assertTrue(layer.isValid())
        features = []
        for code in range(len(rows), 0, -1):
            feature = QgsFeature(layer.fields())
            feature.setAttributes([code] + list(reversed(rows[code - 1])))
            features.append(feature)
        layer.dataProvider().addFeatures(features)
        QgsProject.instance().addMapLayer(layer)
        self.addCleanup(QgsProject.instance().removeMapLayer, layer.id())
        out = os.path.join(self.folder, "table.txt")
        results, _ = run_algorithm("talvenl:table", {"INPUT": layer.id(), "OUTPUT": out})
        with open(results["OUTPUT"], encoding="ascii") as f:
            self.assertEqual([[float(v) for v in line.split()] for line in f], rows)
        # An empty cell stops it, naming the row and the column.
        layer.dataProvider().changeAttributeValues(
            {next(layer.getFeatures()).id(): {layer.fields().indexOf("depth_max"): None}})
        with self.assertRaises(QgsProcessingException) as raised:
            run_algorithm("talvenl:table", {"INPUT": layer.id(), "OUTPUT": out})
        self.assertIn("row 1, column 'depth_max'", str(raised.exception))

    def test_prepare_from_a_channels_layer(self):
        # The channels of one run given as a layer give the same Ddn.
        dem = support.demo_dem(os.path.join(self.folder, "dem.asc"))
        by_area, _ = run_algorithm("talvenl:prepare", {
            "DEM": dem, "CHANNEL_AREA": 60000, "FORMAT": 0, "ALL": True,
            "OUTPUT_DIR": os.path.join(self.folder, "by-area")})
        self.assertEqual({os.path.basename(by_area[k]) for k in
                          ("SLOPE", "DDN", "FILLED", "FLOWDIR", "AREA", "CHANNEL_MAP")},
                         {"slope.asc", "ddn.asc", "filled.asc", "flowdir.asc", "area.asc",
                          "channels.asc"})
        by_layer, _ = run_algorithm("talvenl:prepare", {
            "DEM": dem, "CHANNELS": by_area["CHANNEL_MAP"], "FORMAT": 0,
            "OUTPUT_DIR": os.path.join(self.folder, "by-layer")})
        self.assertEqual(support.files_in(os.path.dirname(by_layer["DDN"])),
                         {"slope.asc", "ddn.asc", "prepare-manifest.txt"})
        for key in ("SLOPE", "DDN"):
            with open(by_area[key], "rb") as a, open(by_layer[key], "rb") as b:
                self.assertEqual(a.read(), b.read(), key)

    def test_cancel_leaves_nothing(self):
        out_dir = os.path.join(self.folder, "cancelled")
        feedback = QgsProcessingFeedback()
        feedback.progressChanged.connect(lambda _: feedback.cancel())
        results, context = run_algorithm("talvenl:run", {
            "LEVEL": LEVEL_III, "LUS": self.demo["lus"], "TABLE": self.demo["table"],
            "DDN": self.demo["ddn"], "SLOPE": self.demo["slope"], "SAMPLES": 10000,
            "THREADS": 1, "OUTPUT_DIR": out_dir}, feedback)
        self.assertTrue(feedback.isCanceled())
        self.assertEqual(results, {})
        self.assertEqual(context.layersToLoadOnCompletion(), {})
        self.assertEqual(os.listdir(out_dir) if os.path.isdir(out_dir) else [], [])

    def test_layers_that_are_not_files_and_reference_system(self):
        # The land units inside a zip, with a .prj: QGIS reads them through
        # /vsizip/, talven-l cannot, so the plugin hands it a GeoTIFF copy.
        zipped = os.path.join(self.folder, "lus.zip")
        with zipfile.ZipFile(zipped, "w") as z:
            z.write(self.demo["lus"], "lus.asc")
            z.writestr("lus.prj", UTM_33N.toWkt(UTM_33N.WKT1_ESRI))
        lus = QgsRasterLayer(f"/vsizip/{zipped}/lus.asc", "lus")
        self.assertTrue(lus.isValid())
        self.assertEqual(lus.crs().authid(), "EPSG:32633")
        QgsProject.instance().addMapLayer(lus)
        self.addCleanup(QgsProject.instance().removeMapLayer, lus.id())

        feedback = QgsProcessingFeedback()
        results, _ = run_algorithm("talvenl:run", {
            "LEVEL": LEVEL_II, "LUS": lus.id(), "TABLE": self.demo["table"],
            "DDN": self.demo["ddn"],
            "OUTPUT_DIR": os.path.join(self.folder, "zipped")}, feedback)
        self.assertIn("exported", feedback.textLog())
        plain = os.path.join(self.folder, "plain")
        support.talven("run", "--level", "2", "--lus", self.demo["lus"], "--table",
                       self.demo["table"], "--ddn", self.demo["ddn"], "--out-dir", plain)
        for key in ("PSI", "SDRL", "SSY", "IDL"):
            name = os.path.basename(results[key])
            with open(results[key], "rb") as a, open(os.path.join(plain, name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)
            # ... and the outputs carry the land units' reference system.
            self.assertEqual(QgsRasterLayer(results[key], key).crs().authid(), "EPSG:32633")
        # The temporary copy is gone.
        exported = [line.split(" exported to ")[1] for line in feedback.textLog().splitlines()
                    if " exported to " in line]
        self.assertTrue(exported)
        self.assertFalse(os.path.exists(exported[0].strip()))

    def test_check_failure_carries_the_command_message(self):
        missing = os.path.join(self.folder, "missing.csv")
        with self.assertRaises(QgsProcessingException) as caught:
            run_algorithm("talvenl:check", {"LEVEL": LEVEL_I, "LUS": self.demo["lus"],
                                            "TABLE": missing})
        self.assertIn(missing, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
