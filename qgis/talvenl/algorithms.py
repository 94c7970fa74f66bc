"""The Processing algorithms of TALVEN-L. Each maps its parameters to one
talven-l command, runs it (progress, messages, cancel) and hands back its
outputs; the computing is all in the executable."""

import os
import shlex

from qgis.core import (QgsProcessing, QgsProcessingAlgorithm, QgsProcessingException,
                       QgsProcessingOutputFile, QgsProcessingOutputNumber,
                       QgsProcessingOutputRasterLayer, QgsProcessingOutputString,
                       QgsProcessingParameterBoolean, QgsProcessingParameterEnum,
                       QgsProcessingParameterFile, QgsProcessingParameterFolderDestination,
                       QgsProcessingParameterNumber, QgsProcessingParameterRasterDestination,
                       QgsProcessingParameterRasterLayer, QgsSettings)

from . import layers, runner

FORMATS = ["asc", "gtiff"]
SEED_MAX = 4294967295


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


class TalvenAlgorithm(QgsProcessingAlgorithm):
    """What every algorithm shares: the command run and its messages."""

    def createInstance(self):  # noqa: N802
        return type(self)()

    def helpUrl(self):  # noqa: N802
        return ""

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

    def add_level_inputs(self, with_slope=True, level_min=1):
        self.addParameter(QgsProcessingParameterNumber(
            "LEVEL", "Level of detail", QgsProcessingParameterNumber.Integer, 2, False,
            level_min, 3))
        self.addParameter(QgsProcessingParameterRasterLayer("LUS", "Land units (LUS)"))
        self.addParameter(QgsProcessingParameterFile(
            "TABLE", "Land-unit parameter table", QgsProcessingParameterFile.File, "csv"))
        self.addParameter(QgsProcessingParameterRasterLayer(
            "DDN", "Connectivity distance Ddn (levels II and III)", optional=True))
        if with_slope:
            self.addParameter(QgsProcessingParameterRasterLayer(
                "SLOPE", "Slope gradient (level III)", optional=True))

    def add_run_settings(self):
        self.addParameter(QgsProcessingParameterNumber(
            "GENERATOR", "Slope generator (1 gamma ratio, 2 inverse beta)",
            QgsProcessingParameterNumber.Integer, 1, False, 1, 2))
        self.addParameter(QgsProcessingParameterNumber(
            "SAMPLES", "Samples per pixel (level III)", QgsProcessingParameterNumber.Integer,
            200, False, 10, 10000))
        # A whole number up to 2^32 - 1: beyond an integer spin box, so a
        # number shown without decimals and checked to be whole.
        seed = QgsProcessingParameterNumber(
            "SEED", "Seed", QgsProcessingParameterNumber.Double, 5489, False, 0, SEED_MAX)
        seed.setMetadata({"widget_wrapper": {"decimals": 0}})
        self.addParameter(seed)
        self.addParameter(QgsProcessingParameterNumber(
            "THREADS", "Threads (0: one per core; the results do not depend on it)",
            QgsProcessingParameterNumber.Integer, 0, False, 0, 4096))

    def level_arguments(self, parameters, context, inputs, with_slope=True):
        args = [runner.option("--level", self.parameterAsInt(parameters, "LEVEL", context)),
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
        self.addParameter(QgsProcessingParameterRasterLayer(
            "AREA", "Contributing area, m² (level III hydrology)", optional=True))
        self.addParameter(QgsProcessingParameterFile(
            "HYDROLOGY", "Hydrology table: transmissivity bounds per unit (level III hydrology)",
            QgsProcessingParameterFile.File, "csv", optional=True))
        self.addParameter(QgsProcessingParameterNumber(
            "RECHARGE", "Recharge, mm/day (level III hydrology)",
            QgsProcessingParameterNumber.Double, None, True, 0))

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
        args = [runner.option("--generator", self.parameterAsInt(parameters, "GENERATOR", context)),
                runner.option("--samples", self.parameterAsInt(parameters, "SAMPLES", context)),
                runner.option("--seed", number_text(seed))]
        threads = self.parameterAsInt(parameters, "THREADS", context)
        if threads > 0:
            args.append(runner.option("--threads", threads))
        return args


class PrepareAlgorithm(TalvenAlgorithm):
    OUTPUTS = (("SLOPE", "slope", "Slope gradient"), ("DDN", "ddn", "Ddn"))
    ALL_OUTPUTS = (("FILLED", "filled", "Filled DEM"), ("FLOWDIR", "flowdir", "Flow direction"),
                   ("AREA", "area", "Contributing area"), ("CHANNEL_MAP", "channels", "Channels"))

    def name(self):
        return "prepare"

    def displayName(self):  # noqa: N802
        return "Prepare inputs from a DEM"

    def shortHelpString(self):  # noqa: N802
        return ("Derives the slope gradient (m/m) and the connectivity distance Ddn (m) of "
                "every cell from a DEM with talven-l prepare. Channels are the cells "
                "draining at least the channel area, or the non-zero cells of a channels "
                "raster when one is given. 'All rasters' also keeps the filled DEM, the "
                "flow directions, the contributing area and the channels.")

    def initAlgorithm(self, config=None):  # noqa: N802
        self.addParameter(QgsProcessingParameterRasterLayer("DEM", "DEM"))
        self.addParameter(QgsProcessingParameterNumber(
            "CHANNEL_AREA", "Channel area (m²)", QgsProcessingParameterNumber.Double, 100000,
            False, 0))
        self.addParameter(QgsProcessingParameterRasterLayer(
            "CHANNELS", "Channels raster (instead of the channel area)", optional=True))
        self.addParameter(QgsProcessingParameterEnum("FORMAT", "Output format", FORMATS,
                                                     defaultValue=0))
        self.addParameter(QgsProcessingParameterBoolean("ALL", "All rasters", False))
        self.addParameter(QgsProcessingParameterFolderDestination("OUTPUT_DIR", "Output folder"))
        for key, _, label in self.OUTPUTS + self.ALL_OUTPUTS:
            self.addOutput(QgsProcessingOutputRasterLayer(key, label))
        self.addOutput(QgsProcessingOutputFile("MANIFEST", "Prepare manifest"))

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
            layers.load_on_completion(context, path, label, key, base, crs)
            results[key] = path
        return results


def parameter_given(parameters, name):
    value = parameters.get(name)
    return value is not None and value != ""


class RunAlgorithm(TalvenAlgorithm):
    OUTPUTS = (("PSI", "psi", "PSI"), ("SDRL", "sdrl", "SDRL"), ("SSY", "ssy", "SSY"),
               ("IDL", "idl", "IDL"))
    UNCERTAINTY_OUTPUTS = (("PSI_SE", "psi_se", "PSI standard error"),)
    HYDROLOGY_OUTPUTS = (("WETNESS", "wetness", "Wetness"),)

    def name(self):
        return "run"

    def displayName(self):  # noqa: N802
        return "Run simulation"

    def shortHelpString(self):  # noqa: N802
        return ("Runs the Monte Carlo simulation with talven-l run and loads its four rasters: "
                "PSI (probability of slope instability), SDRL (sediment delivery ratio), SSY "
                "(specific sediment yield, Mg/ha/yr) and IDL (PSI x SDRL), with the PSI "
                "standard error when 'Uncertainty' is set. Level I needs the land units and "
                "the table; level II also Ddn; level III also the slope gradient. The same seed "
                "gives the same outputs with any number of threads. The run manifest records "
                "the inputs and settings. At level III a contributing area (m², as 'Prepare "
                "inputs' writes with 'All rasters'), a hydrology table (each unit's "
                "transmissivity bounds, m²/day) and a recharge (mm/day), given together, "
                "derive each sample's pore pressure from the pixel's relative wetness "
                "W = min(1, R/1000 x A/L / (T sin b)); the mean W is loaded as Wetness.")

    def initAlgorithm(self, config=None):  # noqa: N802
        self.add_level_inputs()
        self.add_run_settings()
        self.addParameter(QgsProcessingParameterEnum("FORMAT", "Output format", FORMATS,
                                                     defaultValue=0))
        self.addParameter(QgsProcessingParameterBoolean(
            "UNCERTAINTY", "Uncertainty (PSI standard error)", False))
        self.add_hydrology_inputs()
        self.addParameter(QgsProcessingParameterFolderDestination("OUTPUT_DIR", "Output folder"))
        for key, _, label in self.OUTPUTS + self.UNCERTAINTY_OUTPUTS + self.HYDROLOGY_OUTPUTS:
            self.addOutput(QgsProcessingOutputRasterLayer(key, label))
        self.addOutput(QgsProcessingOutputFile("SUMMARY", "Summary table"))
        self.addOutput(QgsProcessingOutputFile("MANIFEST", "Run manifest"))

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
            layers.load_on_completion(context, path, label, key, base, crs)
            results[key] = path
        return results


class CheckAlgorithm(TalvenAlgorithm):
    def name(self):
        return "check"

    def displayName(self):  # noqa: N802
        return "Check inputs"

    def shortHelpString(self):  # noqa: N802
        return ("Loads the inputs of a run with talven-l check and lists every problem found, "
                "without running. Errors stop a run; warnings do not. The list is the "
                "algorithm's PROBLEMS result and is written to its log; a file that cannot "
                "be read at all fails the algorithm with the reason.")

    def initAlgorithm(self, config=None):  # noqa: N802
        self.add_level_inputs()
        self.add_run_settings()
        self.add_hydrology_inputs()
        self.addOutput(QgsProcessingOutputString("PROBLEMS", "Problems (one per line)"))
        self.addOutput(QgsProcessingOutputNumber("ERRORS", "Errors"))
        self.addOutput(QgsProcessingOutputNumber("WARNINGS", "Warnings"))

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


class ParamGridAlgorithm(TalvenAlgorithm):
    def name(self):
        return "paramgrid"

    def displayName(self):  # noqa: N802
        return "Parameter map"

    def shortHelpString(self):  # noqa: N802
        return ("Spreads one column of the land-unit parameter table over the land-unit map "
                "(talven-l param-grid). Column 0..17 as in the table; at levels II and III the "
                "runout-dependent columns use Ddn. A .tif output is written as GeoTIFF, any "
                "other as an ESRI ASCII grid.")

    def initAlgorithm(self, config=None):  # noqa: N802
        self.add_level_inputs(with_slope=False, level_min=0)
        self.addParameter(QgsProcessingParameterNumber(
            "COLUMN", "Table column (0..17)", QgsProcessingParameterNumber.Integer, 0, False,
            0, 17))
        self.addParameter(QgsProcessingParameterRasterDestination("OUT", "Parameter map"))

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        out = self.parameterAsOutputLayer(parameters, "OUT", context)
        inputs = layers.InputFiles(self, parameters, context, feedback)
        try:
            args = (["param-grid"]
                    + self.level_arguments(parameters, context, inputs, with_slope=False)
                    + [runner.option("--column", self.parameterAsInt(parameters, "COLUMN", context)),
                       runner.option("--out", out)])
            if self.execute_command(args, feedback) is None:
                return {}
        finally:
            inputs.cleanup()
        layers.give_reference_system(out, inputs.crs.get("LUS"), feedback)
        return {"OUT": out}


class ValidateAlgorithm(TalvenAlgorithm):
    def name(self):
        return "validate"

    def displayName(self):  # noqa: N802
        return "Validate against an inventory"

    def shortHelpString(self):  # noqa: N802
        return ("Compares a PSI map with a landslide inventory raster (talven-l validate): "
                "the area under the ROC curve (AUC) and the table of the curves, with the ROC "
                "and success-rate plots when 'Plots' is set.")

    def initAlgorithm(self, config=None):  # noqa: N802
        self.addParameter(QgsProcessingParameterRasterLayer("PSI", "PSI"))
        self.addParameter(QgsProcessingParameterRasterLayer("INVENTORY", "Landslide inventory"))
        self.addParameter(QgsProcessingParameterBoolean("PNG", "Plots (PNG)", False))
        self.addParameter(QgsProcessingParameterFolderDestination("OUTPUT_DIR", "Output folder"))
        self.addOutput(QgsProcessingOutputNumber("AUC", "AUC"))
        self.addOutput(QgsProcessingOutputFile("CSV", "Validation table"))
        self.addOutput(QgsProcessingOutputFile("ROC", "ROC curve plot"))
        self.addOutput(QgsProcessingOutputFile("SUCCESS_RATE", "Success-rate curve plot"))

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        out_dir = self.parameterAsFileOutput(parameters, "OUTPUT_DIR", context)
        plots = self.parameterAsBool(parameters, "PNG", context)
        # A new folder chosen in the dialog may not exist yet; validate
        # writes into the folder it is given.
        try:
            os.makedirs(out_dir, exist_ok=True)
        except OSError as e:
            raise QgsProcessingException(
                f"The output folder {out_dir} cannot be created: {e.strerror}") from e
        inputs = layers.InputFiles(self, parameters, context, feedback)
        try:
            args = ["validate", runner.option("--psi", inputs.path("PSI")),
                    runner.option("--inventory", inputs.path("INVENTORY")),
                    runner.option("--out-dir", out_dir)]
            if plots:
                args.append("--png")
            result = self.execute_command(args, feedback)
            if result is None:
                return {}
        finally:
            inputs.cleanup()
        auc = None
        for line in result.stdout_lines:
            fields = line.split()
            if len(fields) == 2 and fields[0] == "AUC":
                try:
                    auc = float(fields[1].replace(",", "."))
                except ValueError:
                    pass
        if auc is None:
            raise QgsProcessingException("talven-l validate printed no 'AUC <value>' line")
        results = {"OUTPUT_DIR": out_dir, "AUC": auc,
                   "CSV": os.path.join(out_dir, "validation.csv")}
        if plots:
            results["ROC"] = os.path.join(out_dir, "roc.png")
            results["SUCCESS_RATE"] = os.path.join(out_dir, "success-rate.png")
        return results
