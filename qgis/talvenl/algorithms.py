"""The Processing algorithms of TALVEN-L. Each maps its parameters to one
talven-l command, runs it (progress, messages, cancel) and hands back its
outputs; the computing is all in the executable."""

import html
import os
import shlex

from qgis.PyQt.QtGui import QIcon
from qgis.core import (QgsProcessingAlgorithm, QgsProcessingException, QgsProcessingOutputFile,
                       QgsProcessingOutputNumber, QgsProcessingOutputRasterLayer,
                       QgsProcessingOutputString, QgsProcessingParameterBoolean, QgsProcessingParameterDefinition,
                       QgsProcessingParameterEnum, QgsProcessingParameterFile,
                       QgsProcessingParameterFolderDestination, QgsProcessingParameterNumber,
                       QgsProcessingParameterRasterDestination, QgsProcessingParameterRasterLayer,
                       QgsSettings)

from . import layers, links, runner, styles

FORMATS = ["asc", "gtiff"]
FORMAT_NAMES = ["ESRI ASCII grid (.grd / .asc)", "GeoTIFF (.tif)"]
SEED_MAX = 4294967295
BAND_ROWS_MAX = 2147483647

# The levels by option index (index 0 is level 1).
LEVELS = ["I: land units", "II: land units, per-pixel delivery", "III: per pixel"]
# The slope generators by option index (index 0 is --generator 1).
GENERATORS = ["Gamma ratio", "Inverse beta"]

GROUPS = {"inputs": "Inputs", "simulation": "Simulation", "results": "Results"}

ICON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "icon.png")

# The 17 numbers of a line of the land-unit table, in order: name, unit, meaning.
TABLE_COLUMNS = (
    ("cohesion_min", "kPa", "effective cohesion, lower bound"),
    ("cohesion_max", "kPa", "effective cohesion, upper bound"),
    ("friction_min", "degrees", "angle of internal friction, lower bound"),
    ("friction_max", "degrees", "angle of internal friction, upper bound"),
    ("ru_min", "0..1", "pore-pressure ratio ru, lower bound"),
    ("ru_max", "0..1", "pore-pressure ratio ru, upper bound"),
    ("depth_min", "m", "depth of the failure surface, lower bound"),
    ("depth_max", "m", "depth of the failure surface, upper bound"),
    ("unit_weight_min", "kN/m³", "soil unit weight, lower bound"),
    ("unit_weight_max", "kN/m³", "soil unit weight, upper bound"),
    ("slope_min", "m/m", "slope gradient, lower bound"),
    ("slope_max", "m/m", "slope gradient, upper bound"),
    ("alpha", "", "alpha of the unit's slope distribution"),
    ("beta", "", "beta of the unit's slope distribution"),
    ("runout_length", "m", "mean runout length Lr"),
    ("mobility", "", "mobility (Ddn / Lr at level I)"),
    ("return_period", "years", "return period of the landslides"),
)

# What the command line says when a run's options do not go together.
NEEDS_DDN = "--ddn is needed at levels 2 and 3"
NEEDS_SLOPE = "--slope is needed at level 3"
HYDROLOGY_TOGETHER = "--recharge, --area and --hydrology come together: give all three or none"
HYDROLOGY_LEVEL = ("--recharge, --area and --hydrology are for level 3 only: the wetness needs "
                   "per-pixel areas")


def configured_executable():
    return QgsSettings().value("Processing/Configuration/" + runner.SETTING_NAME, "", type=str)


def executable(feedback):
    """The talven-l to run, checked to be new enough."""
    try:
        path = runner.find_executable(configured_executable())
        version = runner.check_version(path)
    except runner.TalvenError as e:
        raise QgsProcessingException(str(e)) from e
    feedback.pushInfo(f"Using talven-l {runner.version_text(version)} at {path}")
    return path


def number_text(value):
    """A number as talven-l reads it: whole numbers without a fraction."""
    if float(value).is_integer():
        return str(int(value))
    return repr(float(value))


