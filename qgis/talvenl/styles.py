"""Default styles of the output rasters, built with QGIS's renderer API, each
with a legend in the raster's unit.

PSI, SDRL, IDL, the wetness and the PSI standard error sit on fixed ramps, so
maps of different runs compare by colour. SSY and the contributing area span
orders of magnitude: their ramp stops are spaced evenly in log10 between the
smallest positive value and the maximum. Slope, Ddn, the filled DEM and a
parameter map run from their smallest to their largest value; channels and
flow directions are classes with labels."""

import math

from qgis.PyQt.QtGui import QColor
from qgis.core import (QgsColorRampLegendNodeSettings, QgsColorRampShader, QgsGradientColorRamp,
                       QgsGradientStop, QgsPalettedRasterRenderer, QgsRasterShader,
                       QgsSingleBandPseudoColorRenderer)

# Stable to unstable: green, yellow, red.
FRACTION_RAMP = ((0.0, (26, 150, 65)), (0.25, (166, 217, 106)), (0.5, (255, 255, 191)),
                 (0.75, (253, 174, 97)), (1.0, (215, 25, 28)))
# Little to much sediment: pale yellow to dark brown.
YIELD_RAMP = ((0.0, (255, 255, 212)), (0.25, (254, 217, 142)), (0.5, (254, 153, 41)),
              (0.75, (217, 95, 14)), (1.0, (153, 52, 4)))
# Dry to wet, small to large area: pale to dark blue.
WATER_RAMP = ((0.0, (247, 251, 255)), (0.25, (198, 219, 239)), (0.5, (107, 174, 214)),
              (0.75, (33, 113, 181)), (1.0, (8, 48, 107)))
# Certain to uncertain: white to purple.
SPREAD_RAMP = ((0.0, (252, 251, 253)), (0.5, (158, 154, 200)), (1.0, (63, 0, 125)))
# Gentle to steep, near to far: pale yellow, green, dark blue.
GRADIENT_RAMP = ((0.0, (255, 255, 204)), (0.25, (161, 218, 180)), (0.5, (65, 182, 196)),
                 (0.75, (44, 127, 184)), (1.0, (37, 52, 148)))
# Low to high ground.
TERRAIN_RAMP = ((0.0, (26, 150, 65)), (0.33, (166, 217, 106)), (0.66, (253, 174, 97)),
                (1.0, (140, 81, 10)))

# kind: (ramp, unit, fixed range or None)
FIXED = {
    "psi": (FRACTION_RAMP, "", (0.0, 1.0)),
    "sdrl": (FRACTION_RAMP, "", (0.0, 1.0)),
    "idl": (FRACTION_RAMP, "", (0.0, 1.0)),
    "wetness": (WATER_RAMP, "", (0.0, 1.0)),
    # The standard error of a probability estimated from samples: at most
    # 0.5/sqrt(samples); above 0.1 all take the last colour.
    "psi_se": (SPREAD_RAMP, "", (0.0, 0.1)),
}
LOGARITHMIC = {"ssy": (YIELD_RAMP, "kN/ha/yr"), "area": (WATER_RAMP, "m²")}
STRETCHED = {"slope": (GRADIENT_RAMP, "m/m"), "ddn": (GRADIENT_RAMP, "m"),
             "filled": (TERRAIN_RAMP, "m")}

# What band 1 of each output holds, for the legend.
BAND_NAMES = {
    "psi": "probability, 0..1",
    "sdrl": "ratio, 0..1",
    "idl": "PSI × SDRL, 0..1",
    "wetness": "mean wetness, 0..1",
    "psi_se": "standard error of PSI",
    "ssy": "yield, kN/ha/yr",
    "area": "area, m²",
    "slope": "gradient, m/m",
    "ddn": "distance, m",
    "filled": "elevation, m",
    "flowdir": "D8 direction",
    "channels": "channel cells",
}

FLOW_DIRECTIONS = ((0, "outlet", (0, 0, 0)), (1, "east", (228, 26, 28)),
                   (2, "south-east", (255, 127, 0)), (4, "south", (255, 255, 51)),
                   (8, "south-west", (77, 175, 74)), (16, "west", (166, 206, 227)),
                   (32, "north-west", (55, 126, 184)), (64, "north", (152, 78, 163)),
                   (128, "north-east", (247, 129, 191)))
CHANNELS = ((0, "not a channel", (240, 240, 240)), (1, "channel", (33, 113, 181)))
CLASSES = {"flowdir": FLOW_DIRECTIONS, "channels": CHANNELS}

# Kept for the outputs styled as fractions and on a logarithmic ramp.
FRACTION_KINDS = ("psi", "sdrl", "idl", "wetness")
LOG_KINDS = tuple(LOGARITHMIC)

LOG_STOPS = 7
# The log ramp spans at most this many decades below the maximum, so a few
# tiny values do not wash out the rest.
LOG_DECADES = 5


def gradient(stops):
    first, last = stops[0][1], stops[-1][1]
    inner = [QgsGradientStop(at, QColor(*rgb)) for at, rgb in stops[1:-1]]
    return QgsGradientColorRamp(QColor(*first), QColor(*last), False, inner)


def label(value, unit):
    return f"{value:.3g} {unit}".rstrip()


