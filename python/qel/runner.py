"""Population runs: one individual per row of a table, run in chunks of individuals.

Chunks run in local worker processes by default, or on a Dask distributed cluster, and
their results are written as they come in, so memory follows the chunk size, not the
population. Every chunk is exactly one kernel call on its individuals; results equal one
call on everybody (the child model's intake matrix included, see `ChildRun.chunk`).

A local worker that dies is replaced and its chunk run again; on Dask the scheduler does
the same. Outputs are written so that an interrupted run can resume (see `_outputs`).
"""

import collections
import contextlib
import csv
import dataclasses
import hashlib
import importlib
import inspect
import json
import math
import multiprocessing
import multiprocessing.connection
import os
import signal
import sys
import traceback
from collections.abc import Callable, Generator, Iterator, Mapping, Sequence
from multiprocessing.context import SpawnContext, SpawnProcess
from pathlib import Path
from typing import Any, NamedTuple, TypeAlias

import numpy as np
import numpy.typing as npt

from . import _checks as check
from ._quantiles import Quantiles
from ._outputs import Layout, Output, is_store, store_rows
from ._outputs import RunError as RunError  # raised by run and population
from ._table import table
from .models import AdultRun, ChildRun, prepare_adult, prepare_child
from .result import CATEGORIES, SERIES, Result, Selection, figure, label

Array: TypeAlias = npt.NDArray[Any]
PreparedRun: TypeAlias = AdultRun | ChildRun

PREPARE: dict[str, Callable[..., PreparedRun]] = {"adult": prepare_adult,
                                                  "child": prepare_child}

# Columns a population table may hold, one value per individual.
COLUMNS = {
    "adult": ("weight", "height", "age", "sex", "pal", "carb_fraction",
              "baseline_carb_fraction", "baseline_intake", "baseline_fat", "intake_change",
              "sodium_change"),
    "child": ("age", "sex", "fat_free_mass", "fat_mass", "intake"),
}
# Columns (or shared arguments) every population of a model needs.
REQUIRED = {"adult": ("weight", "height", "age", "sex"),
            "child": ("age", "sex", "fat_free_mass", "fat_mass")}
# Inputs that may vary over time; in a table they hold one constant per individual.
_OVER_TIME = ("intake_change", "sodium_change", "intake")
# Columns kept as text: labels rather than numbers.
_TEXT = ("id", "sex")

_CHUNK_BYTES = 64 * 2**20

# Runs of a chunk before a local run gives up on it (a worker that dies loses its chunk).
TRIES = 3
# Test hook, "<chunk>:<marker file>": the process running that chunk kills itself, once
# if a marker file is named (its creation marks the kill done), else on every run.
_KILL_HOOK = "_QEL_TEST_KILL_AT_CHUNK"


class _Words:
    """How an option is spelled where the run was started: command line or Python."""

    def __init__(self, cli: bool) -> None:
        self.cli = cli

    def given(self, name: str) -> str:
        return (f"no --{name.replace('_', '-')} was given" if self.cli
                else f"no {name}= argument was given")

    def option(self, name: str) -> str:
        return f"--{name.replace('_', '-')}" if self.cli else f"{name}=True"


@dataclasses.dataclass
class _Source:
    """Where the table came from, to point at its rows as a person sees them."""

    name: str | None        # the file as given, or None for a DataFrame or dict
    ids: Array | None = None

    def at(self, i: int) -> str:
        """Row i (from 0) as a spreadsheet shows it, the header being row 1; and its id."""
        where = f"row {i + 2}" if self.name else f"individual {i}"
        return where + (f" (id {self.ids[i]})" if self.ids is not None else "")

    def span(self, index: Array) -> str:
        """The rows of a chunk: first to last, and their ids."""
        if len(index) == 0:
            return "no rows"
        first, last = int(index[0]), int(index[-1])
        if first == last:
            return self.at(first) + (f" of {self.name}" if self.name else "")
        if self.name:
            text = f"rows {first + 2} to {last + 2} of {self.name}"
        else:
            text = f"individuals {first} to {last}"
        if self.ids is not None:
            text += f" (ids {self.ids[first]} to {self.ids[last]})"
        return text

    @property
    def row_header(self) -> str:
        return "row" if self.name else "individual"

    def row_label(self, i: int) -> int:
        return i + 2 if self.name else i

    def the_table(self) -> str:
        return self.name if self.name else "the table"


def read_table(source: Any) -> dict[str, Array]:
    """Columns of a population table: a CSV or Parquet file, a DataFrame or a dict."""
    columns, origin = _read(source)
    bad: list[tuple[int, str]] = []
    out = {name: _column(name, values, origin, bad) for name, values in columns.items()}
    if bad:
        raise _cell_error(origin, bad)
    return out


