"""Running a population's chunks: on threads of this process (the engine releases the
interpreter lock while it integrates), in local worker processes that are replaced when
they die, or on a Dask cluster, with the results as they come.

Where the run writes a file, the chunk's part is written where the chunk ran, so the
encoding of one chunk overlaps the computing of the next.
"""

import collections
import concurrent.futures
import contextlib
import dataclasses
import importlib
import math
import multiprocessing
import multiprocessing.connection
import os
import signal
import traceback
from collections.abc import Callable, Generator, Iterator, Sequence
from multiprocessing.context import SpawnContext, SpawnProcess
from typing import Any, NamedTuple, TypeAlias

import numpy as np
import numpy.typing as npt

from .. import checks as check
from .. import engine
from ..result import Result, Selection
from ..summary import make_digest
from .sinks import RunError, Target
from .table import PreparedRun

Array: TypeAlias = npt.NDArray[Any]

# Runs of a chunk before a local run gives up on it (a worker that dies loses its chunk).
TRIES = 3
EXECUTORS = ("threads", "processes")
# Test hook, "<chunk>:<marker file>": the process running that chunk kills itself, once
# if a marker file is named (its creation marks the kill done), else on every run.
_KILL_HOOK = "_QEL_TEST_KILL_AT_CHUNK"


class _Job(NamedTuple):
    number: int         # chunk number, from 0
    part: PreparedRun
    drop_first: bool
    selection: Selection
    start: int          # first individual of the chunk
    target: Target | None  # where the worker may write the chunk's part of the output
    pieces: int = 1     # runs stacked in the chunk (scenarios), split apart after
    individuals: Array | None = None  # table rows of the chunk's individuals
    ids: Array | None = None
    codes: bool = False  # keep BMI categories as codes, as the outputs store them


def _run_chunk(job: _Job) -> Result:
    """Run one chunk, wherever it runs."""
    _test_hook(job.number)
    result: Result = (job.part.run(job.selection, codes=True) if job.codes
                      else job.part.run(job.selection))
    if job.drop_first:
        result = result.take(slice(1, None))
    result.individuals = np.arange(job.start, job.start + result.n_individuals)
    return result


def _pieces(job: _Job, stacked: Result) -> list[Result]:
    """The result of each stacked run of a chunk, labelled with its rows of the table."""
    rows = stacked.n_individuals // job.pieces
    out = []
    for j in range(job.pieces):
        piece = stacked if job.pieces == 1 else stacked.take(slice(j * rows, (j + 1) * rows))
        if job.individuals is not None:
            piece.individuals = job.individuals
            piece.ids = job.ids
        else:
            piece.individuals = stacked.individuals[:rows]
        out.append(piece)
    return out


def _run_and_write(job: _Job) -> tuple[list[Result], bool]:
    """Run one chunk and write its part of the output, if any; True if written.

    Workers write their chunks side by side. One that cannot see the output (a Dask
    worker on another machine) or cannot write to it leaves the writing, and the
    reporting of a failure, to the main process.
    """
    pieces = _pieces(job, _run_chunk(job))
    if job.target is None:
        return pieces, False
    try:
        if not job.target.reachable():
            return pieces, False
        job.target.write(job.number, job.start, pieces)
    except OSError:
        return pieces, False
    return pieces, True


def _run_write_digest(job: _Job, digests: bool) -> "Payload":
    """`_run_and_write`, with (if `digests`) each piece's statistics made on the same
    thread, so the main thread only merges them."""
    pieces, written = _run_and_write(job)
    return pieces, written, [make_digest(piece) for piece in pieces] if digests else None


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


def chunk_size(run: Any, chunk_size: int | None, selection: Selection | None = None) -> int:
    """Individuals per chunk of `run`: by what a chunk keeps (everything unless told), as
    the engine stores only that."""
    kept = Selection(run.model) if selection is None else selection
    return engine.chunk_rows(run.bytes_per_individual(kept), chunk_size)


def _job(run: Any, selection: Selection, size: int, index: int, target: Target | None,
         labels: Any) -> _Job:
    start = index * size
    rows = np.arange(start, min(start + size, run.n))
    part, drop = run.chunk(rows) if len(rows) else (run.take(rows), False)
    if labels is None:
        return _Job(index, part, drop, selection, start, target)
    pieces = len(getattr(run, "runs", ())) or 1
    index_of, ids = labels
    return _Job(index, part, drop, selection, start, target, pieces, index_of[rows],
                None if ids is None else ids[rows], codes=True)


@dataclasses.dataclass(frozen=True)
class Stack:
    """Several prepared runs of the same individuals, run together chunk by chunk.

    A chunk's result holds the rows of each run in turn; `split` takes them apart.
    """

    runs: tuple[Any, ...]
    drops: tuple[bool, ...] = ()

    @property
    def model(self) -> str:
        return str(self.runs[0].model)

    @property
    def n(self) -> int:
        return int(self.runs[0].n)

    @property
    def steps(self) -> int:
        return int(self.runs[0].steps)

    @property
    def dt(self) -> float:
        return float(self.runs[0].dt)

    def bytes_per_individual(self, selection: Selection) -> int:
        """A chunk holds each individual once per run."""
        return sum(int(r.bytes_per_individual(selection)) for r in self.runs)

    def take(self, index: Any) -> "Stack":
        return Stack(tuple(r.take(index) for r in self.runs))

    def chunk(self, index: Any) -> tuple["Stack", bool]:
        parts = [r.chunk(index) for r in self.runs]
        return Stack(tuple(p for p, _ in parts), tuple(d for _, d in parts)), False

    def run(self, selection: Selection | None = None, codes: bool = False) -> Result:
        results = []
        for r, drop in zip(self.runs, self.drops or (False,) * len(self.runs)):
            result = r.run(selection, codes=True) if codes else r.run(selection)
            results.append(result.take(slice(1, None)) if drop else result)
        stacked: Result = Result.concat(results)
        return stacked