def _renderer(layer, items, ramp, minimum, maximum, unit):
    shader_function = QgsColorRampShader(minimum, maximum)
    shader_function.setColorRampType(QgsColorRampShader.Interpolated)
    shader_function.setSourceColorRamp(ramp.clone())
    shader_function.setColorRampItemList(items)
    legend = QgsColorRampLegendNodeSettings()
    legend.setUseContinuousLegend(True)
    if unit:
        legend.setSuffix(" " + unit)
    shader_function.setLegendSettings(legend)
    shader = QgsRasterShader()
    shader.setRasterShaderFunction(shader_function)
    renderer = QgsSingleBandPseudoColorRenderer(layer.dataProvider(), 1, shader)
    renderer.setClassificationMin(minimum)
    renderer.setClassificationMax(maximum)
    return renderer


def linear_renderer(layer, stops, minimum, maximum, unit=""):
    """A continuous ramp from minimum to maximum, whatever the layer holds."""
    ramp = gradient(stops)
    if not maximum > minimum:
        maximum = minimum + 1.0
    items = [QgsColorRampShader.ColorRampItem(minimum + f * (maximum - minimum), ramp.color(f),
                                              label(minimum + f * (maximum - minimum), unit))
             for f in (0.0, 0.25, 0.5, 0.75, 1.0)]
    return _renderer(layer, items, ramp, minimum, maximum, unit)


def fraction_renderer(layer):
    """A continuous ramp from 0 to 1, whatever the layer holds."""
    return linear_renderer(layer, FRACTION_RAMP, 0.0, 1.0)


def log_stops(smallest_positive, maximum, count=LOG_STOPS, decades=LOG_DECADES):
    """Stop values evenly spaced in log10 from the smallest positive value
    (at most `decades` below the maximum) to the maximum; None when there is
    no positive value."""
    if maximum is None or not maximum > 0 or not math.isfinite(maximum):
        return None
    low = maximum / 10 ** decades
    if smallest_positive is not None and smallest_positive > low:
        low = smallest_positive
    if low >= maximum:
        return [maximum]
    step = (math.log10(maximum) - math.log10(low)) / (count - 1)
    return [10 ** (math.log10(low) + i * step) for i in range(count - 1)] + [maximum]


def _values(layer):
    """The finite values of band 1 that are not no-data (a numpy array), or
    None when the file cannot be read."""
    from osgeo import gdal
    import numpy
    dataset = gdal.Open(layer.source(), gdal.GA_ReadOnly)
    if dataset is None:
        return None
    band = dataset.GetRasterBand(1)
    values = band.ReadAsArray()
    nodata = band.GetNoDataValue()
    valid = numpy.isfinite(values)
    if nodata is not None:
        valid &= values != nodata
    return values[valid]


def positive_range(layer):
    """The smallest positive value and the maximum of band 1 (no-data left
    out), or (None, None)."""
    values = _values(layer)
    if values is None:
        return None, None
    positive = values[values > 0]
    if positive.size == 0:
        return None, None
    return float(positive.min()), float(positive.max())


def value_range(layer):
    """The smallest and largest value of band 1 (no-data left out), or
    (None, None)."""
    values = _values(layer)
    if values is None or values.size == 0:
        return None, None
    return float(values.min()), float(values.max())


def log_renderer(layer, stops_colours=YIELD_RAMP, unit=""):
    """A ramp whose stops are evenly spaced in log10 of the values; values
    of 0 take the first colour."""
    ramp = gradient(stops_colours)
    stops = log_stops(*positive_range(layer))
    if stops is None:
        return linear_renderer(layer, stops_colours, 0.0, 1.0, unit)
    if len(stops) == 1:
        items = [QgsColorRampShader.ColorRampItem(stops[0], ramp.color(1.0),
                                                  label(stops[0], unit))]
    else:
        items = [QgsColorRampShader.ColorRampItem(v, ramp.color(i / (len(stops) - 1)),
                                                  label(v, unit))
                 for i, v in enumerate(stops)]
    renderer = _renderer(layer, items, ramp, stops[0], stops[-1], unit)
    # The continuous bar would space the labels linearly: list the stops.
    legend = renderer.shader().rasterShaderFunction().legendSettings()
    legend.setUseContinuousLegend(False)
    renderer.shader().rasterShaderFunction().setLegendSettings(legend)
    return renderer


def stretched_renderer(layer, stops, unit):
    low, high = value_range(layer)
    if low is None:
        low, high = 0.0, 1.0
    return linear_renderer(layer, stops, low, high, unit)


def classes_renderer(layer, classes):
    return QgsPalettedRasterRenderer(
        layer.dataProvider(), 1,
        [QgsPalettedRasterRenderer.Class(value, QColor(*rgb), text)
         for value, text, rgb in classes])


def renderer_for(layer, kind, unit=""):
    """The default renderer of an output layer of the given kind, or None
    for a kind without one."""
    if kind in FIXED:
        stops, unit, (low, high) = FIXED[kind]
        return linear_renderer(layer, stops, low, high, unit)
    if kind in LOGARITHMIC:
        stops, unit = LOGARITHMIC[kind]
        return log_renderer(layer, stops, unit)
    if kind in STRETCHED:
        stops, unit = STRETCHED[kind]
        return stretched_renderer(layer, stops, unit)
    if kind in CLASSES:
        return classes_renderer(layer, CLASSES[kind])
    if kind == "param":
        return stretched_renderer(layer, GRADIENT_RAMP, unit)
    return None


def apply_style(layer, kind, unit=""):
    """Sets the default renderer of an output layer of the given kind (the
    base name of its file: 'psi', 'ssy', 'flowdir'..., or 'param' for a
    parameter map in unit); other kinds keep QGIS's default."""
    renderer = renderer_for(layer, kind, unit)
    if renderer is None:
        return
    layer.setRenderer(renderer)
    layer.triggerRepaint()
