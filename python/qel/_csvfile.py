"""CSV files of long tables, written without pandas, as pandas writes them.

A table is a dict of 1-D arrays of one length, one per column (a result's `columns()`);
a category series (`LABELS`) may hold labels or their codes, and is written as labels.
Each cell is written as ``DataFrame.to_csv(index=False)`` writes it, so that a file reads
the same whether pandas is installed or not: a number as Python writes it (the shortest
text that reads back as the same double), NaN and None as an empty field, text quoted
only where it holds a comma, a quote or a line break.
"""

import os
from collections.abc import Iterable, Iterator, Mapping, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from .series import LABELS, category_codes

# Rows formatted at a time, so that the text of a large table is never in memory at once.
BLOCK_ROWS = 65536


def _quoted(text: str) -> str:
    if any(c in text for c in ',"\n\r'):
        return '"' + text.replace('"', '""') + '"'
    return text


def cells(values: "npt.NDArray[Any]", labels: Sequence[str] | None = None) -> list[str]:
    """The CSV text of each value of a 1-D array; with `labels`, the values are those
    labels or their codes."""
    if labels is not None:
        text = np.array([_quoted(label) for label in labels], dtype=object)
        return list(text[category_codes(values, labels)])
    kind = values.dtype.kind
    if kind == "f":
        out = list(map(repr, values.astype(np.float64).tolist()))
        for i in np.flatnonzero(np.isnan(values)).tolist():
            out[i] = ""
        return out
    if kind in "iub":
        return list(map(str, values.tolist()))
    if kind in "US":
        # Few distinct labels (weight status, scenario names): each is quoted once.
        distinct, index = np.unique(values, return_inverse=True)
        text = np.array([_quoted(str(v)) for v in distinct.tolist()], dtype=object)
        return list(text[index.reshape(-1)])
    return ["" if v is None or (isinstance(v, float) and v != v) else _quoted(str(v))
            for v in values.tolist()]


def header(table: Mapping[str, Any]) -> str:
    """The header line of a table's CSV text: its column names."""
    return ",".join(_quoted(str(name)) for name in table) + "\n"


def blocks(tables: Iterable[Mapping[str, "npt.ArrayLike"]]) -> Iterator[str]:
    """The rows of `tables`, one after another, as blocks of CSV lines."""
    for table in tables:
        columns = [(np.asarray(v), LABELS.get(str(k))) for k, v in table.items()]
        rows = len(columns[0][0]) if columns else 0
        for start in range(0, rows, BLOCK_ROWS):
            block = [cells(c[start:start + BLOCK_ROWS], labels) for c, labels in columns]
            yield "\n".join(map(",".join, zip(*block))) + "\n"


def write(path: str | os.PathLike[str],
          tables: Iterable[Mapping[str, "npt.ArrayLike"]]) -> None:
    """Write `tables` (with the same columns, in the same order) one after another under
    one header row to the CSV file `path`."""
    tables = list(tables)
    with open(path, "w", encoding="utf-8", newline="") as f:
        if tables:
            f.write(header(tables[0]))
        for block in blocks(tables):
            f.write(block)