def parameter_given(parameters, name):
    value = parameters.get(name)
    return value is not None and value != ""


def table_columns_help():
    """The columns of the land-unit table, for the help of the algorithms
    that read it."""
    items = "".join(f"<li>{n}. {name}{f' ({unit})' if unit else ''}: {html.escape(meaning)}</li>"
                    for n, (name, unit, meaning) in enumerate(TABLE_COLUMNS, 1))
    return ("<p>The land-unit table: one line per land unit, line k for code k, 17 numbers "
            "separated by blanks, point decimals (<i>Land-unit table from columns</i> writes "
            f"it from a table with named columns):</p>"
            f"<ul style=\"list-style-type:none; margin-left:0\">{items}</ul>")


class TalvenAlgorithm(QgsProcessingAlgorithm):
    """What every algorithm shares: the command run and its messages, the
    help, the group and the checks of the options that go together."""

    GROUP = "simulation"
    ANCHOR = ""

    def createInstance(self):  # noqa: N802
        return type(self)()

    def icon(self):
        return QIcon(ICON)

    def group(self):
        return GROUPS[self.GROUP]

    def groupId(self):  # noqa: N802
        return self.GROUP

    def helpUrl(self):  # noqa: N802
        return links.guide_url(self.ANCHOR)

    def summary(self):
        """What the algorithm computes, for its help (HTML)."""
        return ""

    def shortHelpString(self):  # noqa: N802
        """The summary, then every parameter and output with its help."""
        rows = []
        for p in self.parameterDefinitions():
            advanced = " (advanced)" if p.flags() & QgsProcessingParameterDefinition.FlagAdvanced \
                else ""
            optional = " (optional)" if p.flags() & QgsProcessingParameterDefinition.FlagOptional \
                else ""
            rows.append(f"<li><b>{html.escape(p.description())}</b> {p.name()}{optional}"
                        f"{advanced}: {html.escape(p.help())}</li>")
        outputs = [f"<li><b>{html.escape(o.description())}</b> {o.name()}</li>"
                   for o in self.outputDefinitions()]
        return (self.summary() + "<h3>Parameters</h3><ul>" + "".join(rows) + "</ul>"
                + ("<h3>Outputs</h3><ul>" + "".join(outputs) + "</ul>" if outputs else ""))

    def add(self, parameter, help_text, advanced=False):
        """Adds a parameter with its help (shown by the dialog and listed in
        the algorithm's help)."""
        parameter.setHelp(help_text)
        if advanced:
            parameter.setFlags(parameter.flags() | QgsProcessingParameterDefinition.FlagAdvanced)
        self.addParameter(parameter)
        return parameter

    def execute_command(self, args, feedback, progress=False):
        """Runs talven-l with args; returns the runner Result of a finished
        command, None when it was cancelled. A failure raises with the
        command's own message."""
        command = [executable(feedback)] + args
        if progress:
            command.append("--progress-lines")
        feedback.pushCommandInfo(" ".join(shlex.quote(a) for a in command))

        def on_stderr(line):
            if runner.is_error(line):
                return  # the failure raised below carries it
            if runner.is_warning(line):
                feedback.pushWarning(line)
            else:
                feedback.pushInfo(line)

        result = runner.run(command, on_progress=feedback.setProgress,
                            on_stdout=feedback.pushInfo, on_stderr=on_stderr,
                            is_canceled=feedback.isCanceled)
        if result.canceled:
            feedback.pushInfo("Cancelled: talven-l was stopped and wrote no output.")
            return None
        if result.returncode != 0:
            raise QgsProcessingException(result.error_message())
        feedback.setProgress(100)
        return result

    # -- the inputs of a run -------------------------------------------------

    def add_level_inputs(self, with_slope=True):
        self.add(QgsProcessingParameterEnum("LEVEL", "Level of detail", LEVELS, defaultValue=1),
                 "I: every land unit is simulated as a whole from the table's slope range. "
                 "II: as I, with each pixel's delivery from its connectivity distance Ddn. "
                 "III: every pixel is simulated with its own slope gradient and Ddn. "
                 "Scripts and qgis_process give the option's index (0 is level I).")
        self.add(QgsProcessingParameterRasterLayer("LUS", "Land units (LUS)"),
                 "Raster of land-unit codes 1..1000 (whole numbers) in a projected reference "
                 "system; code k takes line k of the table.")
        self.add(QgsProcessingParameterFile("TABLE", "Land-unit parameter table",
                                            QgsProcessingParameterFile.File, "csv"),
                 "Text file of 17 numbers per land unit, line k for code k (the columns are "
                 "listed in the algorithm's help).")
        self.add(QgsProcessingParameterRasterLayer(
            "DDN", "Connectivity distance Ddn, m (levels II and III)", optional=True),
            "Raster on the land units' grid: each cell's distance along the flow path to "
            "the nearest channel, in metres ('Prepare inputs from a DEM' writes it). "
            "Needed at levels II and III.")
        if with_slope:
            self.add(QgsProcessingParameterRasterLayer(
                "SLOPE", "Slope gradient, m/m (level III)", optional=True),
                "Raster on the land units' grid of the slope gradient (rise over run, m/m, "
                "not degrees). Needed at level III.")

    def add_run_settings(self):
        self.add(QgsProcessingParameterNumber(
            "SAMPLES", "Samples per pixel (level III)", QgsProcessingParameterNumber.Integer,
            200, False, 10, 10000),
            "Monte Carlo samples of each pixel at level III, 10..10000. Levels I and II "
            "take a fixed number per land unit.")
        self.add(QgsProcessingParameterEnum("GENERATOR", "Slope generator", GENERATORS,
                                            defaultValue=0),
                 "How the slope of each land-unit sample is drawn from the unit's slope "
                 "distribution (alpha, beta): by a ratio of gamma variates, or by the inverse "
                 "of the beta distribution function. Scripts give the option's index "
                 "(0: gamma ratio, talven-l --generator 1).", advanced=True)
        # A whole number up to 2^32 - 1: beyond an integer spin box, so a
        # number shown without decimals and checked to be whole.
        seed = QgsProcessingParameterNumber(
            "SEED", "Seed", QgsProcessingParameterNumber.Double, 5489, False, 0, SEED_MAX)
        seed.setMetadata({"widget_wrapper": {"decimals": 0}})
        self.add(seed, f"Seed of the random numbers, a whole number 0..{SEED_MAX}: the same "
                 "seed and inputs give the same outputs.", advanced=True)
        self.add(QgsProcessingParameterNumber(
            "THREADS", "Threads (0: one per core)", QgsProcessingParameterNumber.Integer, 0,
            False, 0, 4096),
            "Worker threads; 0 takes one per processor core. The outputs do not depend on it.",
            advanced=True)

    def add_band_rows(self):
        self.add(QgsProcessingParameterNumber(
            "BAND_ROWS", "Band height, rows (0: about a million cells)",
            QgsProcessingParameterNumber.Integer, 0, False, 0, BAND_ROWS_MAX),
            "Rows read, simulated and written at a time; 0 lets talven-l choose about a "
            "million cells. Lower it to use less memory; the outputs do not depend on it.",
            advanced=True)

    def add_format(self):
        self.add(QgsProcessingParameterEnum("FORMAT", "Output format", FORMAT_NAMES,
                                            defaultValue=0),
                 "ESRI ASCII grids (a .prj beside them when the inputs have a reference "
                 "system) or GeoTIFF files.", advanced=True)

    def level(self, parameters, context):
        """The level number talven-l takes."""
        return self.parameterAsEnum(parameters, "LEVEL", context) + 1

    def level_arguments(self, parameters, context, inputs, with_slope=True):
        args = [runner.option("--level", self.level(parameters, context)),
                runner.option("--lus", inputs.path("LUS")),
                runner.option("--table", self.parameterAsFile(parameters, "TABLE", context))]
        names = (("DDN", "--ddn"), ("SLOPE", "--slope")) if with_slope else (("DDN", "--ddn"),)
        for name, flag in names:
            path = inputs.path(name)
            if path is not None:
                args.append(runner.option(flag, path))
        return args

    def add_hydrology_inputs(self):
        """The hydrology of level III: the three come together."""
        self.add(QgsProcessingParameterRasterLayer(
            "AREA", "Contributing area, m² (level III hydrology)", optional=True),
            "Raster on the land units' grid of each cell's contributing area in m², the "
            "cell's own included ('Prepare inputs from a DEM' writes it with 'All rasters'). "
            "With the hydrology table and the recharge.")
        self.add(QgsProcessingParameterFile(
            "HYDROLOGY", "Hydrology table (level III hydrology)",
            QgsProcessingParameterFile.File, "csv", optional=True),
            "CSV with the header unit,transmissivity_min,transmissivity_max: each land "
            "unit's soil transmissivity bounds in m²/day. With the area and the recharge.")
        self.add(QgsProcessingParameterNumber(
            "RECHARGE", "Recharge, mm/day (level III hydrology)",
            QgsProcessingParameterNumber.Double, None, True, 0),
            "Steady-state recharge in mm/day, 0 or more. With the area and the hydrology "
            "table, each sample's ru comes from the pixel's relative wetness "
            "W = min(1, R/1000 × A/L / (T sin b)).")

    def hydrology_arguments(self, parameters, context, inputs):
        """--area, --hydrology and --recharge for those given (talven-l
        refuses some without the others, and at levels I and II)."""
        args = []
        area = inputs.path("AREA")
        if area is not None:
            args.append(runner.option("--area", area))
        if parameter_given(parameters, "HYDROLOGY"):
            args.append(runner.option("--hydrology",
                                      self.parameterAsFile(parameters, "HYDROLOGY", context)))
        if parameter_given(parameters, "RECHARGE"):
            recharge = self.parameterAsDouble(parameters, "RECHARGE", context)
            args.append(runner.option("--recharge", number_text(recharge)))
        return args

    def run_settings_arguments(self, parameters, context):
        seed = self.parameterAsDouble(parameters, "SEED", context)
        if not float(seed).is_integer():
            raise QgsProcessingException(f"The seed must be a whole number 0..{SEED_MAX}, not {seed}")
        args = [runner.option("--generator",
                              self.parameterAsEnum(parameters, "GENERATOR", context) + 1),
                runner.option("--samples", self.parameterAsInt(parameters, "SAMPLES", context)),
                runner.option("--seed", number_text(seed))]
        threads = self.parameterAsInt(parameters, "THREADS", context)
        if threads > 0:
            args.append(runner.option("--threads", threads))
        if self.parameterDefinition("BAND_ROWS") is not None:
            band_rows = self.parameterAsInt(parameters, "BAND_ROWS", context)
            if band_rows > 0:
                args.append(runner.option("--band-rows", band_rows))
        return args

    def layer_given(self, parameters, name, context):
        if self.parameterDefinition(name) is None or not parameter_given(parameters, name):
            return False
        return self.parameterAsRasterLayer(parameters, name, context) is not None

    def run_problems(self, parameters, context):
        """What talven-l would refuse as a usage error in the options of a
        run, in its own words, with the parameter to set."""
        level = self.level(parameters, context)
        problems = []
        if level in (2, 3) and not self.layer_given(parameters, "DDN", context):
            problems.append(f"{self.parameterDefinition('DDN').description()}: {NEEDS_DDN}")
        if (level == 3 and self.parameterDefinition("SLOPE") is not None
                and not self.layer_given(parameters, "SLOPE", context)):
            problems.append(f"{self.parameterDefinition('SLOPE').description()}: {NEEDS_SLOPE}")
        if self.parameterDefinition("AREA") is not None:
            given = [self.layer_given(parameters, "AREA", context),
                     parameter_given(parameters, "HYDROLOGY"),
                     parameter_given(parameters, "RECHARGE")]
            if any(given) and not all(given):
                problems.append(f"Hydrology: {HYDROLOGY_TOGETHER}")
            elif all(given) and level != 3:
                problems.append(f"Hydrology: {HYDROLOGY_LEVEL}")
        if self.parameterDefinition("SEED") is not None:
            seed = self.parameterAsDouble(parameters, "SEED", context)
            if not float(seed).is_integer():
                problems.append(f"Seed: --seed {number_text(seed)} is not a whole number "
                                f"0..{SEED_MAX}")
        return problems

    def checkParameterValues(self, parameters, context):  # noqa: N802
        ok, message = super().checkParameterValues(parameters, context)
        if not ok:
            return ok, message
        problems = self.problems(parameters, context)
        if problems:
            return False, "\n".join(problems)
        return True, ""

    def problems(self, parameters, context):
        """The problems checkParameterValues reports (none by default)."""
        return []


