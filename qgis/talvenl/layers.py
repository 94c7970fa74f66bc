"""Raster layers in and out of talven-l: input layers as files the command
reads, the reference system of the inputs on the outputs, and output layers
loaded with their style."""

import os

from qgis.core import (QgsCoordinateReferenceSystem, QgsProcessingContext, QgsProcessingException,
                       QgsProcessingLayerPostProcessorInterface, QgsProcessingUtils,
                       QgsProviderRegistry, QgsRasterBlockFeedback, QgsRasterFileWriter,
                       QgsRasterLayer, QgsRasterPipe)

from . import styles


def readable_source(layer):
    """The file of a raster layer when talven-l can read it as it is: a plain
    local file opened by GDAL, without sub-dataset or open options, whose
    name cannot be mistaken for a band reference ('PATH#N'). Else None."""
    if layer is None or layer.providerType() != "gdal":
        return None
    parts = QgsProviderRegistry.instance().decodeUri("gdal", layer.source())
    path = parts.get("path") or ""
    if not path or parts.get("layerName") or parts.get("openOptions"):
        return None
    # QGIS gives a file inside an archive as the archive's path with a
    # /vsizip/ (or other virtual file system) prefix beside it.
    if parts.get("vsiPrefix") or parts.get("vsiSuffix"):
        return None
    if path.startswith("/vsi") or "#" in path or not os.path.isfile(path):
        return None
    return path


def export_geotiff(layer, path, context, feedback):
    """Writes the raw values of a raster layer (every band, native grid,
    no-data kept) to a GeoTIFF file."""
    provider = layer.dataProvider()
    if provider is None or provider.xSize() <= 0 or provider.ySize() <= 0:
        raise QgsProcessingException(
            f"Layer '{layer.name()}' has no grid of its own (a web or tiled source?): "
            "save it as a raster file first")
    pipe = QgsRasterPipe()
    if not pipe.set(provider.clone()):
        raise QgsProcessingException(f"Layer '{layer.name()}' cannot be read for export")
    writer = QgsRasterFileWriter(path)
    writer.setOutputFormat("GTiff")
    # The writer's feedback is a raster block feedback, not Processing's.
    error = writer.writeRaster(pipe, provider.xSize(), provider.ySize(), provider.extent(),
                               provider.crs(), context.transformContext(),
                               QgsRasterBlockFeedback())
    if error != QgsRasterFileWriter.NoError:
        raise QgsProcessingException(
            f"Layer '{layer.name()}' could not be exported to '{path}' (raster writer error "
            f"{int(error)})")


class InputFiles:
    """The files handed to talven-l for raster layer parameters; layers that
    are not readable files are exported into a temporary folder, removed by
    cleanup()."""

    def __init__(self, algorithm, parameters, context, feedback):
        self.algorithm = algorithm
        self.parameters = parameters
        self.context = context
        self.feedback = feedback
        self.folder = None
        self.crs = {}

    def path(self, name):
        """The file for raster parameter name, or None when it is not set."""
        layer = self.algorithm.parameterAsRasterLayer(self.parameters, name, self.context)
        if layer is None:
            return None
        return self.layer_path(layer, name)

    def layer_path(self, layer, name):
        """The file for the raster layer of parameter name."""
        self.crs[name] = layer.crs()
        source = readable_source(layer)
        if source is not None:
            return source
        if self.folder is None:
            self.folder = QgsProcessingUtils.generateTempFilename("talvenl-inputs")
            os.makedirs(self.folder, exist_ok=True)
        path = os.path.join(self.folder, name.lower() + ".tif")
        self.feedback.pushInfo(f"Layer '{layer.name()}' is not a raster file talven-l reads; "
                               f"exported to {path}")
        export_geotiff(layer, path, self.context, self.feedback)
        return path

    def cleanup(self):
        if self.folder is None:
            return
        for name in os.listdir(self.folder):
            try:
                os.remove(os.path.join(self.folder, name))
            except OSError:
                pass
        try:
            os.rmdir(self.folder)
        except OSError:
            pass


def give_reference_system(path, crs, feedback):
    """Records crs for the raster file path when the file carries none: an
    ESRI ASCII grid gets the .prj file GDAL reads beside it, other formats
    GDAL's .aux.xml sidecar. QGIS and every GDAL tool then find it."""
    if crs is None or not crs.isValid() or not os.path.isfile(path):
        return
    from osgeo import gdal
    dataset = gdal.Open(path, gdal.GA_ReadOnly)
    if dataset is None:
        return
    try:
        if dataset.GetProjectionRef():
            return
        if dataset.GetDriver().ShortName == "AAIGrid":
            prj = os.path.splitext(path)[0] + ".prj"
            if os.path.exists(prj):
                return
            with open(prj, "w", encoding="utf-8") as f:
                f.write(crs.toWkt(QgsCoordinateReferenceSystem.WKT1_ESRI))
        elif dataset.SetProjection(crs.toWkt()) != 0:
            feedback.pushWarning(f"The reference system could not be recorded for {path}")
    finally:
        dataset = None  # closing writes the .aux.xml sidecar


def describe_band(path, description):
    """Names band 1 of the raster file path in GDAL's .aux.xml sidecar (the
    file itself is left as it is), so that QGIS's legend reads the quantity
    and its unit instead of a bare 'Band 1'. A band with a name keeps it."""
    if not description or not os.path.isfile(path):
        return
    from osgeo import gdal
    dataset = gdal.Open(path, gdal.GA_ReadOnly)
    if dataset is None:
        return
    try:
        band = dataset.GetRasterBand(1)
        if band is not None and not band.GetDescription():
            band.SetDescription(description)
    finally:
        dataset = None  # closing writes the .aux.xml sidecar


class StyleOnLoad(QgsProcessingLayerPostProcessorInterface):
    """Gives a loaded output layer its default style and, when its file has
    none, the reference system of the inputs."""

    _alive = []  # QGIS keeps a plain pointer: Python must keep the object

    def __init__(self, kind, crs, unit=""):
        super().__init__()
        self.kind = kind
        self.crs = crs
        self.unit = unit

    @classmethod
    def create(cls, kind, crs, unit=""):
        processor = cls(kind, crs, unit)
        cls._alive.append(processor)
        return processor

    def postProcessLayer(self, layer, context, feedback):  # noqa: N802
        if not isinstance(layer, QgsRasterLayer):
            return
        if self.crs is not None and self.crs.isValid() and not layer.crs().isValid():
            layer.setCrs(self.crs)
        styles.apply_style(layer, self.kind, self.unit)


def load_on_completion(context, path, name, output_name, kind, crs):
    """Asks Processing to load the raster file path as a styled layer when
    the algorithm has finished (only where there is a project to load into)."""
    details = QgsProcessingContext.LayerDetails(name, context.project(), output_name)
    details.layerTypeHint = QgsProcessingUtils.LayerHint.Raster
    details.setPostProcessor(StyleOnLoad.create(kind, crs))
    context.addLayerToLoadOnCompletion(path, details)
