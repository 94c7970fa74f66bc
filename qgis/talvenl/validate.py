"""Validation of a PSI map against a landslide inventory: a raster on the
PSI's cells as talven-l validate reads it, or points or polygons rasterised
here onto the PSI's grid first. The AUC and the cell counts are outputs, and
an HTML report shows them with the ROC and success-rate curves."""

import html
import os
import re

from qgis.PyQt.QtCore import QUrl
from qgis.core import (QgsCoordinateTransform, QgsGeometry, QgsProcessing,
                       QgsProcessingException, QgsProcessingOutputFile,
                       QgsProcessingOutputNumber, QgsProcessingParameterBoolean,
                       QgsProcessingParameterFileDestination,
                       QgsProcessingParameterFolderDestination, QgsProcessingParameterMapLayer,
                       QgsProcessingParameterRasterLayer, QgsProcessingUtils, QgsRasterLayer,
                       QgsVectorLayer, QgsWkbTypes)

from . import layers, runner
from .algorithms import TalvenAlgorithm

_COUNTS = re.compile(r"validate: (\d+) cells, (\d+) landslide cells, (\d+) stable cells")


def rasterise(layer, psi_path, psi_crs, target, context, feedback):
    """Writes target, a GeoTIFF on the grid of the raster psi_path: 1 on the
    cells the features of the vector layer mark, 0 elsewhere. A polygon marks
    every cell it touches, a point the cell it lies in (on a cell edge, the
    cell GDAL's rasteriser gives). Returns the number of features burnt."""
    from osgeo import gdal, ogr
    psi = gdal.Open(psi_path, gdal.GA_ReadOnly)
    if psi is None:
        raise QgsProcessingException(
            f"The PSI grid {psi_path} cannot be read: {gdal.GetLastErrorMsg()}")
    geometry_type = QgsWkbTypes.geometryType(layer.wkbType())
    if geometry_type not in (QgsWkbTypes.PointGeometry, QgsWkbTypes.PolygonGeometry):
        raise QgsProcessingException(
            f"The inventory layer '{layer.name()}' holds "
            f"{QgsWkbTypes.geometryDisplayString(geometry_type).lower()}s: give points, "
            "polygons or a raster")
    transform = None
    if psi_crs is not None and psi_crs.isValid() and layer.crs().isValid() \
            and layer.crs() != psi_crs:
        transform = QgsCoordinateTransform(layer.crs(), psi_crs, context.transformContext())
    elif layer.crs().isValid() and (psi_crs is None or not psi_crs.isValid()):
        feedback.pushWarning(f"The PSI grid has no reference system: the inventory's "
                             f"coordinates ({layer.crs().authid()}) are taken as they are")
    memory = ogr.GetDriverByName("Memory").CreateDataSource("inventory")
    # In the PSI's system (the features are transformed into it above), so
    # that GDAL does not transform them again.
    features = memory.CreateLayer("inventory", psi.GetSpatialRef(), ogr.wkbUnknown)
    count = 0
    for feature in layer.getFeatures():
        if feedback.isCanceled():
            return None
        geometry = QgsGeometry(feature.geometry())
        if geometry.isNull() or geometry.isEmpty():
            continue
        if transform is not None:
            geometry.transform(transform)
        ogr_feature = ogr.Feature(features.GetLayerDefn())
        ogr_feature.SetGeometry(ogr.CreateGeometryFromWkb(bytes(geometry.asWkb())))
        features.CreateFeature(ogr_feature)
        count += 1
    out = gdal.GetDriverByName("GTiff").Create(target, psi.RasterXSize, psi.RasterYSize, 1,
                                               gdal.GDT_Byte)
    if out is None:
        raise QgsProcessingException(
            f"The rasterised inventory {target} cannot be written: {gdal.GetLastErrorMsg()}")
    out.SetGeoTransform(psi.GetGeoTransform())
    if psi.GetProjectionRef():
        out.SetProjection(psi.GetProjectionRef())
    out.GetRasterBand(1).Fill(0)
    options = ["ALL_TOUCHED=TRUE"] if geometry_type == QgsWkbTypes.PolygonGeometry else []
    error = gdal.RasterizeLayer(out, [1], features, burn_values=[1], options=options)
    out.FlushCache()
    out = None
    if error != 0:
        raise QgsProcessingException(
            f"The inventory layer '{layer.name()}' could not be rasterised: "
            f"{gdal.GetLastErrorMsg()}")
    return count