def _read(source: Any) -> tuple[dict[str, Array], _Source]:
    if isinstance(source, (str, os.PathLike)):
        path = Path(source)
        suffix = path.suffix.lower()
        name = str(source)
        if suffix == ".csv":
            with open(path, newline="") as f:
                rows = list(csv.reader(f))
            if not rows:
                raise ValueError(f"{name} is empty; it needs a header row of column names")
            header, body = rows[0], rows[1:]
            for i, row in enumerate(body):
                if len(row) != len(header):
                    raise ValueError(f"{name} row {i + 2} has {len(row)} fields but the header "
                                     f"has {len(header)}")
            columns = {h.strip(): np.array([r[j].strip() for r in body], dtype=object)
                       for j, h in enumerate(header)}
        elif suffix in (".parquet", ".pq"):
            pq: Any = importlib.import_module("pyarrow.parquet")
            columns = {k: np.asarray(v) for k, v in pq.read_table(path).to_pydict().items()}
        else:
            raise ValueError(f"source must be a .csv or .parquet file, got {name!r}")
        return columns, _Source(name)
    if hasattr(source, "columns") and hasattr(source, "__getitem__"):  # a DataFrame
        return {str(c): np.asarray(source[c]) for c in source.columns}, _Source(None)
    if isinstance(source, dict):
        return {k: np.asarray(v) for k, v in source.items()}, _Source(None)
    raise TypeError("source must be a path to a .csv or .parquet file, a DataFrame or a "
                    f"dict of columns, got {check.show(source)}")


def _column(name: str, values: Array, origin: _Source, bad: list[tuple[int, str]]) -> Array:
    """Numbers as float64; text kept where a column may hold labels.

    A cell that is not a number becomes NaN and is reported in `bad` as (row, reason).
    """
    values = np.asarray(values)
    if values.dtype.kind in "iuf" or name in _TEXT:
        return values.astype(np.float64) if values.dtype.kind in "iu" and name != "id" else values
    out = np.empty(len(values))
    for i, v in enumerate(values):
        try:
            out[i] = float(v)
        except (TypeError, ValueError):
            out[i] = np.nan
            bad.append((i, f"column {name} must hold numbers, got {check.show(v)}"))
    return out


def _cell_error(origin: _Source, bad: list[tuple[int, str]]) -> ValueError:
    i, reason = bad[0]
    return ValueError(f"{_where(origin, i)}: {reason}" if origin.name
                      else f"{reason} for individual {i}")


@dataclasses.dataclass
class _Population:
    """A checked population: the run of its valid rows and what was left out."""

    run: PreparedRun
    ids: Array | None
    index: Array                          # table row (from 0) of each individual run
    rejected: list[tuple[int, str, str]]  # (row as shown, id, reason)
    source: _Source
    fingerprint: str


def _prepare(source: Any, model: str, arguments: dict[str, Any]) -> tuple[Any, Array | None]:
    """The prepared run of a whole table and its ids; any row that fails stops it."""
    people = _prepare_population(source, model, arguments)
    return people.run, people.ids


def _prepare_population(source: Any, model: str, arguments: dict[str, Any],
                        skip_invalid: bool = False, words: _Words | None = None) -> _Population:
    words = words or _Words(cli=False)
    if model not in PREPARE:
        raise ValueError(f"model must be 'adult' or 'child', got {check.show(model)}")
    raw, origin = _read(source)
    fingerprint = _fingerprint(raw)
    ids = raw.pop("id", None)
    origin.ids = ids
    unknown = [c for c in raw if c not in COLUMNS[model]]
    if unknown:
        raise ValueError(f"unknown column {unknown[0]!r} for the {model} model; a population "
                         f"table may hold id, {', '.join(COLUMNS[model])}")
    both = [c for c in raw if c in arguments]
    if both:
        raise ValueError(f"{both[0]} is given both as a column and as an argument; give it once")
    missing = [c for c in REQUIRED[model] if c not in raw and c not in arguments]
    if missing:
        needs = REQUIRED[model]
        article = "an" if model == "adult" else "a"
        raise ValueError(f"{origin.the_table()} has no column {missing[0]} and "
                         f"{words.given(missing[0])}; {article} {model} population needs "
                         f"{', '.join(needs[:-1])} and {needs[-1]}")
    bad: list[tuple[int, str]] = []
    columns = {name: _column(name, values, origin, bad) for name, values in raw.items()}
    if bad and not skip_invalid:
        raise _cell_error(origin, bad)
    n_rows = len(next(iter(raw.values()))) if raw else 0
    if ids is not None and raw and len(ids) != n_rows:
        raise ValueError(f"column id has {len(ids)} values but there are {n_rows} individuals")
    for name in _OVER_TIME:
        if name in columns:
            columns[name] = columns[name].reshape(-1, 1)
    prepare = PREPARE[model]
    reasons = {i: reason for i, reason in bad}
    rows = np.setdiff1d(np.arange(n_rows), list(reasons)) if raw else np.arange(0)
    try:
        run = prepare(**_rows(columns, rows), **arguments)
    except ValueError as whole:
        if not columns:
            raise
        first = _first_bad(prepare, columns, arguments, rows)
        if first is None or not _about_a_row(first[1], whole, columns):
            raise
        if not skip_invalid:
            raise ValueError(f"{_where(origin, first[0])}: {first[1]}") from None
        reasons.update(_bad_rows(prepare, columns, arguments, rows))
        rows = np.setdiff1d(np.arange(n_rows), list(reasons))
        if len(rows) == 0:
            raise
        run = prepare(**_rows(columns, rows), **arguments)
    if not raw:
        rows = np.arange(run.n)
    rejected = [(origin.row_label(i), "" if ids is None else str(ids[i]), reasons[i])
                for i in sorted(reasons)]
    return _Population(run, None if ids is None else ids[rows], rows, rejected, origin,
                       fingerprint)


