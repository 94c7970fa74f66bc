"""TALVEN-L for QGIS: Processing algorithms that run the talven-l command line."""


def classFactory(iface):  # noqa: N802 (the name QGIS looks for)
    from .plugin import TalvenLPlugin
    return TalvenLPlugin(iface)
