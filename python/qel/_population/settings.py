"""A run's settings as JSON: what a manifest compares before a run resumes, what every
output records of the run that made it, and what `read_run` gives back to repeat it.

The settings are the keyword arguments of `qel.population` that decide the output
(model, series, keep_days, chunk_size, percentiles, skip_invalid, scenarios and the
model's arguments), written so that they read back as the values given: numbers as
floats, change points as pairs, arrays in full up to `MAX_VALUES` values (longer ones by
their shape and a hash of their bytes, which can be compared but not repeated).
"""

import dataclasses
import hashlib
import importlib.metadata
import json
import os
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import numpy as np

from .. import extras
from .._models import Logistic

MAX_VALUES = 100_000
# The key of the record in Parquet key-value metadata and Zarr attributes.
KEY = "qel"


def version() -> str:
    """The installed qel's version ("unknown" in a source tree that is not installed)."""
    try:
        return importlib.metadata.version("qel")
    except importlib.metadata.PackageNotFoundError:
        return "unknown"


def to_json(value: Any) -> Any:
    """An argument as JSON values that `from_json` turns back into an equal argument."""
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, (int, float, np.integer, np.floating)):
        return float(value)
    if isinstance(value, Logistic):
        return {"Logistic": {k: float(v) for k, v in value._asdict().items()}}
    if isinstance(value, Mapping):  # change points, day: value
        keys = sorted(value, key=lambda k: (isinstance(k, str), k if isinstance(
            k, str) else float(k)))
        return {"points": [[to_json(k), to_json(value[k])] for k in keys]}
    a = np.asarray(value)
    if a.dtype.kind in "biuf":
        if a.size > MAX_VALUES:
            digest = hashlib.sha256(np.ascontiguousarray(a, dtype=np.float64).tobytes())
            return {"shape": list(a.shape), "sha256": digest.hexdigest()}
        return {"array": a.astype(np.float64).tolist()}
    return {"array": np.vectorize(str, otypes=[object])(a).tolist() if a.size else []}


def from_json(value: Any) -> Any:
    """The argument that `to_json` wrote; an array recorded by its hash stays that record."""
    if not isinstance(value, dict):
        return value
    if "points" in value:
        return {k: from_json(v) for k, v in value["points"]}
    if "Logistic" in value:
        return Logistic(**value["Logistic"])
    if "array" in value:
        return value["array"] if _texts(value["array"]) else np.array(value["array"],
                                                                        dtype=np.float64)
    return value


def _texts(values: Any) -> bool:
    while isinstance(values, list) and values:
        values = values[0]
    return isinstance(values, str)


def encode_settings(settings: Mapping[str, Any]) -> dict[str, Any]:
    """Settings as JSON values, by name, so that the same settings give the same text
    however they were given; scenarios as a dict of each one's encoded arguments."""
    return {k: ({name: {a: to_json(over[a]) for a in sorted(over)}
                 for name, over in settings[k].items()}
                if k == "scenarios" else to_json(settings[k])) for k in sorted(settings)}


def decode_settings(settings: Mapping[str, Any]) -> dict[str, Any]:
    """The settings that `encode_settings` wrote."""
    return {k: ({name: {a: from_json(v) for a, v in over.items()} for name, over in value.items()}
                if k == "scenarios" else from_json(value)) for k, value in settings.items()}


def record(model: str, settings: Mapping[str, Any], source: str | None, fingerprint: str,
           rows: int) -> dict[str, Any]:
    """What an output records of the run that made it: qel's version, the model, the
    settings, and the table (its name when read from a file, a hash of its content and
    its rows)."""
    return {"qel": version(), "model": model, "settings": encode_settings(settings),
            "table": {"source": source, "sha256": fingerprint, "rows": rows}}


@dataclasses.dataclass(frozen=True)
class Run:
    """The run that made an output, as `read_run` gives it back.

    Attributes
    ----------
    version : str
        The qel version that made it.
    model : str
        "adult" or "child".
    settings : dict
        The keyword arguments of `qel.population` that decided the output, the model's
        defaults included (but for arguments that were columns of the table), so that
        ``qel.population(run.source, output=..., **run.settings)`` makes it again.
    source : str or None
        The table's file as it was given; None for a DataFrame or dict.
    table : str
        SHA-256 of the table's content, to check that a table is the same.
    rows : int
        Rows of the table.
    """

    version: str
    model: str
    settings: dict[str, Any]
    source: str | None
    table: str
    rows: int


def read_run(path: str | os.PathLike[str]) -> Run:
    """The run that made a population output: a .parquet or .zarr output, or a .csv
    beside its JSON record (``<output>.json``).

    Examples
    --------
    >>> people = {"weight": [80, 95], "height": [1.8, 1.65], "age": [40, 55],
    ...           "sex": ["male", "female"]}
    >>> s = qel.population(people, days=30, output="out.parquet", progress=False)
    >>> run = qel.read_run("out.parquet")
    >>> run.model, run.settings["days"]
    ('adult', 30.0)
    """
    path = Path(path)
    suffix = path.suffix.lower()
    try:
        if suffix in (".parquet", ".pq"):
            pq: Any = extras.require("pyarrow.parquet")
            meta = pq.read_metadata(path).metadata or {}
            text = meta.get(KEY.encode())
            found = None if text is None else json.loads(text)
        elif suffix == ".zarr":
            with open(path / ".zattrs") as f:
                found = json.load(f).get(KEY)
        elif suffix == ".csv":
            with open(sidecar(path)) as f:
                found = json.load(f).get(KEY)
        else:
            raise ValueError(f"path must be a .csv, .parquet or .zarr output, got {str(path)!r}")
    except OSError as e:
        raise ValueError(f"cannot read {path}: {e.strerror or e}") from None
    if not isinstance(found, dict) or "settings" not in found:
        raise ValueError(f"{path} holds no record of a qel population run")
    return Run(str(found.get("qel")), str(found["model"]), decode_settings(found["settings"]),
               found["table"]["source"], found["table"]["sha256"], int(found["table"]["rows"]))


def sidecar(path: Path) -> Path:
    """The JSON record beside a CSV output."""
    return path.with_name(path.name + ".json")