def _rows(columns: Mapping[str, Array], rows: Array) -> dict[str, Array]:
    return {name: values[rows] for name, values in columns.items()}


def _where(origin: _Source, i: int) -> str:
    return f"{origin.name} {origin.at(i)}" if origin.name else origin.at(i)


def _about_a_row(message: str, whole: ValueError, columns: Mapping[str, Array]) -> bool:
    """Whether a row's error is about that row, not about an argument shared by all."""
    return message.split(" ", 1)[0] in columns or message != str(whole)


def _fails(prepare: Callable[..., PreparedRun], columns: Mapping[str, Array],
           arguments: dict[str, Any], rows: Array) -> str | None:
    try:
        prepare(**_rows(columns, rows), **arguments)
    except ValueError as e:
        return str(e)
    return None


def _first_bad(prepare: Callable[..., PreparedRun], columns: Mapping[str, Array],
               arguments: dict[str, Any], rows: Array) -> tuple[int, str] | None:
    """The first row that fails its checks on its own, by halving: log(n) checks."""
    while len(rows) > 1:
        half = rows[:len(rows) // 2]
        rows = half if _fails(prepare, columns, arguments, half) else rows[len(rows) // 2:]
    if len(rows) == 0:
        return None
    reason = _fails(prepare, columns, arguments, rows)
    return None if reason is None else (int(rows[0]), reason)


def _bad_rows(prepare: Callable[..., PreparedRun], columns: Mapping[str, Array],
              arguments: dict[str, Any], rows: Array) -> dict[int, str]:
    """Every row that fails its checks, by halving: a valid half is checked in one call."""
    reason = _fails(prepare, columns, arguments, rows)
    if reason is None:
        return {}
    if len(rows) == 1:
        return {int(rows[0]): reason}
    half = len(rows) // 2
    return {**_bad_rows(prepare, columns, arguments, rows[:half]),
            **_bad_rows(prepare, columns, arguments, rows[half:])}


def _fingerprint(columns: Mapping[str, Array]) -> str:
    """A hash of the table's content, to tell on resume whether it changed."""
    h = hashlib.sha256()
    for name in sorted(columns):
        values = np.asarray(columns[name])
        h.update(f"{name}\x1f{len(values)}\x1e".encode())
        if values.dtype.kind in "biuf":
            h.update(np.ascontiguousarray(values, dtype=np.float64).tobytes())
        else:
            h.update("\x1f".join(map(str, values.tolist())).encode())
    return h.hexdigest()


def _plain(value: Any) -> Any:
    """An argument as plain JSON values, arrays by their shape and a hash of their bytes."""
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, (int, float, np.integer, np.floating)):
        return float(value)
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in sorted(value.items(), key=lambda kv: str(kv[0]))}
    if isinstance(value, tuple) and hasattr(value, "_fields"):  # Logistic
        fields = getattr(value, "_asdict")()
        return {"kind": type(value).__name__, **{k: _plain(v) for k, v in fields.items()}}
    a = np.asarray(value)
    if a.dtype.kind in "biuf":
        if a.size <= 8:
            return a.astype(np.float64).tolist()
        digest = hashlib.sha256(np.ascontiguousarray(a, dtype=np.float64).tobytes())
        return {"shape": list(a.shape), "sha256": digest.hexdigest()}
    return [str(x) for x in a.reshape(-1).tolist()]


class _Job(NamedTuple):
    number: int         # chunk number, from 0
    part: PreparedRun
    drop_first: bool
    selection: Selection
    start: int          # first individual of the chunk
    store: str | None   # a Zarr store to write the result into, if the worker sees it


def _run_chunk(job: _Job) -> Result:
    """Run one chunk; runs in a worker process."""
    _test_hook(job.number)
    result: Result = job.part.run(job.selection)
    if job.drop_first:
        result = result.take(slice(1, None))
    result.individuals = np.arange(job.start, job.start + result.n_individuals)
    return result


def _run_and_store(job: _Job) -> tuple[Result, bool]:
    """Run one chunk and write it into the Zarr store, if any; True if written.

    Workers write their chunks side by side. One that cannot see the store (a Dask worker
    on another machine) or cannot write to it leaves the writing, and the reporting of a
    failure, to the main process.
    """
    result = _run_chunk(job)
    if job.store is None:
        return result, False
    try:
        if not is_store(job.store):
            return result, False
        store_rows(job.store, job.start, result)
    except OSError:
        return result, False
    return result, True