class PrepareAlgorithm(TalvenAlgorithm):
    GROUP = "inputs"
    ANCHOR = "prepare-inputs-from-a-dem"
    OUTPUTS = (("SLOPE", "slope", "Slope gradient"), ("DDN", "ddn", "Ddn"))
    ALL_OUTPUTS = (("FILLED", "filled", "Filled DEM"), ("FLOWDIR", "flowdir", "Flow direction"),
                   ("AREA", "area", "Contributing area"), ("CHANNEL_MAP", "channels", "Channels"))

    def name(self):
        return "prepare"

    def displayName(self):  # noqa: N802
        return "Prepare inputs from a DEM"

    def summary(self):
        return ("<p>Derives the slope gradient (m/m) and the connectivity distance Ddn (m, "
                "along the D8 flow path to the nearest channel) of every cell from a DEM "
                "(talven-l prepare). Channels are the cells draining at least the channel "
                "area, or the non-zero cells of a channels raster when one is given. "
                "'All rasters' also keeps the filled DEM (m), the D8 flow directions, the "
                "contributing area (m²) and the channels. The DEM must be in metres, in a "
                "projected reference system, with square cells.</p>")

    def initAlgorithm(self, config=None):  # noqa: N802
        self.add(QgsProcessingParameterRasterLayer("DEM", "DEM"),
                 "Elevation raster in metres, projected reference system, square cells.")
        self.add(QgsProcessingParameterNumber(
            "CHANNEL_AREA", "Channel area (m²)", QgsProcessingParameterNumber.Double, 100000,
            False, 0),
            "Contributing area in m², the cell's own included, from which a cell is a "
            "channel; more than 0 (100000 m² = 10 ha). Not used with a channels raster.")
        self.add(QgsProcessingParameterRasterLayer(
            "CHANNELS", "Channels raster (instead of the channel area)", optional=True),
            "Raster on the DEM's grid whose non-zero, non-no-data cells are the channels.")
        self.add(QgsProcessingParameterBoolean("ALL", "All rasters", False),
                 "Also write the filled DEM, the flow directions, the contributing area "
                 "(for a level III hydrology run) and the channels.")
        self.add_format()
        self.add(QgsProcessingParameterFolderDestination("OUTPUT_DIR", "Output folder"),
                 "Folder of slope, ddn (and the other rasters) and prepare-manifest.txt.")
        for key, _, label in self.OUTPUTS + self.ALL_OUTPUTS:
            self.addOutput(QgsProcessingOutputRasterLayer(key, label))
        self.addOutput(QgsProcessingOutputFile("MANIFEST", "Prepare manifest"))

    def problems(self, parameters, context):
        if parameter_given(parameters, "CHANNELS"):
            return []
        area = self.parameterAsDouble(parameters, "CHANNEL_AREA", context)
        if not area > 0:
            return [f"Channel area: --channel-area '{number_text(area)}' is not a positive "
                    "number of square metres"]
        return []

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        out_dir = self.parameterAsFileOutput(parameters, "OUTPUT_DIR", context)
        fmt = FORMATS[self.parameterAsEnum(parameters, "FORMAT", context)]
        keep_all = self.parameterAsBool(parameters, "ALL", context)
        inputs = layers.InputFiles(self, parameters, context, feedback)
        try:
            args = ["prepare", runner.option("--dem", inputs.path("DEM")),
                    runner.option("--out-dir", out_dir), runner.option("--format", fmt)]
            channels = inputs.path("CHANNELS")
            if channels is not None:
                args.append(runner.option("--channels", channels))
            else:
                area = self.parameterAsDouble(parameters, "CHANNEL_AREA", context)
                args.append(runner.option("--channel-area", number_text(area)))
            if keep_all:
                args.append("--all")
            if self.execute_command(args, feedback, progress=True) is None:
                return {}
        finally:
            inputs.cleanup()
        extension = ".tif" if fmt == "gtiff" else ".asc"
        crs = inputs.crs.get("DEM")
        results = {"OUTPUT_DIR": out_dir,
                   "MANIFEST": os.path.join(out_dir, "prepare-manifest.txt")}
        for key, base, label in self.OUTPUTS + (self.ALL_OUTPUTS if keep_all else ()):
            path = os.path.join(out_dir, base + extension)
            layers.give_reference_system(path, crs, feedback)
            layers.describe_band(path, styles.BAND_NAMES.get(base))
            layers.load_on_completion(context, path, label, key, base, crs)
            results[key] = path
        return results