def report_html(results, inventory_text):
    """The report of a validation: AUC, counts, the two curves."""
    def picture(key, title):
        path = results.get(key)
        if not path or not os.path.isfile(path):
            return (f"<p>{html.escape(title)}: not drawn (set 'Plots' to draw it with "
                    "gnuplot).</p>")
        url = QUrl.fromLocalFile(path).toString()
        return (f"<h2>{html.escape(title)}</h2><p><img src=\"{url}\" "
                f"alt=\"{html.escape(title)}\" width=\"512\"></p>")

    rows = [("AUC (area under the ROC curve)", f"{results['AUC']:.6f}"),
            ("Cells compared (neither grid no-data)", str(results["CELLS"])),
            ("Landslide cells", str(results["LANDSLIDE_CELLS"])),
            ("Stable cells", str(results["STABLE_CELLS"]))]
    table = "".join(f"<tr><th align=\"left\">{html.escape(a)}</th><td>{html.escape(b)}</td></tr>"
                    for a, b in rows)
    csv = results["CSV"]
    return ("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
            "<title>TALVEN-L validation</title></head><body>"
            "<h1>Validation of a PSI map</h1>"
            f"<p>Inventory: {html.escape(inventory_text)}</p>"
            f"<table>{table}</table>"
            f"<p>Table of the curves: <a href=\"{QUrl.fromLocalFile(csv).toString()}\">"
            f"{html.escape(csv)}</a></p>"
            + "<table><tr><td valign=\"top\">" + picture("ROC", "ROC curve")
            + "</td><td valign=\"top\">" + picture("SUCCESS_RATE", "Success-rate curve")
            + "</td></tr></table></body></html>\n")


