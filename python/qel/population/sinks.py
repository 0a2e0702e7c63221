"""Output files of population runs: CSV, Parquet and Zarr, written so a run can resume.

A run writes into ``<output>.partial/``: a manifest (the run's arguments, a fingerprint
of its table and the chunks written so far) and the data, one part file per chunk for
CSV and Parquet, a Zarr store for Zarr. Parts are written where their chunk ran, each
value encoded once, from the engine's arrays (no data frame on the way). A chunk counts
as written only once its data is complete and the manifest says so; chunks may arrive in
any order. Only a finished run gets the final name, so a failed run never leaves a
half-written file there, and an interrupted one continues from the chunks it had
written. At the end the parts are joined: CSV text is copied, and the row groups of the
Parquet parts are copied as they are into one file, with a footer that points at them
(see `_parquet_join`), so nothing is encoded again.
"""

import csv
import dataclasses
import errno
import importlib
import json
import os
import shutil
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from ..result import Result
from ..series import LABELS, UNITS, category_codes

FORMATS = {".csv": "csv", ".parquet": "parquet", ".pq": "parquet", ".zarr": "zarr"}
MANIFEST = "manifest.json"
# Written into every manifest and Zarr store, so a name holding something else is never
# taken for ours and removed.
MARK = "qel population output"
_FULL = (errno.ENOSPC, errno.EDQUOT)


class RunError(RuntimeError):
    """A population run that stopped after it started; the message says why and what next.

    `details` holds a traceback from where the failure happened, when there is one.
    """

    def __init__(self, message: str, details: str | None = None) -> None:
        super().__init__(message)
        self.details = details