class RunAlgorithm(TalvenAlgorithm):
    ANCHOR = "run-simulation"
    OUTPUTS = (("PSI", "psi", "PSI"), ("SDRL", "sdrl", "SDRL"), ("SSY", "ssy", "SSY"),
               ("IDL", "idl", "IDL"))
    UNCERTAINTY_OUTPUTS = (("PSI_SE", "psi_se", "PSI standard error"),)
    HYDROLOGY_OUTPUTS = (("WETNESS", "wetness", "Wetness"),)

    def name(self):
        return "run"

    def displayName(self):  # noqa: N802
        return "Run simulation"

    def summary(self):
        return ("<p>Runs the Monte Carlo simulation of the infinite-slope factor of safety "
                "(talven-l run) and loads its rasters: PSI, the probability of slope "
                "instability (0..1); SDRL, the sediment delivery ratio by landslides (0..1); "
                "SSY, the specific sediment yield by landslides (kN/ha/yr with unit weights "
                "in kN/m³; divide by 9.80665 for Mg/ha/yr); IDL = PSI × SDRL; with "
                "'Uncertainty' the standard error of PSI. Level I needs the land units and "
                "the table; level II also Ddn; level III also the slope gradient. The same "
                "seed gives the same outputs with any number of threads. The run manifest "
                "records the inputs and settings.</p><p>At level III a contributing area, a "
                "hydrology table and a recharge, given together, derive each sample's pore "
                "pressure from the pixel's relative wetness W = min(1, R/1000 × A/L / "
                "(T sin b)); the mean W is loaded as Wetness (0..1).</p>"
                + table_columns_help())

    def initAlgorithm(self, config=None):  # noqa: N802
        self.add_level_inputs()
        self.add_run_settings()
        self.add(QgsProcessingParameterBoolean(
            "UNCERTAINTY", "Uncertainty (PSI standard error)", False),
            "Also write psi_se, the Monte Carlo standard error of each PSI value.")
        self.add_hydrology_inputs()
        self.add_band_rows()
        self.add_format()
        self.add(QgsProcessingParameterFolderDestination("OUTPUT_DIR", "Output folder"),
                 "Folder of the rasters, summary.csv and run-manifest.txt; earlier outputs "
                 "there are replaced only when the run succeeds.")
        for key, _, label in self.OUTPUTS + self.UNCERTAINTY_OUTPUTS + self.HYDROLOGY_OUTPUTS:
            self.addOutput(QgsProcessingOutputRasterLayer(key, label))
        self.addOutput(QgsProcessingOutputFile("SUMMARY", "Summary table"))
        self.addOutput(QgsProcessingOutputFile("MANIFEST", "Run manifest"))

    def problems(self, parameters, context):
        return self.run_problems(parameters, context)

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        out_dir = self.parameterAsFileOutput(parameters, "OUTPUT_DIR", context)
        fmt = FORMATS[self.parameterAsEnum(parameters, "FORMAT", context)]
        uncertainty = self.parameterAsBool(parameters, "UNCERTAINTY", context)
        inputs = layers.InputFiles(self, parameters, context, feedback)
        try:
            args = (["run"] + self.level_arguments(parameters, context, inputs)
                    + self.run_settings_arguments(parameters, context)
                    + [runner.option("--out-dir", out_dir), runner.option("--format", fmt)])
            if uncertainty:
                args.append("--uncertainty")
            hydrology_args = self.hydrology_arguments(parameters, context, inputs)
            args += hydrology_args
            if self.execute_command(args, feedback, progress=True) is None:
                return {}
        finally:
            inputs.cleanup()
        extension = ".tif" if fmt == "gtiff" else ".grd"
        crs = inputs.crs.get("LUS")
        results = {"OUTPUT_DIR": out_dir,
                   "SUMMARY": os.path.join(out_dir, "summary.csv"),
                   "MANIFEST": os.path.join(out_dir, "run-manifest.txt")}
        for key, base, label in (self.OUTPUTS + (self.UNCERTAINTY_OUTPUTS if uncertainty else ())
                                 + (self.HYDROLOGY_OUTPUTS if hydrology_args else ())):
            path = os.path.join(out_dir, base + extension)
            layers.give_reference_system(path, crs, feedback)
            layers.describe_band(path, styles.BAND_NAMES.get(base))
            layers.load_on_completion(context, path, label, key, base, crs)
            results[key] = path
        return results


