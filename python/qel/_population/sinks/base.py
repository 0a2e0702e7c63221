"""What every output format shares: the partial directory, its manifest, resuming, the
list of rejected rows, and messages a person can act on when writing fails.

A run writes into ``<output>.partial/``: a manifest (the run's settings, a fingerprint
of its table, the chunks written so far) beside the data. A chunk counts as written only
once its data is complete and the manifest says so. Only a finished run gets the final
name, by a rename, so a failed run never leaves a half-written file there, and an
interrupted one continues from the chunks it had written.

Each format is a `Sink` (in the main process) and a `Writer` (sent to wherever a chunk
runs, which makes the chunk's part of the output there). Formats whose file is one
stream of bytes (CSV, Parquet) derive from `Stream`: their parts are appended to one
data file in table order, and the manifest records where each ends, so a resumed run
cuts the file back to the last chunk recorded and continues; nothing is copied at the
end.
"""

import csv
import dataclasses
import errno
import json
import os
import shutil
import signal
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any, ClassVar

import numpy as np
import numpy.typing as npt

from ... import extras
from ..._result import Result

MANIFEST = "manifest.json"
# Written into every manifest and Zarr store, so a name holding something else is never
# taken for ours and removed.
MARK = "qel population output"
_FULL = (errno.ENOSPC, errno.EDQUOT)
# Test hook, "<chunk>": the process writing that chunk's part into a stream kills itself
# half way through it.
KILL_WRITING_HOOK = "_QEL_TEST_KILL_WRITING"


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
    record: dict[str, Any] = dataclasses.field(default_factory=dict)  # provenance

    @property
    def n_chunks(self) -> int:
        return max(1, -(-self.n // self.size))

    def rows(self, index: int) -> slice:
        return slice(index * self.size, min((index + 1) * self.size, self.n))


class Writer:
    """Makes a chunk's part of an output wherever the chunk runs; sent to the workers."""

    def reachable(self) -> bool:
        """Whether this process can make parts (a Dask worker on another machine may not
        see a store that the parts are written into)."""
        return True

    def write(self, index: int, start: int, pieces: Sequence[Result]) -> Any:
        """The part of chunk `index` (individuals from `start`) made of its results, one
        per scenario."""
        raise NotImplementedError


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


class Sink:
    """One run's output and its partial directory, in the main process."""

    format: ClassVar[str]
    suffixes: ClassVar[tuple[str, ...]]
    modules: ClassVar[tuple[str, ...]] = ()  # the optional packages it is written with

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = Path(path)
        self.partial = self.path.with_name(self.path.name + ".partial")
        self.rejected = self.path.with_name(self.path.name + ".rejected.csv")
        self.manifest: dict[str, Any] = {}
        self.done: set[int] = set()
        self._layout: Layout | None = None

    @property
    def layout(self) -> Layout:
        assert self._layout is not None, "the output is not open"
        return self._layout

    # -- before the first chunk -----------------------------------------------------------

    def check(self) -> None:
        """Fail now, before any chunk runs, if the output cannot be written."""
        self.check_packages()
        writable(self.path)
        self._check_partial()

    def check_packages(self) -> None:
        """Fail with the line that names the extra, if a package it needs is missing."""
        extras.need(*self.modules)

    def _check_partial(self) -> None:
        if (self.partial.is_symlink() or self.partial.exists()) and self._old() is None:
            raise ValueError(f"cannot write {self.path}: {self.partial} exists and is not a "
                             "partial output of qel; remove it or choose another name")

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
                        "resume=True to continue such a run instead)")
            elif resume:
                note = f"there is no interrupted run of {self.path} to resume; starting anew"
            self._guard(lambda: self.partial.mkdir())
        self.manifest = {"mark": MARK, "format": self.format, "table": table,
                         "arguments": arguments, "chunks": layout.n_chunks,
                         "done": sorted(self.done), "record": layout.record}
        if old is not None and self.done:
            # The record of the run is the first run's: the chunks it wrote carry it.
            for key in ("record", *self._kept_on_resume()):
                if key in old:
                    self.manifest[key] = old[key]
        self._layout = dataclasses.replace(layout, record=self.manifest["record"])
        self._guard(lambda: self._start(old if self.done else None))
        self._guard(self._save)
        return note

    def _kept_on_resume(self) -> tuple[str, ...]:
        """Manifest entries that a resumed run takes over."""
        return ("time",)

    def _start(self, old: dict[str, Any] | None) -> None:
        """Make the format's data in the partial directory, or take over `old`'s."""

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

    def writer(self) -> Writer:
        """How workers make their chunks' parts of this output."""
        raise NotImplementedError

    def accept(self, index: int, part: Any, time: npt.NDArray[np.float64],
               pieces: Sequence[Result] | None = None) -> None:
        """Take chunk `index`'s part as its `Writer` made it, in table order, and record
        the chunk as done. `time` holds the chunk's kept time points; a part that is None
        (its worker could not make it) is made here of `pieces`."""
        if len(time) != self.layout.n_times:
            raise AssertionError("a chunk kept another number of time points than expected")
        if part is None:
            assert pieces is not None
            start = self.layout.rows(index).start
            part = self._guard(lambda: self.writer().write(index, start, pieces))
        first = "time" not in self.manifest
        if first:
            self.manifest["time"] = [float(t) for t in time]
        self._guard(lambda: self._put(index, part, first))
        self.done.add(index)
        self.manifest["done"] = sorted(self.done)
        self._guard(self._save)

    def _put(self, index: int, part: Any, first: bool) -> None:
        """Put a chunk's part into the partial output (in table order); `first` says it
        is the first chunk this output takes, whose time points are now known."""

    def read(self, index: int) -> list[Result]:
        """A chunk written before, as the results (one per scenario) it was written from."""
        raise NotImplementedError

    def _time(self) -> npt.NDArray[np.float64]:
        return np.array(self.manifest.get("time", []), dtype=np.float64)

    def _model(self) -> str:
        return str(self.layout.record.get("model", "adult"))

    # -- at the end -----------------------------------------------------------------------

    def finish(self) -> None:
        """Give the finished output its final name and remove the partial directory."""
        self._guard(self._assemble)
        shutil.rmtree(self.partial, ignore_errors=True)

    def _assemble(self) -> None:
        """Complete the data and move it to the final name."""
        raise NotImplementedError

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

    def _guard(self, action: Callable[[], Any]) -> Any:
        """Run `action` and return what it gives, turning a failure to write into a
        message a person can act on."""
        try:
            return action()
        except OSError as e:
            done = len(self.done)
            if e.errno in _FULL:
                why = "the disk is full"
            else:
                why = e.strerror or str(e)
            if done:
                raise RunError(
                    f"cannot write {self.path}: {why}. The {done} chunks written so far are "
                    f"kept in {self.partial}; make room and run again with resume=True to "
                    "continue") from e
            raise RunError(f"cannot write {self.path}: {why} ({e.filename or self.partial})"
                           ) from e


class Stream(Sink):
    """An output whose data is one stream of bytes: each chunk's part is appended in
    table order, and the manifest records where each part and its metadata end."""

    # Bytes the data starts with, before the first part.
    head: ClassVar[bytes] = b""

    def _data(self) -> Path:
        return self.partial / f"data.{self.format}"

    def _meta(self) -> Path:
        return self.partial / "parts.meta"

    def _kept_on_resume(self) -> tuple[str, ...]:
        return ("time", "ends")

    def _start(self, old: dict[str, Any] | None) -> None:
        ends = [] if old is None else [tuple(e) for e in self.manifest.get("ends", [])]
        # Chunks are written in order, so those done are the first ones; anything after
        # the last one recorded is a part cut short by the interruption.
        ends = ends[:len(self.done)]
        self.done = set(range(len(ends)))
        self.manifest["done"] = sorted(self.done)
        self.manifest["ends"] = [list(e) for e in ends]
        data_end, meta_end = ends[-1] if ends else (len(self.head), 0)
        if old is None:
            with open(self._data(), "wb") as f:
                f.write(self.head)
            open(self._meta(), "wb").close()
        for path, end in ((self._data(), data_end), (self._meta(), meta_end)):
            with open(path, "r+b") as f:
                f.truncate(end)

    def _put(self, index: int, part: Any, first: bool) -> None:
        if index != len(self.manifest["ends"]):
            raise AssertionError(f"chunk {index} came out of order")
        data, meta = part
        ends = self.manifest["ends"]
        data_end, meta_end = ends[-1] if ends else (len(self.head), 0)
        with open(self._data(), "r+b") as f:
            f.seek(data_end)
            if os.environ.get(KILL_WRITING_HOOK) == str(index):
                view = memoryview(data)
                f.write(view[:len(view) // 2])
                f.flush()
                os.kill(os.getpid(), signal.SIGKILL)
            f.write(data)
            data_end = f.tell()
        with open(self._meta(), "r+b") as f:
            f.seek(meta_end)
            f.write(meta)
            meta_end = f.tell()
        ends.append([data_end, meta_end])

    def parts(self, index: int) -> tuple[bytes, bytes]:
        """The data and metadata of a chunk written before."""
        ends = self.manifest["ends"]
        data_start, meta_start = ends[index - 1] if index else (len(self.head), 0)
        data_end, meta_end = ends[index]
        out = []
        for path, start, end in ((self._data(), data_start, data_end),
                                 (self._meta(), meta_start, meta_end)):
            with open(path, "rb") as f:
                f.seek(start)
                out.append(f.read(end - start))
        return out[0], out[1]

    def metas(self) -> list[bytes]:
        """The metadata of every part, in order."""
        ends = self.manifest["ends"]
        with open(self._meta(), "rb") as f:
            whole = f.read()
        starts = [0] + [e[1] for e in ends[:-1]]
        return [whole[s:e[1]] for s, e in zip(starts, ends)]

    def _assemble(self) -> None:
        with open(self._data(), "r+b") as f:
            f.seek(self.manifest["ends"][-1][0] if self.manifest["ends"] else len(self.head))
            self._close(f)
            f.truncate()
        self._beside()
        os.replace(self._data(), self.path)

    def _close(self, f: Any) -> None:
        """Write what follows the last part (a footer) at `f`'s position."""

    def _beside(self) -> None:
        """Put what goes beside the output (a record of the run) in place, before it."""


def _shown(value: Any) -> str:
    if isinstance(value, dict) and set(value) == {"array"}:
        value = value["array"]  # as the person gave it, not as it is recorded
    text = json.dumps(value)
    return text if len(text) <= 60 else text[:56] + " ..."
