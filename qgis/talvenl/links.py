"""The project's web addresses, read from the plugin's metadata.txt (the one
place they are written): the user's guide that the algorithms' Help buttons
open, and the home page, tracker and repository QGIS shows."""

import configparser
import os

METADATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "metadata.txt")


def metadata():
    parser = configparser.ConfigParser(interpolation=None)
    try:
        parser.read(METADATA, encoding="utf-8")
    except (OSError, configparser.Error):
        return {}
    return dict(parser["general"]) if parser.has_section("general") else {}


def guide_url(anchor=""):
    """The QGIS page of the user's guide in the repository, at anchor."""
    repository = metadata().get("repository", "").rstrip("/")
    if not repository:
        return ""
    url = repository + "/blob/main/docs/qgis.md"
    return url + "#" + anchor if anchor else url