class ValidateAlgorithm(TalvenAlgorithm):
    GROUP = "results"
    ANCHOR = "validate-against-an-inventory"

    def name(self):
        return "validate"

    def displayName(self):  # noqa: N802
        return "Validate against an inventory"

    def summary(self):
        return ("<p>Compares a PSI map with a landslide inventory (talven-l validate): the "
                "area under the ROC curve (AUC), the cell counts and the table of the ROC and "
                "success-rate curves, with their plots when 'Plots' is set; the HTML report "
                "shows them together.</p><p>The inventory is a raster on the PSI's cells "
                "(landslide cells non-zero, stable cells 0) or a layer of points or "
                "polygons, rasterised onto the PSI's grid (in the PSI's reference system) "
                "into a temporary file: a polygon marks every cell it touches, a point the "
                "cell it lies in; every other cell is stable. Cells where the PSI is no-data "
                "are left out.</p>")

    def initAlgorithm(self, config=None):  # noqa: N802
        self.add(QgsProcessingParameterRasterLayer("PSI", "PSI"),
                 "PSI raster (0..1) as 'Run simulation' writes it.")
        self.add(QgsProcessingParameterMapLayer(
            "INVENTORY", "Landslide inventory",
            types=[QgsProcessing.TypeRaster, QgsProcessing.TypeVectorPoint,
                   QgsProcessing.TypeVectorPolygon]),
            "Points or polygons of the landslides (rasterised onto the PSI's grid: polygons "
            "all-touched, each point marking its cell), or a raster on the PSI's cells whose "
            "non-zero cells are landslides.")
        self.add(QgsProcessingParameterBoolean("PNG", "Plots (PNG, needs gnuplot)", True),
                 "Also draw roc.png and success-rate.png (1024 × 768) with gnuplot.")
        self.add(QgsProcessingParameterFolderDestination("OUTPUT_DIR", "Output folder"),
                 "Folder of validation.csv and the plots.")
        self.add(QgsProcessingParameterFileDestination(
            "HTML", "Report", "HTML files (*.html)", QgsProcessing.TEMPORARY_OUTPUT, True),
            "HTML page of the AUC, the counts and the two curves (shown in the Results "
            "Viewer).")
        self.addOutput(QgsProcessingOutputNumber("AUC", "AUC"))
        self.addOutput(QgsProcessingOutputNumber("CELLS", "Cells compared"))
        self.addOutput(QgsProcessingOutputNumber("LANDSLIDE_CELLS", "Landslide cells"))
        self.addOutput(QgsProcessingOutputNumber("STABLE_CELLS", "Stable cells"))
        self.addOutput(QgsProcessingOutputFile("CSV", "Validation table"))
        self.addOutput(QgsProcessingOutputFile("ROC", "ROC curve plot"))
        self.addOutput(QgsProcessingOutputFile("SUCCESS_RATE", "Success-rate curve plot"))

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        out_dir = self.parameterAsFileOutput(parameters, "OUTPUT_DIR", context)
        html_path = self.parameterAsFileOutput(parameters, "HTML", context)
        if not html_path:
            html_path = QgsProcessingUtils.generateTempFilename("validation.html")
        plots = self.parameterAsBool(parameters, "PNG", context)
        inventory = self.parameterAsLayer(parameters, "INVENTORY", context)
        if inventory is None:
            raise QgsProcessingException("No landslide inventory: give a raster, points or "
                                         "polygons")
        # A new folder chosen in the dialog may not exist yet; validate
        # writes into the folder it is given.
        try:
            os.makedirs(out_dir, exist_ok=True)
        except OSError as e:
            raise QgsProcessingException(
                f"The output folder {out_dir} cannot be created: {e.strerror}") from e
        inputs = layers.InputFiles(self, parameters, context, feedback)
        rasterised = None
        try:
            psi = inputs.path("PSI")
            if isinstance(inventory, QgsVectorLayer):
                rasterised = QgsProcessingUtils.generateTempFilename("talvenl-inventory.tif")
                count = rasterise(inventory, psi, inputs.crs.get("PSI"), rasterised, context,
                                  feedback)
                if count is None:
                    return {}
                kind = QgsWkbTypes.geometryDisplayString(
                    QgsWkbTypes.geometryType(inventory.wkbType())).lower()
                how = "every cell a polygon touches" if kind == "polygon" \
                    else "the cell of each point"
                inventory_text = (f"{count} {kind}(s) of '{inventory.name()}' rasterised onto "
                                  f"the PSI's grid ({how})")
                feedback.pushInfo(f"Inventory: {inventory_text}, into {rasterised}")
                inventory_path = rasterised
            elif isinstance(inventory, QgsRasterLayer):
                inventory_path = inputs.layer_path(inventory, "INVENTORY")
                inventory_text = f"raster '{inventory.name()}' ({inventory_path})"
            else:
                raise QgsProcessingException(
                    f"The inventory '{inventory.name()}' is neither a raster nor a vector layer")
            args = ["validate", runner.option("--psi", psi),
                    runner.option("--inventory", inventory_path),
                    runner.option("--out-dir", out_dir)]
            if plots:
                args.append("--png")
            result = self.execute_command(args, feedback)
            if result is None:
                return {}
        finally:
            inputs.cleanup()
            if rasterised is not None:
                for path in (rasterised, rasterised + ".aux.xml"):
                    try:
                        os.remove(path)
                    except OSError:
                        pass
                try:
                    os.rmdir(os.path.dirname(rasterised))
                except OSError:
                    pass
        results = {"OUTPUT_DIR": out_dir, "CSV": os.path.join(out_dir, "validation.csv")}
        for line in result.stdout_lines:
            fields = line.split()
            if len(fields) == 2 and fields[0] == "AUC":
                try:
                    results["AUC"] = float(fields[1])
                except ValueError:
                    pass
            match = _COUNTS.match(line)
            if match:
                results["CELLS"], results["LANDSLIDE_CELLS"], results["STABLE_CELLS"] = (
                    int(g) for g in match.groups())
        if "AUC" not in results or "CELLS" not in results:
            raise QgsProcessingException(
                "talven-l validate printed no 'AUC <value>' line or no cell counts")
        if plots:
            results["ROC"] = os.path.join(out_dir, "roc.png")
            results["SUCCESS_RATE"] = os.path.join(out_dir, "success-rate.png")
        feedback.pushInfo(f"AUC {results['AUC']:.6f}")
        try:
            with open(html_path, "w", encoding="utf-8") as f:
                f.write(report_html(results, inventory_text))
        except OSError as e:
            raise QgsProcessingException(
                f"The report {html_path} cannot be written: {e.strerror}") from e
        results["HTML"] = html_path
        return results
