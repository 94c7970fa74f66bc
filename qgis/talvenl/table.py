"""The land-unit table from a table with named columns: a QGIS table or a CSV
file with a header, columns in any order, one row per land unit, written as
the 17 numbers per line that talven-l reads (line k for land-unit code k)."""

import math
import os
import tempfile

from qgis.core import (QgsProcessing, QgsProcessingException, QgsProcessingParameterFeatureSource,
                       QgsProcessingParameterFileDestination)

from .algorithms import TABLE_COLUMNS, TalvenAlgorithm, table_columns_help

UNIT_COLUMN = "unit"
MAX_UNITS = 1000


def number_of(value):
    """A table cell as a finite number, or None. Text takes a decimal point
    (a comma could be a decimal or a thousands separator: refused)."""
    if value is None:
        return None
    try:
        if hasattr(value, "isNull") and value.isNull():
            return None
    except TypeError:
        pass
    if isinstance(value, bool):
        return None
    if isinstance(value, (int, float)):
        number = float(value)
    else:
        text = str(value).strip()
        if not text:
            return None
        try:
            number = float(text)
        except ValueError:
            return None
    return number if math.isfinite(number) else None


def number_text(value):
    """The shortest text that reads back as the same double."""
    return repr(value + 0.0)  # -0 is 0


def table_lines(field_names, rows):
    """The lines of the land-unit table from rows (sequences of values in the
    order of field_names): the 17 columns found by name (any letter case),
    the rows ordered by the 'unit' column when there is one (codes 1..n,
    each once), else kept in their order. A problem raises ValueError."""
    index = {}
    for i, name in enumerate(field_names):
        index.setdefault(name.strip().lower(), i)
    missing = [name for name, _, _ in TABLE_COLUMNS if name not in index]
    if missing:
        raise ValueError("the table has no column " + ", ".join(f"'{m}'" for m in missing)
                         + " (the columns it needs: "
                         + ", ".join(name for name, _, _ in TABLE_COLUMNS) + ")")
    rows = list(rows)
    if not rows:
        raise ValueError("the table has no rows")
    if len(rows) > MAX_UNITS:
        raise ValueError(f"the table has {len(rows)} rows: at most {MAX_UNITS} land units")
    order = list(range(len(rows)))
    if UNIT_COLUMN in index:
        by_code = {}
        for r, row in enumerate(rows, 1):
            code = number_of(row[index[UNIT_COLUMN]])
            if code is None or not code.is_integer() or not 1 <= code <= len(rows):
                raise ValueError(f"row {r}: unit '{row[index[UNIT_COLUMN]]}' is not a land-unit "
                                 f"code 1..{len(rows)} (the codes must be 1..n, each once)")
            if int(code) in by_code:
                raise ValueError(f"row {r}: unit {int(code)} is also in row "
                                 f"{by_code[int(code)] + 1}")
            by_code[int(code)] = r - 1
        order = [by_code[code] for code in range(1, len(rows) + 1)]
    lines = []
    for r in order:
        row = rows[r]
        values = []
        for name, _, _ in TABLE_COLUMNS:
            value = number_of(row[index[name]])
            if value is None:
                raise ValueError(f"row {r + 1}, column '{name}': '{row[index[name]]}' is not a "
                                 "finite number")
            values.append(number_text(value))
        lines.append(" ".join(values))
    return lines


def write_lines(path, lines):
    """Writes the lines to path in full or not at all."""
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    handle, partial = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=folder)
    try:
        with os.fdopen(handle, "w", encoding="ascii", newline="\n") as f:
            f.write("\n".join(lines) + "\n")
        os.chmod(partial, 0o644)
        os.replace(partial, path)
    except BaseException:
        try:
            os.remove(partial)
        except OSError:
            pass
        raise


class TableAlgorithm(TalvenAlgorithm):
    GROUP = "inputs"
    ANCHOR = "land-unit-table-from-columns"

    def name(self):
        return "table"

    def displayName(self):  # noqa: N802
        return "Land-unit table from columns"

    def summary(self):
        return ("<p>Writes the land-unit parameter table of a run from a table with named "
                "columns (a layer's attribute table, or a CSV file with a header): the 17 "
                "columns below, in any order and any letter case, one row per land unit. With "
                "a column 'unit' the rows are ordered by it (the codes must be 1..n, each "
                "once); without one, row k is land unit k. Other columns are left out. A cell "
                "that is empty or not a finite number stops the algorithm, naming its row and "
                "column; the output file is then left as it was.</p>" + table_columns_help())

    def initAlgorithm(self, config=None):  # noqa: N802
        self.add(QgsProcessingParameterFeatureSource(
            "INPUT", "Table with named columns", [QgsProcessing.TypeVector]),
            "A table or layer whose attributes hold the 17 columns by name (and "
            "optionally 'unit'); a CSV file with a header line works as it is.")
        self.add(QgsProcessingParameterFileDestination(
            "OUTPUT", "Land-unit table", "Text files (*.csv *.txt)"),
            "The table talven-l reads: 17 numbers per line separated by blanks.")

    def processAlgorithm(self, parameters, context, feedback):  # noqa: N802
        source = self.parameterAsSource(parameters, "INPUT", context)
        if source is None:
            raise QgsProcessingException("The input table cannot be read")
        output = self.parameterAsFileOutput(parameters, "OUTPUT", context)
        names = source.fields().names()
        rows = [feature.attributes() for feature in source.getFeatures()]
        try:
            lines = table_lines(names, rows)
        except ValueError as e:
            raise QgsProcessingException(f"{source.sourceName()}: {e}") from e
        try:
            write_lines(output, lines)
        except OSError as e:
            raise QgsProcessingException(f"{output}: cannot be written: {e.strerror}") from e
        feedback.pushInfo(f"Wrote {len(lines)} land units to {output}")
        return {"OUTPUT": output}