def split(stacked: Result, parts: int) -> list[Result]:
    """The results of each run of a `Stack`'s chunk, numbered as the chunk's individuals."""
    rows = stacked.n_individuals // parts
    out = []
    for j in range(parts):
        piece = stacked.take(slice(j * rows, (j + 1) * rows))
        piece.individuals = stacked.individuals[:rows]
        out.append(piece)
    return out


class _ChunkFailed(Exception):
    def __init__(self, job: _Job, why: str, details: str | None = None) -> None:
        super().__init__(why)
        self.job, self.why, self.details = job, why, details


# A chunk's pieces, whether its worker wrote them, and their statistics if made already.
Payload: TypeAlias = tuple[list[Result], bool, list[dict[str, Any]] | None]
Results: TypeAlias = Generator[tuple[_Job, Payload], None, None]


def _in_process(jobs: Iterator[_Job]) -> Results:
    for job in jobs:
        try:
            result = _run_and_write(job)
        except Exception as e:
            raise _ChunkFailed(job, f"{type(e).__name__}: {e}", traceback.format_exc()) from e
        yield job, (*result, None)


def _on_threads(jobs: Iterator[_Job], workers: int, low: Callable[[], int],
                digests: bool = False) -> Results:
    """Results in the order they finish, from `workers` threads of this process.

    Nothing is spawned or imported again, so scripts without a main guard, standard
    input, ``python -c`` and notebooks all work. One chunk more than there are threads
    waits in the pool, so a thread that finishes starts the next at once.
    """
    queue = collections.deque(jobs)
    running: dict[concurrent.futures.Future[Payload], _Job] = {}
    pool = concurrent.futures.ThreadPoolExecutor(workers, thread_name_prefix="qel-chunk")
    try:
        while queue or running:
            # As with processes: chunks far ahead of the oldest unfinished one wait.
            while queue and len(running) <= workers and (queue[0].number < low() + 2 * workers
                                                         or not running):
                job = queue.popleft()
                running[pool.submit(_run_write_digest, job, digests)] = job
            finished, _ = concurrent.futures.wait(
                running, return_when=concurrent.futures.FIRST_COMPLETED)
            for future in sorted(finished, key=lambda f: running[f].number):
                job = running.pop(future)
                try:
                    payload = future.result()
                except Exception as e:
                    raise _ChunkFailed(job, f"{type(e).__name__}: {e}",
                                       "".join(traceback.format_exception(e))) from e
                yield job, payload
    finally:
        for future in running:
            future.cancel()
        # A chunk already computing cannot be stopped; its thread ends with it.
        pool.shutdown(wait=True, cancel_futures=True)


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
            message: tuple[str, Any] = ("ok", _run_and_write(job))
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
                yield job, (*payload, None)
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
                future = client.submit(_run_and_write, job, pure=False, retries=TRIES - 1)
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
            yield job, (*result, None)
    finally:
        for future, _ in pending.values():
            future.cancel()


def _executor(executor: str) -> str:
    if executor not in EXECUTORS:
        raise ValueError(f"executor must be 'threads' or 'processes', got {check.show(executor)}")
    return executor


def _chunk_results(run: Any, selection: Selection, size: int, todo: Sequence[int],
                   target: Target | None, executor: str, workers: int | None, client: Any,
                   scheduler: str | None, low: Callable[[], int],
                   labels: Any = None, digests: bool = False) -> Results:
    """Results of the chunks numbered in `todo`, as they finish, wherever they run.

    `low()` is the oldest chunk the caller still waits for; `target` the output's parts
    that workers write their chunks into; `labels` (table rows, ids) of the individuals;
    `digests`: make the chunks' statistics for `Summary.add` on the threads that ran them.
    """
    jobs = (_job(run, selection, size, i, target, labels) for i in todo)
    if client is not None or scheduler is not None:
        if client is None:
            dask: Any = importlib.import_module("distributed")
            with dask.Client(scheduler) as own:
                yield from _on_dask(own, jobs, low)
        else:
            yield from _on_dask(client, jobs, low)
        return
    if workers is None:
        workers = engine.processors()
    if workers == 1 or len(todo) <= 1:
        # One chunk at a time in this thread: the engine then uses every processor.
        yield from _in_process(jobs)
    elif executor == "threads":
        yield from _on_threads(jobs, workers, low, digests)
    else:
        yield from _local(jobs, workers, low)


def _results(run: Any, selection: Selection, size: int, workers: int | None, client: Any,
             scheduler: str | None, executor: str = "threads") -> Iterator[Result]:
    """Results of every chunk of `run` in table order, for callers that write their own way.

    Lost chunks are run again as in `run`; a chunk that fails raises `RunError`.
    """
    n_chunks = math.ceil(max(run.n, 1) / size)
    waiting: dict[int, Result] = {}
    position = [0]
    results = _chunk_results(run, selection, size, range(n_chunks), None, executor, workers,
                             client, scheduler, lambda: position[0])
    try:
        with contextlib.closing(results):
            for job, (pieces, _, _) in results:
                waiting[job.number] = pieces[0]
                while position[0] in waiting:
                    yield waiting.pop(position[0])
                    position[0] += 1
    except _ChunkFailed as e:
        last = min(e.job.start + size, run.n) - 1
        raise RunError(f"the run stopped: the chunk of individuals {e.job.start} to {last} "
                       f"failed: {e.why}", e.details) from None
