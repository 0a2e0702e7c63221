"""Output files of population runs: CSV, Parquet and Zarr, written so a run can resume.

A run writes into ``<output>.partial/``: a manifest (the run's arguments, a fingerprint
of its table and the chunks written so far) and the data, one part file per chunk for
CSV and Parquet (an Arrow file, joined into one Parquet file at the end), a Zarr store
for Zarr. A chunk counts as written only once its data is
complete and the manifest says so; chunks may arrive in any order. Only a finished run
gets the final name, so a failed run never leaves a half-written file there, and an
interrupted one continues from the chunks it had written.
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

from .result import LABEL_DTYPES, LABELS, UNITS, Result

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

    @property
    def n_chunks(self) -> int:
        return max(1, -(-self.n // self.size))

    def rows(self, index: int) -> slice:
        return slice(index * self.size, min((index + 1) * self.size, self.n))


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
        where = self.path.parent
        cannot = f"cannot write {self.path}"
        if not where.is_dir():
            raise ValueError(f"{cannot}: the directory {where} does not exist")
        if not os.access(where, os.W_OK | os.X_OK):
            raise ValueError(f"{cannot}: no permission to write in the directory {where}")
        if self.path.is_symlink() or self.path.exists():
            if self.format == "zarr":
                if not _our_store(self.path):
                    raise ValueError(f"{cannot}: it exists and is not a Zarr store written by "
                                     "qel; remove it or choose another name")
            elif not self.path.is_file():
                raise ValueError(f"{cannot}: it exists and is not a file; remove it or choose "
                                 "another name")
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

    def write(self, index: int, result: Result, stored: bool = False) -> None:
        """Write one chunk's result, in any order, and record it as done.

        `stored` says a worker has written the chunk's rows of the Zarr store already.
        """
        if stored:
            self._guard(lambda: self._write_time(result))
        else:
            self._guard(lambda: self._write(index, result))
        self.done.add(index)
        self.manifest["done"] = sorted(self.done)
        if "time" not in self.manifest:
            self.manifest["time"] = [float(t) for t in result.time]
        self._guard(self._save)

    def _write(self, index: int, result: Result) -> None:
        if self.format == "zarr":
            self._write_zarr(index, result)
            return
        part = self._part(index)
        tmp = part.with_name(part.name + ".tmp")
        frame = result.to_frame()
        if self.format == "csv":
            frame.to_csv(tmp, index=False)
        else:
            # Parquet's parts are Arrow files: the final file is encoded once, at the end,
            # from tables that read back without decoding.
            pa = _arrow()
            table = pa.Table.from_pandas(frame, preserve_index=False)
            options = pa.ipc.IpcWriteOptions(compression="lz4")
            with pa.OSFile(str(tmp), "wb") as sink:
                with pa.ipc.new_file(sink, table.schema, options=options) as writer:
                    writer.write_table(table)
        os.replace(tmp, part)

    def _part(self, index: int) -> Path:
        return self.partial / f"{index:06d}.{'arrow' if self.format == 'parquet' else 'csv'}"

    def _read_part(self, index: int) -> Any:
        """A Parquet output's part, as the Arrow table it was written from."""
        pa = _arrow()
        with pa.OSFile(str(self._part(index)), "rb") as source:
            return pa.ipc.open_file(source).read_all()

    def read(self, index: int) -> Result:
        """A chunk written before, as the result it was written from."""
        assert self.layout is not None
        rows = self.layout.rows(index)
        n = rows.stop - rows.start
        time = np.array(self.manifest.get("time", []), dtype=np.float64)
        if self.format == "zarr":
            group: Any = _zarr().open_group(self._store(), mode="r", zarr_format=2)
            series: dict[str, npt.NDArray[Any]] = {}
            for name in self.layout.series:
                values = np.asarray(group[name][rows])
                if name in LABELS:
                    values = np.asarray(LABELS[name], dtype=LABEL_DTYPES[name])[values]
                series[name] = values
            return Result(self._model(), time, series)
        part = self._part(index)
        if self.format == "csv":
            with open(part, newline="") as f:
                header, *body = list(csv.reader(f))
            frame = {h: [row[j] for row in body] for j, h in enumerate(header)}
        else:
            frame = self._read_part(index).to_pydict()
        series = {}
        for name in self.layout.series:
            # float() of the text that pandas wrote gives back the same double.
            values = (np.array([str(x) for x in frame[name]], dtype=LABEL_DTYPES[name])
                      if name in LABELS else
                      np.array([float(x) for x in frame[name]], dtype=np.float64))
            series[name] = values.reshape(n, len(time))
        return Result(self._model(), time, series)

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
            pq = _parquet()
            writer = None
            for i in chunks:
                t = self._read_part(i)
                if writer is None:
                    writer = pq.ParquetWriter(whole, t.schema)
                writer.write_table(t)
            assert writer is not None
            writer.close()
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
        chunk = (min(lay.size, max(lay.n, 1)), max(lay.n_times, 1))
        for name in lay.series:
            category = name in LABELS
            a = group.create_array(name, shape=(lay.n, lay.n_times), chunks=chunk,
                                   dtype=np.int8 if category else np.float64,
                                   fill_value=None if category else np.nan)
            a.attrs["_ARRAY_DIMENSIONS"] = ["individual", "time"]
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
        for name, dim, values in coords:
            length = lay.n_times if values is None else lay.n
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

    def _write_zarr(self, index: int, result: Result) -> None:
        assert self.layout is not None
        if len(result.time) != self.layout.n_times:
            raise AssertionError("a chunk kept another number of time points than expected")
        self._write_time(result)
        store_rows(self._store(), self.layout.rows(index).start, result)

    def _write_time(self, result: Result) -> None:
        if self.format == "zarr" and not self.done:
            group = _zarr().open_group(self._store(), mode="r+", zarr_format=2)
            group["time"][:] = result.time

    def shared_store(self) -> str | None:
        """The Zarr store by absolute path, for workers that can write their chunks there."""
        return str(self._store().resolve()) if self.format == "zarr" else None


def store_rows(store: str | os.PathLike[str], start: int, result: Result) -> None:
    """Write a chunk's series into its rows of a Zarr store, from `start` on.

    The store's chunks are the run's chunks, so writers of different chunks never touch
    the same file and may write at the same time.
    """
    group = _zarr().open_group(store, mode="r+", zarr_format=2)
    rows = slice(start, start + result.n_individuals)
    for name, values in result.series.items():
        if name in LABELS:
            codes = np.zeros(values.shape, np.int8)
            for code, label in enumerate(LABELS[name]):
                codes[values == label] = code
            values = codes
        if rows.stop > rows.start:
            group[name][rows] = values


def is_store(path: str | os.PathLike[str]) -> bool:
    """Whether `path` is a Zarr store of ours, seen from this process's machine."""
    return _our_store(Path(path))


def _zarr() -> Any:
    return importlib.import_module("zarr")


def _parquet() -> Any:
    return importlib.import_module("pyarrow.parquet")


def _arrow() -> Any:
    return importlib.import_module("pyarrow")


def _our_store(path: Path) -> bool:
    try:
        with open(path / ".zattrs") as f:
            return bool(json.load(f).get("mark") == MARK)
    except (OSError, ValueError, AttributeError):
        return False


def _shown(value: Any) -> str:
    text = json.dumps(value)
    return text if len(text) <= 60 else text[:56] + " ..."