class CheckAlgorithm(TalvenAlgorithm):
    GROUP = "inputs"
    ANCHOR = "check-inputs"

    def name(self):
        return "check"

    def displayName(self):  # noqa: N802
        return "Check inputs"

    def summary(self):
        return ("<p>Loads the inputs of a run with talven-l check and lists every problem "
                "found, without running. Errors stop a run; warnings do not. The list is the "
                "algorithm's PROBLEMS result and is written to its log; a file that cannot "
                "be read at all fails the algorithm with the reason.</p>" + table_columns_help())

    def initAlgorithm(self, config=None):  # noqa: N802
        self.add_level_inputs()
        self.add_run_settings()
        self.add_hydrology_inputs()
        self.addOutput(QgsProcessingOutputString("PROBLEMS", "Problems (one per line)"))
        self.addOutput(QgsProcessingOutputNumber("ERRORS", "Errors"))
        self.addOutput(QgsProcessingOutputNumber("WARNINGS", "Warnings"))

    def problems(self, parameters, context):
        return self.run_problems(parameters, context)

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        inputs = layers.InputFiles(self, parameters, context, feedback)
        try:
            args = (["check"] + self.level_arguments(parameters, context, inputs)
                    + self.run_settings_arguments(parameters, context)
                    + self.hydrology_arguments(parameters, context, inputs))
            command = [executable(feedback)] + args
            feedback.pushCommandInfo(" ".join(shlex.quote(a) for a in command))
            result = runner.run(command, on_stdout=feedback.pushInfo,
                                on_stderr=feedback.pushInfo, is_canceled=feedback.isCanceled)
        finally:
            inputs.cleanup()
        if result.canceled:
            return {}
        summary = [line for line in result.stdout_lines if line.startswith("check: ")]
        # Exit 1 with a summary: problems found. Anything else is a failure
        # to check at all (an unreadable file, a usage error).
        if result.returncode not in (0, 1) or not summary:
            raise QgsProcessingException(result.error_message())
        problems = [line for line in result.stdout_lines
                    if line.startswith("error: ") or line.startswith("warning: ")]
        errors = sum(1 for line in problems if line.startswith("error: "))
        if errors:
            feedback.reportError(f"{errors} problem(s) stop a run", False)
        return {"PROBLEMS": "\n".join(problems), "ERRORS": errors,
                "WARNINGS": len(problems) - errors}


