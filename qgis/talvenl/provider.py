"""The TALVEN-L Processing provider and its setting: the talven-l executable."""

from qgis.PyQt.QtGui import QIcon
from qgis.core import QgsProcessingProvider

from . import runner
from .algorithms import (ICON, CheckAlgorithm, ParamGridAlgorithm, PrepareAlgorithm,
                         RunAlgorithm)
from .table import TableAlgorithm
from .validate import ValidateAlgorithm

try:
    from processing.core.ProcessingConfig import ProcessingConfig, Setting
except ImportError:  # Processing's Python side is absent: the setting is read from QgsSettings
    ProcessingConfig = None
    Setting = None


class TalvenLProvider(QgsProcessingProvider):
    def id(self):
        return "talvenl"

    def name(self):
        return "TALVEN-L"

    def longName(self):  # noqa: N802
        return "TALVEN-L (shallow-landslide sediment yield)"

    def icon(self):
        return QIcon(ICON)

    def load(self):
        if ProcessingConfig is not None:
            ProcessingConfig.settingIcons[self.name()] = self.icon()
            ProcessingConfig.addSetting(Setting(
                self.name(), runner.SETTING_NAME,
                "talven-l executable (empty: talven-l on PATH)", "",
                valuetype=Setting.FILE))
            ProcessingConfig.readSettings()
        self.refreshAlgorithms()
        return True

    def unload(self):
        if ProcessingConfig is not None:
            ProcessingConfig.removeSetting(runner.SETTING_NAME)

    def loadAlgorithms(self):  # noqa: N802
        for algorithm in (PrepareAlgorithm(), TableAlgorithm(), CheckAlgorithm(), RunAlgorithm(),
                          ParamGridAlgorithm(), ValidateAlgorithm()):
            self.addAlgorithm(algorithm)

    def supportedOutputRasterLayerExtensions(self):  # noqa: N802
        # What talven-l writes: GeoTIFF by the .tif extension, ESRI ASCII grids otherwise.
        return ["tif", "asc", "grd"]

    def defaultRasterFileExtension(self):  # noqa: N802
        return "tif"
