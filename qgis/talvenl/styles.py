"""Default styles of the output rasters, built with QGIS's renderer API.

PSI, SDRL, IDL and the wetness are fractions: a fixed 0..1 ramp, so maps of different runs
compare by colour. SSY spans orders of magnitude: its ramp stops are spaced
evenly in log10 between the smallest positive value and the maximum."""

import math

from qgis.PyQt.QtGui import QColor
from qgis.core import (QgsColorRampShader, QgsGradientColorRamp, QgsGradientStop,
                       QgsRasterShader, QgsSingleBandPseudoColorRenderer)

# Stable to unstable: green, yellow, red.
FRACTION_RAMP = ((0.0, (26, 150, 65)), (0.25, (166, 217, 106)), (0.5, (255, 255, 191)),
                 (0.75, (253, 174, 97)), (1.0, (215, 25, 28)))
# Little to much sediment: pale yellow to dark brown.
YIELD_RAMP = ((0.0, (255, 255, 212)), (0.25, (254, 217, 142)), (0.5, (254, 153, 41)),
              (0.75, (217, 95, 14)), (1.0, (153, 52, 4)))

# Outputs styled on a 0..1 ramp, and those on a logarithmic ramp.
FRACTION_KINDS = ("psi", "sdrl", "idl", "wetness")
LOG_KINDS = ("ssy",)

LOG_STOPS = 7
# The log ramp spans at most this many decades below the maximum, so a few
# tiny values do not wash out the rest.
LOG_DECADES = 5


def gradient(stops):
    first, last = stops[0][1], stops[-1][1]
    inner = [QgsGradientStop(at, QColor(*rgb)) for at, rgb in stops[1:-1]]
    return QgsGradientColorRamp(QColor(*first), QColor(*last), False, inner)


def _renderer(layer, items, ramp, minimum, maximum):
    shader_function = QgsColorRampShader(minimum, maximum)
    shader_function.setColorRampType(QgsColorRampShader.Interpolated)
    shader_function.setSourceColorRamp(ramp.clone())
    shader_function.setColorRampItemList(items)
    shader = QgsRasterShader()
    shader.setRasterShaderFunction(shader_function)
    renderer = QgsSingleBandPseudoColorRenderer(layer.dataProvider(), 1, shader)
    renderer.setClassificationMin(minimum)
    renderer.setClassificationMax(maximum)
    return renderer


def fraction_renderer(layer):
    """A continuous ramp from 0 to 1, whatever the layer holds."""
    ramp = gradient(FRACTION_RAMP)
    items = [QgsColorRampShader.ColorRampItem(v, ramp.color(v), f"{v:g}")
             for v in (0.0, 0.25, 0.5, 0.75, 1.0)]
    return _renderer(layer, items, ramp, 0.0, 1.0)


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


def positive_range(layer):
    """The smallest positive value and the maximum of band 1 (no-data left
    out), or (None, None)."""
    from osgeo import gdal
    import numpy
    dataset = gdal.Open(layer.source(), gdal.GA_ReadOnly)
    if dataset is None:
        return None, None
    band = dataset.GetRasterBand(1)
    values = band.ReadAsArray()
    nodata = band.GetNoDataValue()
    valid = numpy.isfinite(values)
    if nodata is not None:
        valid &= values != nodata
    positive = values[valid & (values > 0)]
    if positive.size == 0:
        return None, None
    return float(positive.min()), float(positive.max())


def log_renderer(layer):
    """A ramp whose stops are evenly spaced in log10 of the values; values
    of 0 take the first colour."""
    ramp = gradient(YIELD_RAMP)
    stops = log_stops(*positive_range(layer))
    if stops is None:
        return fraction_renderer(layer)
    if len(stops) == 1:
        items = [QgsColorRampShader.ColorRampItem(stops[0], ramp.color(1.0), f"{stops[0]:.3g}")]
    else:
        items = [QgsColorRampShader.ColorRampItem(v, ramp.color(i / (len(stops) - 1)), f"{v:.3g}")
                 for i, v in enumerate(stops)]
    return _renderer(layer, items, ramp, stops[0], stops[-1])


def apply_style(layer, kind):
    """Sets the default renderer of an output layer of the given kind
    ('psi', 'sdrl', 'ssy', 'idl', 'wetness'); other kinds keep QGIS's default."""
    if kind in FRACTION_KINDS:
        layer.setRenderer(fraction_renderer(layer))
    elif kind in LOG_KINDS:
        layer.setRenderer(log_renderer(layer))
    else:
        return
    layer.triggerRepaint()