# The parameters a map can show (param-grid --column), by index, with the
# unit of their legend.
MAP_PARAMETERS = (
    ("alpha (slope distribution)", ""), ("beta (slope distribution)", ""),
    ("slope_min", "m/m"), ("slope_max", "m/m"), ("cohesion_min", "kPa"),
    ("cohesion_max", "kPa"), ("friction_min", "degrees"), ("friction_max", "degrees"),
    ("depth_min", "m"), ("depth_max", "m"), ("ru_min", ""), ("ru_max", ""),
    ("unit_weight_min", "kN/m³"), ("unit_weight_max", "kN/m³"),
    ("Ddn*: mobility × runout length", "m"), ("runout_length Lr", "m"),
    ("mobility (Ddn / Lr at levels II and III)", ""), ("return_period", "years"),
)


class ParamGridAlgorithm(TalvenAlgorithm):
    GROUP = "results"
    ANCHOR = "parameter-map"

    def name(self):
        return "paramgrid"

    def displayName(self):  # noqa: N802
        return "Parameter map"

    def summary(self):
        return ("<p>Spreads one parameter of the land-unit table over the land-unit map "
                "(talven-l param-grid). At levels II and III the runout-dependent parameters "
                "use Ddn. A .tif output is written as GeoTIFF, any other as an ESRI ASCII "
                "grid.</p>" + table_columns_help())

    def initAlgorithm(self, config=None):  # noqa: N802
        self.add_level_inputs(with_slope=False)
        self.add(QgsProcessingParameterEnum(
            "COLUMN", "Parameter", [f"{i}: {name}" + (f" ({unit})" if unit else "")
                                    for i, (name, unit) in enumerate(MAP_PARAMETERS)],
            defaultValue=0),
            "The parameter to map (talven-l param-grid --column, the same index).")
        self.add(QgsProcessingParameterRasterDestination("OUT", "Parameter map"),
                 "Raster file to write: GeoTIFF for .tif, else an ESRI ASCII grid.")

    def problems(self, parameters, context):
        return self.run_problems(parameters, context)

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        out = self.parameterAsOutputLayer(parameters, "OUT", context)
        column = self.parameterAsEnum(parameters, "COLUMN", context)
        inputs = layers.InputFiles(self, parameters, context, feedback)
        try:
            args = (["param-grid"]
                    + self.level_arguments(parameters, context, inputs, with_slope=False)
                    + [runner.option("--column", column), runner.option("--out", out)])
            if self.execute_command(args, feedback) is None:
                return {}
        finally:
            inputs.cleanup()
        crs = inputs.crs.get("LUS")
        layers.give_reference_system(out, crs, feedback)
        name, unit = MAP_PARAMETERS[column]
        layers.describe_band(out, name + (f" ({unit})" if unit else ""))
        if context.willLoadLayerOnCompletion(out):
            details = context.layerToLoadOnCompletionDetails(out)
            details.name = name + (f" ({unit})" if unit else "")
            details.setPostProcessor(layers.StyleOnLoad.create("param", crs, unit=unit))
        return {"OUT": out}
