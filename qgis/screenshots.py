"""Screenshots of the plugin: the Run simulation dialog filled with the demo
data, a level-II PSI map of the demo with the plugin's default style, and the
report of a validation.

    xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 qgis/screenshots.py OUT_DIR
    (qgis/screenshots.sh does this; talven-l from $TALVEN_L, else build/talven-l)
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
DEMO = os.path.join(REPO, "examples", "demo")
sys.path.insert(0, HERE)

from qgis.PyQt.QtCore import QSize, Qt, QTimer  # noqa: E402
from qgis.PyQt.QtWidgets import QHBoxLayout, QSplitter, QTextBrowser, QWidget  # noqa: E402
from qgis.core import (QgsApplication, QgsLayerTreeModel, QgsProcessingContext,  # noqa: E402
                       QgsProject, QgsRasterLayer, QgsSettings)
from qgis.gui import QgsLayerTreeMapCanvasBridge, QgsLayerTreeView, QgsMapCanvas  # noqa: E402


def settle(app, ms=500):
    QTimer.singleShot(ms, app.quit)
    app.exec_()


def steep_cells(slope_path, path, threshold=0.9):
    """An inventory grid on the slope grid: 1 where the slope exceeds the
    threshold, else 0, no-data kept."""
    with open(slope_path, encoding="ascii") as f:
        lines = f.read().splitlines()
    nodata = next(line.split()[1] for line in lines[:6]
                  if line.lower().startswith("nodata_value"))
    rows = [" ".join(v if v == nodata else ("1" if float(v) > threshold else "0")
                     for v in line.split()) for line in lines[6:]]
    with open(path, "w", encoding="ascii") as f:
        f.write("\n".join(lines[:6] + rows) + "\n")
    return path


def main():
    out_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "docs"))
    talven = os.environ.get("TALVEN_L") or os.path.join(REPO, "build", "talven-l")
    app = QgsApplication([], True)
    app.initQgis()
    sys.path.append("/usr/share/qgis/python/plugins")
    from processing.core.Processing import Processing
    from processing.gui.AlgorithmDialog import AlgorithmDialog
    from processing.gui.Postprocessing import handleAlgorithmResults
    import processing
    import talvenl
    from talvenl import layers, runner

    Processing.initialize()
    plugin = talvenl.classFactory(None)
    plugin.initProcessing()
    work = tempfile.mkdtemp(prefix="talvenl-shots-")
    try:
        # Copies: QGIS writes .aux.xml statistics beside the rasters it opens.
        for name in ("lus.asc", "ddn.asc", "slope.asc", "table.csv"):
            shutil.copyfile(os.path.join(DEMO, name), os.path.join(work, name))

        algorithm = QgsApplication.processingRegistry().createAlgorithmById("talvenl:run")
        dialog = AlgorithmDialog(algorithm)
        dialog.setParameters({
            "LEVEL": 1, "LUS": os.path.join(work, "lus.asc"),
            "TABLE": os.path.join(work, "table.csv"), "DDN": os.path.join(work, "ddn.asc"),
            "SLOPE": os.path.join(work, "slope.asc"), "SEED": 5489, "THREADS": 0,
            "OUTPUT_DIR": os.path.join(work, "run")})
        dialog.resize(QSize(1000, 760))
        dialog.show()
        settle(app)
        dialog.grab().save(os.path.join(out_dir, "qgis-run-dialog.png"))
        dialog.close()

        # The map: the demo at level II. With a talven-l the plugin accepts,
        # the run goes through the algorithm and the toolbox's loading of
        # its outputs; with an older one, talven-l runs directly and the
        # plugin's style is applied to its PSI grid.
        run_dir = os.path.join(work, "run")
        parameters = {"LEVEL": 1, "LUS": os.path.join(work, "lus.asc"),
                      "TABLE": os.path.join(work, "table.csv"),
                      "DDN": os.path.join(work, "ddn.asc"), "OUTPUT_DIR": run_dir}
        try:
            runner.check_version(runner.find_executable(talven))
            plugin_run = True
        except runner.TalvenError as e:
            print(f"screenshots: {e}; running talven-l directly", file=sys.stderr)
            plugin_run = False
        if plugin_run:
            QgsSettings().setValue("Processing/Configuration/" + runner.SETTING_NAME, talven)
            context = QgsProcessingContext()
            context.setProject(QgsProject.instance())
            processing.run("talvenl:run", parameters, context=context,
                           onFinish=handleAlgorithmResults)
            layer = QgsProject.instance().mapLayersByName("PSI")[0]
            for other in QgsProject.instance().mapLayers().values():
                if other.name() != "PSI":
                    QgsProject.instance().layerTreeRoot().findLayer(other.id()).setItemVisibilityChecked(False)
        else:
            subprocess.run([talven, "run", "--level", "2", "--lus", parameters["LUS"],
                            "--table", parameters["TABLE"], "--ddn", parameters["DDN"],
                            "--out-dir", run_dir, "--quiet"], check=True)
            layer = QgsRasterLayer(os.path.join(run_dir, "psi.grd"), "PSI")
            layers.StyleOnLoad("psi", None).postProcessLayer(layer, None, None)
            QgsProject.instance().addMapLayer(layer)

        window = QWidget()
        window.setWindowTitle("TALVEN-L PSI")
        splitter = QSplitter(Qt.Horizontal)
        tree = QgsLayerTreeView()
        model = QgsLayerTreeModel(QgsProject.instance().layerTreeRoot())
        model.setFlag(QgsLayerTreeModel.AllowNodeChangeVisibility)
        tree.setModel(model)
        canvas = QgsMapCanvas()
        canvas.setCanvasColor(Qt.white)
        QgsLayerTreeMapCanvasBridge(QgsProject.instance().layerTreeRoot(), canvas)
        canvas.setExtent(layer.extent())
        splitter.addWidget(tree)
        splitter.addWidget(canvas)
        splitter.setSizes([260, 740])
        box = QHBoxLayout(window)
        box.setContentsMargins(0, 0, 0, 0)
        box.addWidget(splitter)
        window.resize(QSize(1000, 700))
        window.show()
        tree.expandAll()
        canvas.zoomToFullExtent()
        canvas.refresh()
        settle(app, 1500)
        window.grab().save(os.path.join(out_dir, "qgis-psi.png"))
        window.close()
        QgsProject.instance().removeAllMapLayers()

        # The report of a validation against an inventory of the demo's
        # steepest cells, as the Results Viewer opens it.
        if plugin_run:
            inventory = steep_cells(os.path.join(work, "slope.asc"),
                                    os.path.join(work, "inventory.asc"))
            results = processing.run("talvenl:validate", {
                "PSI": os.path.join(run_dir, "psi.grd"), "INVENTORY": inventory,
                "OUTPUT_DIR": os.path.join(work, "validate"),
                "HTML": os.path.join(work, "validate.html")})
            browser = QTextBrowser()
            with open(results["HTML"], encoding="utf-8") as f:
                browser.setHtml(f.read())
            browser.resize(QSize(1080, 700))
            browser.show()
            settle(app)
            browser.grab().save(os.path.join(out_dir, "qgis-validate.png"))
            browser.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    plugin.unload()
    app.exitQgis()
    # The images are written: skip Python's teardown of the Qt objects, which
    # may run after QGIS has gone and crash.
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