def _test_hook(index: int) -> None:
    """Let the tests kill the process running a chosen chunk, once."""
    spec = os.environ.get(_KILL_HOOK)
    if not spec:
        return
    at, _, marker = spec.partition(":")
    if at != str(index):
        return
    if marker:  # without one, every run of the chunk is killed
        try:
            open(marker, "x").close()
        except FileExistsError:
            return
    os.kill(os.getpid(), signal.SIGKILL)


def _chunk_size(run: Any, chunk_size: int | None, selection: Selection | None = None) -> int:
    if chunk_size is None:
        # By what a chunk keeps (everything unless told): the engine stores only that.
        kept = Selection(run.model) if selection is None else selection
        return max(1, min(10_000, _CHUNK_BYTES // int(run.bytes_per_individual(kept))))
    return int(check.scalar("chunk_size", chunk_size, "a whole number of at least 1",
                            lambda x: x >= 1 and x == int(x)))


def _job(run: Any, selection: Selection, size: int, index: int,
         store: str | None) -> _Job:
    start = index * size
    rows = np.arange(start, min(start + size, run.n))
    part, drop = run.chunk(rows) if len(rows) else (run.take(rows), False)
    return _Job(index, part, drop, selection, start, store)


class _ChunkFailed(Exception):
    def __init__(self, job: _Job, why: str, details: str | None = None) -> None:
        super().__init__(why)
        self.job, self.why, self.details = job, why, details


Results: TypeAlias = Generator[tuple[_Job, tuple[Result, bool]], None, None]


def _in_process(jobs: Iterator[_Job]) -> Results:
    for job in jobs:
        try:
            result = _run_and_store(job)
        except Exception as e:
            raise _ChunkFailed(job, f"{type(e).__name__}: {e}", traceback.format_exc()) from e
        yield job, result


class _Worker:
    """One local worker process, fed one chunk at a time over its own pipe."""

    def __init__(self, context: SpawnContext) -> None:
        self.conn, theirs = context.Pipe()
        self.process: SpawnProcess = context.Process(target=_serve, args=(theirs,),
                                                     daemon=True)
        self.process.start()
        theirs.close()

    def stop(self, now: bool) -> None:
        if not now:
            with contextlib.suppress(OSError):
                self.conn.send(None)
            self.process.join(5)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()
        self.conn.close()
        self.process.close()

    def death(self) -> str:
        self.process.join(5)
        code = self.process.exitcode
        if code is not None and code < 0:
            return f"its worker process was killed by {signal.Signals(-code).name}"
        return f"its worker process stopped (exit code {code})"


def _serve(conn: multiprocessing.connection.Connection) -> None:
    """A worker's loop: run each chunk received and send back its result."""
    # Ctrl-C reaches every process of the terminal; the main process alone handles it.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    while True:
        try:
            job = conn.recv()
        except (EOFError, OSError):
            return
        if job is None:
            return
        try:
            message: tuple[str, Any] = ("ok", _run_and_store(job))
        except Exception as e:
            message = ("error", (f"{type(e).__name__}: {e}", traceback.format_exc()))
        try:
            conn.send(message)
        except (OSError, ValueError):
            return


def _local(jobs: Iterator[_Job], workers: int, low: Callable[[], int]) -> Results:
    """Results in the order they finish, from `workers` local processes.

    A worker that dies is replaced and its chunk goes back to the front of the queue,
    up to `TRIES` runs per chunk. Every wait also watches each busy worker's process, so
    a death is noticed at once and never leaves the run waiting.
    """
    context = multiprocessing.get_context("spawn")
    queue = collections.deque(jobs)
    tries: collections.Counter[int] = collections.Counter()
    idle: list[_Worker] = []
    busy: dict[_Worker, _Job] = {}
    ok = False
    try:
        while queue or busy:
            # Chunks far ahead of the oldest unfinished one wait, so that finished results
            # held for the table-order summary stay few.
            while queue and len(busy) < workers and (queue[0].number < low() + 2 * workers
                                                     or not busy):
                job = queue.popleft()
                worker = idle.pop() if idle else _Worker(context)
                busy[worker] = job
                try:
                    worker.conn.send(job)
                except OSError:
                    pass  # it died before reading; the wait below sees that
            watched = [w.conn for w in busy] + [w.process.sentinel for w in busy]
            ready = set(multiprocessing.connection.wait(watched))
            for worker, job in list(busy.items()):
                if worker.conn not in ready and worker.process.sentinel not in ready:
                    continue
                del busy[worker]
                try:
                    message = worker.conn.recv() if worker.conn.poll() else None
                except (EOFError, OSError):
                    message = None
                if message is None:
                    why = worker.death()
                    worker.stop(now=True)
                    tries[job.number] += 1
                    if tries[job.number] >= TRIES:
                        raise _ChunkFailed(job, f"{why}, {TRIES} times")
                    queue.appendleft(job)
                    continue
                kind, payload = message
                if kind == "error":
                    raise _ChunkFailed(job, *payload)
                if worker.process.is_alive():
                    idle.append(worker)
                else:
                    worker.stop(now=True)
                yield job, payload
        ok = True
    finally:
        for worker in [*idle, *busy]:
            worker.stop(now=not ok)


def _on_dask(client: Any, jobs: Iterator[_Job], low: Callable[[], int]) -> Results:
    """Results in the order they finish on a Dask cluster, which reruns lost chunks."""
    dask: Any = importlib.import_module("distributed")
    KilledWorker: type[Exception] = importlib.import_module("distributed.scheduler").KilledWorker

    threads = sum(client.nthreads().values()) or 1
    queue = collections.deque(jobs)
    pending: dict[str, tuple[Any, _Job]] = {}
    finished = dask.as_completed()
    try:
        while queue or pending:
            while queue and len(pending) < 2 * threads and (
                    queue[0].number < low() + 2 * threads or not pending):
                job = queue.popleft()
                future = client.submit(_run_and_store, job, pure=False, retries=TRIES - 1)
                pending[future.key] = (future, job)
                finished.add(future)
            future = next(finished)
            _, job = pending.pop(future.key)
            try:
                result = future.result()
            except KilledWorker as e:
                raise _ChunkFailed(job, "its worker process was lost too many times") from e
            except Exception as e:
                raise _ChunkFailed(job, f"{type(e).__name__}: {e}",
                                   traceback.format_exc()) from e
            yield job, result
    finally:
        for future, _ in pending.values():
            future.cancel()


def _chunk_results(run: Any, selection: Selection, size: int, todo: Sequence[int],
                   store: str | None, workers: int | None, client: Any,
                   scheduler: str | None, low: Callable[[], int]) -> Results:
    """Results of the chunks numbered in `todo`, as they finish, wherever they run.

    `low()` is the oldest chunk the caller still waits for; `store` a Zarr store that
    workers write their chunks into.
    """
    jobs = (_job(run, selection, size, i, store) for i in todo)
    if client is not None or scheduler is not None:
        if client is None:
            dask: Any = importlib.import_module("distributed")
            with dask.Client(scheduler) as own:
                yield from _on_dask(own, jobs, low)
        else:
            yield from _on_dask(client, jobs, low)
        return
    if workers is None:
        workers = os.cpu_count() or 1
    if workers == 1 or len(todo) <= 1:
        yield from _in_process(jobs)
        return
    yield from _local(jobs, workers, low)


def _results(run: Any, selection: Selection, size: int, workers: int | None, client: Any,
             scheduler: str | None) -> Iterator[Result]:
    """Results of every chunk of `run` in table order, for callers that write their own way.

    Lost chunks are run again as in `run`; a chunk that fails raises `RunError`.
    """
    n_chunks = math.ceil(max(run.n, 1) / size)
    waiting: dict[int, Result] = {}
    position = [0]
    results = _chunk_results(run, selection, size, range(n_chunks), None, workers, client,
                             scheduler, lambda: position[0])
    try:
        with contextlib.closing(results):
            for job, (result, _) in results:
                waiting[job.number] = result
                while position[0] in waiting:
                    yield waiting.pop(position[0])
                    position[0] += 1
    except _ChunkFailed as e:
        last = min(e.job.start + size, run.n) - 1
        raise RunError(f"the run stopped: the chunk of individuals {e.job.start} to {last} "
                       f"failed: {e.why}", e.details) from None


class _FileSink:
    """Writes chunks in table order, to a temporary name that becomes `path` at the end."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = Path(path)
        self.format = self.path.suffix.lower().lstrip(".")
        if self.format == "pq":
            self.format = "parquet"
        if self.format not in ("csv", "parquet"):
            raise ValueError(f"output must end in .csv or .parquet, got {str(path)!r}")
        self.partial = self.path.with_name(self.path.name + ".partial")
        self.writer: Any = None

    def add(self, result: Any) -> None:
        frame = result.to_frame()
        if self.format == "csv":
            frame.to_csv(self.partial, mode="a" if self.writer else "w",
                         header=self.writer is None, index=False)
            self.writer = True
        else:
            pa: Any = importlib.import_module("pyarrow")
            pq: Any = importlib.import_module("pyarrow.parquet")
            t = pa.Table.from_pandas(frame, preserve_index=False)
            if self.writer is None:
                self.writer = pq.ParquetWriter(self.partial, t.schema)
            self.writer.write_table(t)

    def close(self, ok: bool) -> None:
        if self.format == "parquet" and self.writer is not None:
            self.writer.close()
        if ok:
            self.partial.replace(self.path)
        else:
            self.partial.unlink(missing_ok=True)


class Summary:
    """Per time point statistics of a population run, gathered chunk by chunk.

    For each numeric series: count, mean, standard deviation, minimum, maximum and
    percentiles over the individuals; for "BMI_Category" the count of each category.
    Percentiles are exact while the values fit in one chunk, else within 0.01 of the
    series' unit (see `qel._quantiles.Quantiles`). `rejected` counts the rows left
    out because they failed their checks.
    """

    def __init__(self, model: str) -> None:
        self.model = model
        self.time: Array | None = None
        self.count = 0
        self.mean: dict[str, Array] = {}
        self._m2: dict[str, Array] = {}
        self.min: dict[str, Array] = {}
        self.max: dict[str, Array] = {}
        self.categories: dict[str, Array] = {}
        self._quantiles: dict[str, Quantiles] = {}
        self.path: Path | None = None
        self.rejected = 0
        self.rejected_path: Path | None = None

    def add(self, result: Result) -> None:
        if self.time is None:
            self.time = result.time
        n = result.n_individuals
        for name, v in result.series.items():
            if name == "BMI_Category":
                counts = np.stack([(v == c).sum(axis=0) for c in CATEGORIES])
                self.categories = {c: counts[i] + self.categories.get(c, 0)
                                   for i, c in enumerate(CATEGORIES)}
                continue
            if n == 0:
                continue
            self._quantiles.setdefault(name, Quantiles()).add(v)
            mean, m2 = v.mean(axis=0), ((v - v.mean(axis=0)) ** 2).sum(axis=0)
            if name not in self.mean:
                self.mean[name], self._m2[name] = mean, m2
                self.min[name], self.max[name] = v.min(axis=0), v.max(axis=0)
                continue
            # Chan et al.'s pairwise update: merges two groups' means and squared deviations.
            total = self.count + n
            delta = mean - self.mean[name]
            self.mean[name] = self.mean[name] + delta * (n / total)
            self._m2[name] = self._m2[name] + m2 + delta**2 * (self.count * n / total)
            self.min[name] = np.minimum(self.min[name], v.min(axis=0))
            self.max[name] = np.maximum(self.max[name], v.max(axis=0))
        self.count += n

    def sd(self, name: str) -> Array:
        return np.sqrt(self._m2[name] / max(self.count - 1, 1))

    def percentile(self, name: str, q: Any) -> Array:
        """The `q`-th percentile (0 to 100) of series `name` at each kept time point."""
        if name not in self._quantiles:
            raise ValueError(f"name must be a kept numeric series ({', '.join(self.mean)}), "
                             f"got {check.show(name)}")
        check.scalar("q", q, "a percentile from 0 to 100", lambda x: 0 <= x <= 100)
        return self._quantiles[name].percentile(q)

    def to_xarray(self) -> Any:
        """The statistics as an xarray Dataset over `time` and `statistic`."""
        from ._xarray import summary_dataset

        return summary_dataset(self)

    def table(self, series: Sequence[str] | None = None, max_rows: int = 13) -> str:
        names = [s for s in (series or ["Body_Weight"]) if s in self.mean] or list(self.mean)
        time = self.time if self.time is not None else np.zeros(0)
        rows_at: Array | list[int] = np.unique(np.linspace(0, len(time) - 1, min(max_rows, len(time)))
                            .round().astype(int)) if self.time is not None else []
        headers = ["Day"]
        for name in names:
            text = label(name)
            headers += [f"Mean {text[0].lower()}{text[1:]}", "SD", "Median", "5 %", "95 %",
                        "Min", "Max"]
        pct = {name: self._quantiles[name].percentile([50, 5, 95]) for name in names}
        rows: list[list[Any]] = [[f"{time[j]:g}"] + [x for name in names for x in (
            self.mean[name][j], self.sd(name)[j], *pct[name][:, j], self.min[name][j],
            self.max[name][j])] for j in rows_at]
        if self.categories and len(rows_at):
            headers += [f"% {c}" for c in CATEGORIES[:4]]
            for row, j in zip(rows, rows_at):
                row += [100 * self.categories[c][j] / max(self.count, 1) for c in CATEGORIES[:4]]
        return str(table(headers, rows))

    def __str__(self) -> str:
        where = f", written to {self.path}" if self.path else ""
        left_out = ""
        if self.rejected:
            rows = "row" if self.rejected == 1 else "rows"
            left_out = f" ({self.rejected} {rows} left out" + (
                f", listed in {self.rejected_path})" if self.rejected_path else ")")
        return (f"{self.model.capitalize()} model: {self.count} individuals{left_out}{where}\n"
                + self.table())

    def plot(self, series: str | Sequence[str] = "Body_Weight") -> Any:
        """Mean and median of each chosen series over time, with the 5-95 % and 25-75 %
        ranges shaded."""
        names = [series] if isinstance(series, str) else list(series)
        for name in names:
            if name not in self.mean:
                raise ValueError(f"series must be kept numeric series ({', '.join(self.mean)}), "
                                 f"got {name!r}")
        assert self.time is not None  # a kept series means a chunk was added
        fig, axes, x = figure(names, self.time)
        for ax, name in zip(axes, names):
            p = self.percentile
            ax.fill_between(x, p(name, 5), p(name, 95), alpha=0.2, linewidth=0, label="5-95 %")
            ax.fill_between(x, p(name, 25), p(name, 75), alpha=0.3, linewidth=0, color="C0",
                            label="25-75 %")
            ax.plot(x, p(name, 50), color="C0", label="median")
            ax.plot(x, self.mean[name], color="C1", linestyle="--", label="mean")
        axes[0].legend(fontsize="small")
        fig.suptitle(f"{self.model.capitalize()} model, {self.count} individuals")
        return fig


def _progress(show: bool | None, n: int, n_chunks: int, model: str) -> Any:
    tqdm: Any = importlib.import_module("tqdm").tqdm
    return tqdm(total=n, unit=" people", desc=model, disable=not (
        n_chunks > 1 if show is None else show))


def _workers(workers: int | None) -> int | None:
    if workers is None:
        return None
    return int(check.scalar("workers", workers, "a whole number of at least 1",
                            lambda x: x >= 1 and x == int(x)))


def run(source: Any, model: str = "adult", *, output: str | os.PathLike[str] | None = None,
        keep: bool = True, series: str | Sequence[str] | None = None,
        keep_days: Any = "all", chunk_size: int | None = None, workers: int | None = None,
        client: Any = None, scheduler: str | None = None, progress: bool | None = None,
        resume: bool = False, skip_invalid: bool = False, _cli: bool = False,
        **arguments: Any) -> tuple[Result | None, Summary]:
    """Run a population and return (Result or None, Summary); see `population`.

    `_cli` words messages for the command line (``--sex``) rather than Python (``sex=``).
    """
    words = _Words(_cli)
    out = None if output is None else Output(output, words.option("resume"))
    if out is not None:
        out.check()
    workers = _workers(workers)
    people = _prepare_population(source, model, arguments, skip_invalid, words)
    prepared = people.run
    selection = Selection(model, series, keep_days)
    # A day that the run does not reach is reported now, not by the first chunk.
    kept_columns = selection.columns(np.arange(prepared.steps + 1, dtype=np.float64) * prepared.dt)
    size = _chunk_size(prepared, chunk_size, selection)
    layout = Layout(
        n=prepared.n, size=size,
        n_times=prepared.steps + 1 if kept_columns is None else len(kept_columns),
        series=selection.series or SERIES[model], individuals=people.index, ids=people.ids)
    summary, kept = Summary(model), []
    summary.rejected = len(people.rejected)
    if out is not None:
        settings = {"model": model, "series": list(layout.series),
                    "keep_days": _plain(selection.keep_days), "chunk_size": size,
                    "skip_invalid": skip_invalid,
                    **{k: _plain(v) for k, v in _with_defaults(model, arguments).items()}}
        note = out.open(people.fingerprint, settings, layout, resume)
        if note:
            print(note, file=sys.stderr)
        if people.rejected:
            out.write_rejected(people.source.row_header, people.rejected)
            summary.rejected_path = out.rejected
    done = set() if out is None else set(out.done)
    todo = [i for i in range(layout.n_chunks) if i not in done]
    waiting: dict[int, Result] = {}
    position = [0]  # the next chunk to add to the summary, in table order

    def label_rows(index: int, result: Result) -> Result:
        rows = layout.rows(index)
        result.individuals = people.index[rows]
        if people.ids is not None:
            result.ids = people.ids[rows]
        return result

    def take_in_order() -> None:
        while position[0] < layout.n_chunks:
            i = position[0]
            if i in waiting:
                result = waiting.pop(i)
            elif i in done and out is not None:
                result = label_rows(i, out.read(i))
            else:
                return
            summary.add(result)
            if keep:
                kept.append(result)
            position[0] += 1

    try:
        with _progress(progress, prepared.n, layout.n_chunks, model) as bar:
            bar.update(sum(layout.rows(i).stop - layout.rows(i).start for i in done))
            take_in_order()
            store = None if out is None else out.shared_store()
            results = _chunk_results(prepared, selection, size, todo, store, workers,
                                     client, scheduler, lambda: position[0])
            with contextlib.closing(results):
                for job, (result, stored) in results:
                    label_rows(job.number, result)
                    if out is not None:
                        out.write(job.number, result, stored)
                        done.add(job.number)
                    waiting[job.number] = result
                    take_in_order()
                    bar.update(result.n_individuals)
        if out is not None:
            out.finish()
    except _ChunkFailed as e:
        rows = people.index[layout.rows(e.job.number)]
        message = f"the run stopped: the chunk of {people.source.span(rows)} failed: {e.why}"
        raise RunError(message + _kept(out, words), e.details) from None
    except KeyboardInterrupt:
        if out is None:
            raise
        written = len(out.done)
        if out.stop():
            raise KeyboardInterrupt(
                f"stopped after {written} of {layout.n_chunks} chunks; the partial output is "
                f"kept in {out.partial}: run again with {words.option('resume')} to "
                "continue") from None
        raise
    except BaseException:
        if out is not None:
            out.stop()
        raise
    if out is not None:
        summary.path = out.path
    return (Result.concat(kept) if keep else None), summary


def _with_defaults(model: str, arguments: dict[str, Any]) -> dict[str, Any]:
    """The shared arguments with the defaults of those not given, for comparing runs."""
    out = dict(arguments)
    for name, p in inspect.signature(PREPARE[model]).parameters.items():
        if p.default is not p.empty and p.default is not None:
            out.setdefault(name, p.default)
    return out


def _kept(out: Output | None, words: _Words) -> str:
    if out is None or not out.stop():
        return ""
    return (f"; the {len(out.done)} chunks written are kept in {out.partial}: run again "
            f"with {words.option('resume')} to continue")


def population(source: Any, model: str = "adult", *,
               output: str | os.PathLike[str] | None = None,
               series: str | Sequence[str] | None = None, keep_days: Any = "all",
               chunk_size: int | None = None, workers: int | None = None, client: Any = None,
               scheduler: str | None = None, progress: bool | None = None,
               resume: bool = False, skip_invalid: bool = False, scenarios: Any = None,
               **arguments: Any) -> Any:
    """Simulate a population given as one individual per row of a table.

    Parameters
    ----------
    source : str, path, DataFrame or dict
        A .csv or .parquet file, a pandas DataFrame or a dict of columns. Columns are the
        per-individual arguments of `adult` or `child` (for example weight, height, age,
        sex, pal, intake_change) and optionally id; a column of intake_change,
        sodium_change or intake holds one constant per individual.
    model : str
        "adult" or "child".
    output : str or path, optional
        A .csv, .parquet or .zarr file to write the results to, chunk by chunk: one row
        per individual and kept time point (CSV, Parquet), or one array per series of
        individuals by time points (Zarr). Without it the results are returned. The
        output gets its name when the run is complete; until then it is kept in
        ``<output>.partial``, from which `resume` continues.
    series : sequence of str, optional
        Series to keep, for example ["Body_Weight"]; all by default.
    keep_days : "all", "last", number or sequence of days
        Time points to keep: all, the last, every N-th day from day 0 and the last, or the
        given days.
    chunk_size : int, optional
        Individuals per kernel call; by default sized so a chunk's kept values stay near 64 MB.
    workers : int, optional
        Local worker processes; the number of processors by default. They are started
        fresh (spawned), so a script that calls `population` at its top level needs the
        usual ``if __name__ == "__main__":`` guard. A worker that dies is replaced and
        its chunk run again, up to three times.
    client : distributed.Client, optional
        Run the chunks on this Dask cluster instead.
    scheduler : str, optional
        Address of a Dask scheduler to connect to, for example "tcp://10.0.0.5:8786".
    progress : bool, optional
        Show a progress bar; by default when the run has more than one chunk.
    resume : bool
        Continue an interrupted run into the same `output`: the chunks it wrote are kept
        if the table and the arguments are the same, else the run is refused.
    skip_invalid : bool
        Leave out the rows that fail their checks instead of stopping; they are listed,
        with the reason, in ``<output>.rejected.csv``.
    **arguments
        Arguments of `adult` or `child` shared by everybody, for example days=730 or
        intake_change={0: 0, 30: -250}.
    scenarios : dict of str to dict, optional
        Run the same individuals under each scenario: a dict of arguments that override
        those above (not a column of the table), for example
        ``{"baseline": {}, "tax": {"intake_change": -40}}``. A file then holds every
        scenario, with a "scenario" column. Compare them with `qel.compare`.

    Returns
    -------
    Result or Summary, or a dict of them by scenario
        Without `output`, the kept results of everybody; with it, per time point
        statistics of the population, with the file in `Summary.path`.

    Raises
    ------
    RunError
        When a chunk fails (its worker dies three times, or the model raises) or the
        output cannot be written; the message names the chunk's rows.
    KeyboardInterrupt
        On Ctrl-C; the message says how to resume.
    """
    if scenarios is not None:
        from . import scenarios as _scenarios

        if resume or skip_invalid:
            raise ValueError("resume and skip_invalid work on runs without scenarios; got "
                             f"resume={resume}, skip_invalid={skip_invalid} with scenarios")

        kept, summaries = _scenarios.run(
            source, model, scenarios, output=output, keep=output is None, series=series,
            keep_days=keep_days, chunk_size=chunk_size, workers=workers, client=client,
            scheduler=scheduler, progress=progress, **arguments)
        return summaries if output is not None else kept
    result, summary = run(source, model, output=output, keep=output is None, series=series,
                          keep_days=keep_days, chunk_size=chunk_size, workers=workers,
                          client=client, scheduler=scheduler, progress=progress,
                          resume=resume, skip_invalid=skip_invalid, **arguments)
    if output is not None or result is None:
        return summary
    return result