@dataclasses.dataclass(frozen=True)
class Layout:
    """The shape of a run's output: what each chunk fills in."""

    n: int                          # individuals
    size: int                       # individuals per chunk
    n_times: int                    # kept time points
    series: tuple[str, ...]         # kept series, in the kernel's order
    individuals: npt.NDArray[Any]   # table index of each individual
    ids: npt.NDArray[Any] | None
    scenarios: tuple[str, ...] | None = None  # runs of the same people, stacked

    @property
    def n_chunks(self) -> int:
        return max(1, -(-self.n // self.size))

    def rows(self, index: int) -> slice:
        return slice(index * self.size, min((index + 1) * self.size, self.n))


@dataclasses.dataclass(frozen=True)
class Target:
    """Where and how a chunk's part of an output is written; sent to the workers."""

    format: str
    partial: str                    # the partial directory, absolute
    scenarios: tuple[str, ...] | None

    def part(self, index: int) -> Path:
        return Path(self.partial) / f"{index:06d}.{self.format}"

    def store(self) -> Path:
        return Path(self.partial) / "data.zarr"

    def reachable(self) -> bool:
        """Whether this process sees the partial output (a Dask worker may not)."""
        if self.format == "zarr":
            return _our_store(self.store())
        return _ours(Path(self.partial))

    def write(self, index: int, start: int, pieces: Sequence[Result]) -> None:
        """Write a chunk's results (one per scenario) as its part of the output."""
        if self.format == "zarr":
            store_rows(self.store(), start, pieces, self.scenarios)
            return
        part = self.part(index)
        tmp = part.with_name(part.name + ".tmp")
        if self.format == "csv":
            _csv_frame(pieces, self.scenarios).to_csv(tmp, index=False)
        else:
            table = arrow_table(pieces, self.scenarios)
            _parquet().write_table(table, tmp, **parquet_options(table.column_names))
        os.replace(tmp, part)


def _long(pieces: Sequence[Result], scenarios: tuple[str, ...] | None) -> list[tuple[
        str, Any]]:
    """The long form's columns, one array per column in table order, as Arrow arrays."""
    pa = _arrow()
    columns: dict[str, list[Any]] = {}
    for j, piece in enumerate(pieces):
        n, t = piece.n_individuals, len(piece.time)
        repeat = pa.array(np.repeat(np.arange(n), t))
        if scenarios is not None:
            name = pa.DictionaryArray.from_arrays(pa.array(np.zeros(n * t, np.int8)),
                                                  pa.array([scenarios[j]]))
            columns.setdefault("scenario", []).append(name.cast(pa.string()))
        columns.setdefault("Individual", []).append(
            pa.array(np.repeat(np.asarray(piece.individuals, dtype=np.int64), t)))
        if piece.ids is not None:
            ids = piece.ids.tolist() if piece.ids.dtype == object else piece.ids
            columns.setdefault("id", []).append(pa.array(ids).take(repeat))
        columns.setdefault("Time", []).append(pa.array(np.tile(piece.time, n)))
        for key, values in piece.series.items():
            if key in LABELS:
                codes = category_codes(values, LABELS[key]).reshape(-1)
                array = pa.DictionaryArray.from_arrays(pa.array(codes), pa.array(LABELS[key]))
            else:
                array = pa.array(np.ascontiguousarray(values).reshape(-1))
            columns.setdefault(key, []).append(array)
    return [(k, pa.chunked_array(v) if len(v) > 1 else v[0]) for k, v in columns.items()]


# Columns with few distinct values, which a dictionary makes small. A series has nearly as
# many values as rows: a dictionary of them costs a hash per value (most of the time of
# writing the file, by measurement) and then is given up as too large.
DICTIONARY = ("scenario", "Individual", "id", "Time", *LABELS)


def parquet_options(columns: Sequence[str]) -> dict[str, Any]:
    """The settings of `pyarrow.parquet.write_table` for a table of these columns."""
    return {"use_dictionary": [c for c in columns if c in DICTIONARY]}


def arrow_table(pieces: Sequence[Result], scenarios: tuple[str, ...] | None) -> Any:
    """A chunk's results in long form as one Arrow table (scenario first, if any)."""
    pa = _arrow()
    names, arrays = zip(*_long(pieces, scenarios))
    return pa.table(list(arrays), names=list(names))


def _csv_frame(pieces: Sequence[Result], scenarios: tuple[str, ...] | None) -> Any:
    """A chunk in long form for pandas' CSV writer, whose number text CSV readers expect."""
    pd: Any = importlib.import_module("pandas")
    frames = []
    for j, piece in enumerate(pieces):
        cols: dict[str, Any] = dict(piece.columns())
        for name in LABELS.keys() & cols.keys():
            cols[name] = pd.Categorical.from_codes(category_codes(cols[name], LABELS[name]),
                                                   pd.Index(LABELS[name]))
        if scenarios is not None:
            cols = {"scenario": np.full(len(cols["Time"]), scenarios[j]), **cols}
        frames.append(pd.DataFrame(cols))
    return frames[0] if len(frames) == 1 else pd.concat(frames, ignore_index=True)


def writable_directory(path: str | os.PathLike[str]) -> None:
    """Fail with a message if no file can be made at `path`: its directory is missing or
    closed to us."""
    path = Path(path)
    where = path.parent
    cannot = f"cannot write {path}"
    if not where.is_dir():
        raise ValueError(f"{cannot}: the directory {where} does not exist")
    if not os.access(where, os.W_OK | os.X_OK):
        raise ValueError(f"{cannot}: no permission to write in the directory {where}")


def writable(path: str | os.PathLike[str]) -> None:
    """Fail with a message, before any work, if the file `path` cannot be written."""
    writable_directory(path)
    path = Path(path)
    if (path.is_symlink() or path.exists()) and not path.is_file():
        raise ValueError(f"cannot write {path}: it exists and is not a file; remove it or "
                         "choose another name")
    if path.is_file() and not os.access(path, os.W_OK):
        raise ValueError(f"cannot write {path}: no permission to write it")


def output_format(path: Path) -> str:
    fmt = FORMATS.get(path.suffix.lower())
    if fmt is None:
        raise ValueError(f"output must end in .csv, .parquet or .zarr, got {str(path)!r}")
    return fmt


class Output:
    """One run's output file and its partial directory."""

    def __init__(self, path: str | os.PathLike[str], resume_option: str) -> None:
        self.path = Path(path)
        self.format = output_format(self.path)
        self.partial = self.path.with_name(self.path.name + ".partial")
        self.rejected = self.path.with_name(self.path.name + ".rejected.csv")
        self.resume_option = resume_option
        self.manifest: dict[str, Any] = {}
        self.done: set[int] = set()
        self.layout: Layout | None = None

    # -- before the first chunk -----------------------------------------------------------

    def check(self) -> None:
        """Fail now, before any chunk runs, if the output cannot be written."""
        cannot = f"cannot write {self.path}"
        if self.format == "zarr":
            writable_directory(self.path)
            if (self.path.is_symlink() or self.path.exists()) and not _our_store(self.path):
                raise ValueError(f"{cannot}: it exists and is not a Zarr store written by "
                                 "qel; remove it or choose another name")
        else:
            writable(self.path)
        if (self.partial.is_symlink() or self.partial.exists()) and self._old() is None:
            raise ValueError(f"{cannot}: {self.partial} exists and is not a partial output of "
                             "qel; remove it or choose another name")

    def _old(self) -> dict[str, Any] | None:
        """The manifest of an earlier, unfinished run, if there is one."""
        try:
            with open(self.partial / MANIFEST) as f:
                old = json.load(f)
        except (OSError, ValueError):
            return None
        return old if isinstance(old, dict) and old.get("mark") == MARK else None

    def open(self, table: str, arguments: dict[str, Any], layout: Layout,
             resume: bool) -> str | None:
        """Start the partial output, or continue the one there; returns a note for the user.

        `table` is the fingerprint of the input table and `arguments` what else decides
        the output; a run resumes only if both are as they were.
        """
        arguments = json.loads(json.dumps(arguments))
        old = self._old()
        note = None
        if resume and old is not None:
            if old.get("table") != table:
                raise ValueError(f"cannot resume {self.path}: the table has changed since the "
                                 "interrupted run; run without resuming to start over")
            before = old.get("arguments", {})
            for key in sorted(set(before) | set(arguments)):
                if before.get(key) != arguments.get(key):
                    raise ValueError(
                        f"cannot resume {self.path}: {key} was {_shown(before.get(key))} in the "
                        f"interrupted run and is {_shown(arguments.get(key))} now; run with the "
                        "same arguments, or without resuming to start over")
            self.done = {int(i) for i in old.get("done", [])}
            note = (f"resuming {self.path}: {len(self.done)} of {layout.n_chunks} chunks were "
                    "written before")
        else:
            if old is not None:
                shutil.rmtree(self.partial)
                note = (f"{self.partial} held an interrupted run; starting over (pass "
                        f"{self.resume_option} to continue such a run instead)")
            elif resume:
                note = f"there is no interrupted run of {self.path} to resume; starting anew"
            self._guard(lambda: self.partial.mkdir())
        self.layout = layout
        self.manifest = {"mark": MARK, "format": self.format, "table": table,
                         "arguments": arguments, "chunks": layout.n_chunks,
                         "done": sorted(self.done)}
        if self.done and old is not None and "time" in old:
            self.manifest["time"] = old["time"]
        if self.format == "zarr" and not self.done:
            self._guard(self._create_store)
        self._guard(self._save)
        return note

    def write_rejected(self, header: str, rows: Sequence[tuple[int, str, str]]) -> None:
        """The rows left out of the run, with where they are in the table and why."""
        tmp = self.rejected.with_name(self.rejected.name + ".tmp")

        def write() -> None:
            with open(tmp, "w", newline="") as f:
                w = csv.writer(f)
                w.writerow([header, "id", "reason"])
                w.writerows(rows)
            os.replace(tmp, self.rejected)

        self._guard(write)

    # -- chunk by chunk -------------------------------------------------------------------

    def target(self) -> Target:
        """How workers write their chunks into this output."""
        assert self.layout is not None
        return Target(self.format, str(self.partial.resolve()), self.layout.scenarios)

    def write(self, index: int, pieces: Sequence[Result], written: bool = False) -> None:
        """Write one chunk's results (one per scenario), in any order, and record it as
        done. `written` says a worker has written the chunk's part already."""
        assert self.layout is not None
        if len(pieces[0].time) != self.layout.n_times:
            raise AssertionError("a chunk kept another number of time points than expected")
        if self.format == "zarr" and not self.done:
            self._guard(lambda: self._write_time(pieces[0]))
        if not written:
            self._guard(lambda: self._write_part(index, pieces))
        self.done.add(index)
        self.manifest["done"] = sorted(self.done)
        if "time" not in self.manifest:
            self.manifest["time"] = [float(t) for t in pieces[0].time]
        self._guard(self._save)

    def _write_part(self, index: int, pieces: Sequence[Result]) -> None:
        """Write a chunk here that no worker wrote."""
        assert self.layout is not None
        self.target().write(index, self.layout.rows(index).start, pieces)

    def _part(self, index: int) -> Path:
        return self.target().part(index)

    def read(self, index: int) -> list[Result]:
        """A chunk written before, as the results (one per scenario) it was written from."""
        assert self.layout is not None
        rows = self.layout.rows(index)
        n = rows.stop - rows.start
        time = np.array(self.manifest.get("time", []), dtype=np.float64)
        names = self.layout.scenarios or (None,)
        if self.format == "zarr":
            group: Any = _zarr().open_group(self._store(), mode="r", zarr_format=2)
            out = []
            for j in range(len(names)):
                at = rows if self.layout.scenarios is None else (j, rows)
                out.append(Result(self._model(), time, {
                    name: np.asarray(group[name][at]) for name in self.layout.series}))
            return out
        part = self._part(index)
        columns: dict[str, Any]
        if self.format == "csv":
            with open(part, newline="") as f:
                header, *body = list(csv.reader(f))
            columns = {h: [row[j] for row in body] for j, h in enumerate(header)}
        else:
            table = _parquet().read_table(part)
            columns = {}
            for name in self.layout.series:
                values = table.column(name)
                if name in LABELS:
                    # Codes as written: each part's dictionary is the series' labels, in order.
                    columns[name] = np.concatenate(
                        [c.indices.to_numpy(zero_copy_only=False) for c in values.chunks])
                else:
                    columns[name] = values.to_numpy()
        out = []
        size = n * len(time)
        for j in range(len(names)):
            series: dict[str, npt.NDArray[Any]] = {}
            for name in self.layout.series:
                values = columns[name][j * size:(j + 1) * size]
                if self.format == "csv":
                    # float() of the text that pandas wrote gives back the same double.
                    values = (category_codes(np.array(values, dtype=str), LABELS[name])
                              if name in LABELS else
                              np.array([float(x) for x in values], dtype=np.float64))
                series[name] = np.asarray(values).reshape(n, len(time))
            out.append(Result(self._model(), time, series))
        return out

    def _model(self) -> str:
        return str(self.manifest["arguments"].get("model", "adult"))

    # -- at the end -----------------------------------------------------------------------

    def finish(self) -> None:
        """Give the finished output its final name and remove the partial directory."""
        self._guard(self._assemble)
        shutil.rmtree(self.partial, ignore_errors=True)

    def _assemble(self) -> None:
        assert self.layout is not None
        chunks = range(self.layout.n_chunks)
        if self.format == "zarr":
            _zarr().consolidate_metadata(self._store(), zarr_format=2)
            if self.path.exists():
                shutil.rmtree(self.path)  # checked to be ours before the run
            os.replace(self._store(), self.path)
            return
        whole = self.partial / f"whole.{self.format}"
        if self.format == "csv":
            with open(whole, "wb") as out:
                for i in chunks:
                    with open(self._part(i), "rb") as part:
                        if i:
                            part.readline()  # every part has the header
                        shutil.copyfileobj(part, out)
        else:
            _parquet_join([self._part(i) for i in chunks], whole)
        os.replace(whole, self.path)

    def stop(self) -> bool:
        """After a failure: keep the partial output if it holds a chunk; True if kept."""
        if self.done or not self.partial.exists():
            return bool(self.done)
        shutil.rmtree(self.partial, ignore_errors=True)
        return False

    # -- helpers --------------------------------------------------------------------------

    def _save(self) -> None:
        tmp = self.partial / (MANIFEST + ".tmp")
        with open(tmp, "w") as f:
            json.dump(self.manifest, f)
        os.replace(tmp, self.partial / MANIFEST)

    def _guard(self, action: Any) -> None:
        """Run `action`, turning a failure to write into a message a person can act on."""
        try:
            action()
        except OSError as e:
            done = len(self.done)
            if e.errno in _FULL:
                why = "the disk is full"
            else:
                why = e.strerror or str(e)
            if done:
                raise RunError(
                    f"cannot write {self.path}: {why}. The {done} chunks written so far are "
                    f"kept in {self.partial}; make room and run again with "
                    f"{self.resume_option} to continue") from e
            raise RunError(f"cannot write {self.path}: {why} ({e.filename or self.partial})"
                           ) from e

    def _store(self) -> Path:
        return self.partial / "data.zarr"

    def _create_store(self) -> None:
        assert self.layout is not None
        lay = self.layout
        group = _zarr().open_group(self._store(), mode="w", zarr_format=2)
        group.attrs["mark"] = MARK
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
            if category:
                a.attrs["flag_values"] = list(range(len(LABELS[name])))
                a.attrs["flag_meanings"] = " ".join(c.replace(" ", "_") for c in LABELS[name])
            elif name in UNITS:
                a.attrs["units"] = UNITS[name]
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
                a.attrs["units"] = "days"
            if values is not None and length:
                a[:] = values

    def _write_time(self, result: Result) -> None:
        group = _zarr().open_group(self._store(), mode="r+", zarr_format=2)
        group["time"][:] = result.time


def store_rows(store: str | os.PathLike[str], start: int, pieces: Sequence[Result],
               scenarios: tuple[str, ...] | None = None) -> None:
    """Write a chunk's series into its rows of a Zarr store, from `start` on.

    The store's chunks are the run's chunks, so writers of different chunks never touch
    the same file and may write at the same time.
    """
    group = _zarr().open_group(store, mode="r+", zarr_format=2)
    for j, result in enumerate(pieces):
        rows = slice(start, start + result.n_individuals)
        if rows.stop == rows.start:
            continue
        at = rows if scenarios is None else (j, rows)
        for name, values in result.series.items():
            group[name][at] = (category_codes(values, LABELS[name]) if name in LABELS
                                  else values)


def _parquet_join(parts: Sequence[Path], whole: Path) -> None:
    """One Parquet file holding the row groups of `parts`, in order, copied as they are."""
    from .parquet import join

    join(parts, whole)


def _zarr() -> Any:
    return importlib.import_module("zarr")


def _parquet() -> Any:
    return importlib.import_module("pyarrow.parquet")


def _arrow() -> Any:
    return importlib.import_module("pyarrow")


def _ours(partial: Path) -> bool:
    """Whether `partial` is a partial output directory of ours."""
    try:
        with open(partial / MANIFEST) as f:
            return bool(json.load(f).get("mark") == MARK)
    except (OSError, ValueError, AttributeError):
        return False


def _our_store(path: Path) -> bool:
    try:
        with open(path / ".zattrs") as f:
            return bool(json.load(f).get("mark") == MARK)
    except (OSError, ValueError, AttributeError):
        return False


def _shown(value: Any) -> str:
    text = json.dumps(value)
    return text if len(text) <= 60 else text[:56] + " ..."
