"""Results as JSON and CSV for the browser: plain lists, no NaN, no formulas."""

from __future__ import annotations

import csv
import io
import math
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

import numpy as np

# Text that a spreadsheet would run as a formula when the CSV is opened.
_FORMULA_START = ("=", "+", "-", "@", "\t", "\r")


def plain(value: Any) -> Any:
    """`value` as JSON values: arrays as nested lists, NaN and infinities as null."""
    if isinstance(value, np.ndarray):
        if value.dtype.kind == "f":
            return [plain(v) for v in value] if value.ndim > 1 else [
                float(x) if math.isfinite(x) else None for x in value.tolist()]
        return value.tolist()
    if isinstance(value, Mapping):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (float, np.floating)):
        return float(value) if math.isfinite(value) else None
    if isinstance(value, np.integer):
        return int(value)
    if isinstance(value, np.bool_):
        return bool(value)
    if isinstance(value, np.str_):
        return str(value)
    return value


def safe_cell(value: Any) -> Any:
    """A text cell that cannot start a formula: such text gets a leading apostrophe."""
    if isinstance(value, str) and value.startswith(_FORMULA_START):
        return "'" + value
    return value


def csv_text(header: Sequence[str] | None, rows: Iterable[Sequence[Any]]) -> str:
    """CSV of `rows` under `header` (None: rows only), every text cell formula-safe."""
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    if header is not None:
        w.writerow([safe_cell(h) for h in header])
    for row in rows:
        w.writerow([safe_cell(x) for x in row])
    return out.getvalue()


def result_json(result: Any) -> dict[str, Any]:
    """A `Result` as its attributes: model, time, and each series by its lower-case name."""
    out: dict[str, Any] = {"model": result.model, "time": plain(result.time)}
    for name, value in result.series.items():
        out[name.lower()] = plain(value)
    return out


def values_json(obj: Any) -> dict[str, Any]:
    """A plan's or an estimate's `values()`: a value the library adds is in the answer
    without a line here."""
    return {name: plain(value) for name, value in obj.values().items()}


def band_json(band: Any) -> dict[str, Any]:
    return {"model": band.model, "time": plain(band.time), "quantiles": list(band.quantiles),
            "draws": band.draws, "series": plain(band.series)}
