"""Zarr output: one array per kept series, individuals by time points (a leading scenario
dimension with scenarios), chunked like the run.

The store's chunks are the run's chunks, so workers write their rows side by side, in
any order, and never touch the same file; a worker that cannot reach the store (a Dask
worker on another machine) leaves the writing to the main process. Arrays carry CF
attributes (units, long names, flags of the categories), and the store's attributes
record the run that made it (key "qel", see `qel.read_run`).
"""

import dataclasses
import json
import os
import shutil
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from ... import extras
from ..._result import Result
from ...series import LABELS, category_attrs, category_codes, series_attrs
from ..settings import KEY
from .base import MARK, Sink, Writer, writable_directory


@dataclasses.dataclass(frozen=True)
class ZarrWriter(Writer):
    store: str                      # the partial store, absolute
    scenarios: tuple[str, ...] | None

    def reachable(self) -> bool:
        return _our_store(Path(self.store))

    def write(self, index: int, start: int, pieces: Sequence[Result]) -> bool:
        """Write the chunk's rows into the store."""
        store_rows(self.store, start, pieces, self.scenarios)
        return True


def store_rows(store: str | os.PathLike[str], start: int, pieces: Sequence[Result],
               scenarios: tuple[str, ...] | None = None) -> None:
    """Write a chunk's series into its rows of a Zarr store, from `start` on."""
    group = _zarr().open_group(store, mode="r+", zarr_format=2)
    for j, result in enumerate(pieces):
        rows = slice(start, start + result.n_individuals)
        if rows.stop == rows.start:
            continue
        at = rows if scenarios is None else (j, rows)
        for name, values in result.series.items():
            group[name][at] = (category_codes(values, LABELS[name]) if name in LABELS
                               else values)


class ZarrSink(Sink):
    format = "zarr"
    suffixes = (".zarr",)
    modules = ("zarr",)

    def _store(self) -> Path:
        return self.partial / "data.zarr"

    def check(self) -> None:
        self.check_packages()
        writable_directory(self.path)
        if (self.path.is_symlink() or self.path.exists()) and not _our_store(self.path):
            raise ValueError(f"cannot write {self.path}: it exists and is not a Zarr store "
                             "written by qel; remove it or choose another name")
        self._check_partial()

    def writer(self) -> ZarrWriter:
        return ZarrWriter(str(self._store().resolve()), self.layout.scenarios)

    def _start(self, old: dict[str, Any] | None) -> None:
        if old is None:
            self._create()

    def _put(self, index: int, part: Any, first: bool) -> None:
        if first:
            group = _zarr().open_group(self._store(), mode="r+", zarr_format=2)
            group["time"][:] = self._time()

    def read(self, index: int) -> list[Result]:
        layout = self.layout
        rows = layout.rows(index)
        group: Any = _zarr().open_group(self._store(), mode="r", zarr_format=2)
        out = []
        for j in range(len(layout.scenarios or (None,))):
            at = rows if layout.scenarios is None else (j, rows)
            out.append(Result(self._model(), self._time(), {
                name: np.asarray(group[name][at]) for name in layout.series}))
        return out

    def _assemble(self) -> None:
        _zarr().consolidate_metadata(self._store(), zarr_format=2)
        if self.path.exists():
            shutil.rmtree(self.path)  # checked to be ours before the run
        os.replace(self._store(), self.path)

    def _create(self) -> None:
        lay = self.layout
        group = _zarr().open_group(self._store(), mode="w", zarr_format=2)
        group.attrs.update({"mark": MARK, KEY: json.loads(json.dumps(lay.record))})
        chunk: tuple[int, ...] = (min(lay.size, max(lay.n, 1)), max(lay.n_times, 1))
        shape: tuple[int, ...] = (lay.n, lay.n_times)
        dims = ["individual", "time"]
        if lay.scenarios is not None:
            chunk, shape = (1, *chunk), (len(lay.scenarios), *shape)
            dims = ["scenario", *dims]
        for name in lay.series:
            category = name in LABELS
            a = group.create_array(name, shape=shape, chunks=chunk,
                                   dtype=np.int8 if category else np.float64,
                                   fill_value=None if category else np.nan)
            a.attrs["_ARRAY_DIMENSIONS"] = dims
            if lay.ids is not None:
                a.attrs["coordinates"] = "id"  # so xarray reads the ids as a coordinate
            a.attrs.update(category_attrs(name) if category else series_attrs(name))
        coords: list[tuple[str, str, npt.NDArray[Any] | None]] = [
            ("time", "time", None), ("individual", "individual", lay.individuals)]
        if lay.ids is not None:
            coords.append(("id", "individual", lay.ids))
        if lay.scenarios is not None:
            coords.append(("scenario", "scenario", np.array(lay.scenarios)))
        for name, dim, values in coords:
            length = lay.n_times if values is None else len(values)
            if values is not None and values.dtype.kind in "OU":
                values = values.astype(str)
            dtype: Any = (np.float64 if values is None else
                          str if values.dtype.kind == "U" else values.dtype)
            a = group.create_array(name, shape=(length,), chunks=(max(length, 1),),
                                   dtype=dtype, fill_value=None)
            a.attrs["_ARRAY_DIMENSIONS"] = [dim]
            if name == "time":
                a.attrs.update(series_attrs("Time"))
            if values is not None and length:
                a[:] = values


def _zarr() -> Any:
    return extras.require("zarr")


def _our_store(path: Path) -> bool:
    try:
        with open(path / ".zattrs") as f:
            return bool(json.load(f).get("mark") == MARK)
    except (OSError, ValueError, AttributeError):
        return False
