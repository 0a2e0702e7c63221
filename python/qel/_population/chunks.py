"""Running a population's chunks: on threads of this process (the engine releases the
interpreter lock while it integrates), in local worker processes that are replaced when
they die, or on a Dask cluster; and taking their results in table order.

A chunk's own work is done where it ran: the engine's run, its part of the output
(encoded, or written in place), the statistics of its values and the bins of its
percentiles (`qel.summary.digest`), which a thread of this process also counts there.
The main thread then only takes each chunk in table order: it merges the chunk's
statistics (work that follows the time points, not the individuals) and appends its
part to the output. Chunks in flight, running or done and waiting for their turn, are
bounded by their bytes (`Window`), whatever the number of workers.
"""

import collections
import concurrent.futures
import contextlib
import dataclasses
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
from .. import _runtime as engine
from .. import extras
from .._result import Result, Selection
from .._stack import split
from .._digest import Digest, digest
from .sinks import Writer

Array: TypeAlias = npt.NDArray[Any]

# Runs of a chunk before a local run gives up on it (a worker that dies loses its chunk).
TRIES = 3
EXECUTORS = ("threads", "processes")
# Chunks in flight at most, by the bytes a chunk may hold while it runs: enough for two
# threads to run while two finished chunks wait for their turn.
FLIGHT_BYTES = 4 * engine.CHUNK_BYTES
# Test hook, "<chunk>:<marker file>": the process running that chunk kills itself, once
# if a marker file is named (its creation marks the kill done), else on every run.
KILL_HOOK = "_QEL_TEST_KILL_AT_CHUNK"


@dataclasses.dataclass(frozen=True)
class Execution:
    """Where and how a run's chunks run: the options of `qel.population` that travel
    together. See `qel.population` for each."""

    workers: int | None = None
    executor: str = "threads"
    client: Any = None
    scheduler: str | None = None
    chunk_size: int | None = None
    progress: Any = None

    def __post_init__(self) -> None:
        for name in ("workers", "chunk_size"):
            value = getattr(self, name)
            if value is not None:
                value = int(check.scalar(name, value, "a whole number of at least 1",
                                         lambda x: x >= 1 and x == int(x)))
                object.__setattr__(self, name, value)
        if self.executor not in EXECUTORS:
            raise ValueError(f"executor must be 'threads' or 'processes', got "
                             f"{check.show(self.executor)}")
        if self.scheduler is not None:
            extras.need("distributed")  # before any work

    def rows(self, run: Any, selection: Selection | None = None) -> int:
        """Individuals per chunk of `run`: `chunk_size`, else by what a chunk keeps
        (everything unless told), as the engine stores only that."""
        kept = Selection(run.model) if selection is None else selection
        return engine.chunk_rows(run.bytes_per_individual(kept), self.chunk_size)


@dataclasses.dataclass(frozen=True)
class Work:
    """What every chunk of a run shares; sent with each."""

    selection: Selection
    writer: Writer | None = None     # makes the chunk's part of the output
    keep: bool = True                # send the chunk's results back
    digests: bool = False            # make the chunk's statistics
    percentiles: tuple[str, ...] | None = None  # series whose percentiles are counted
    exact: bool = True               # their values kept as they are, else their bins
    codes: bool = False              # categories as codes, as the outputs store them
    unit: float | None = None        # of the survey weights' sums; None without weights


class Job(NamedTuple):
    number: int                 # chunk number, from 0
    part: Any                   # the prepared run of the chunk's individuals
    drop_first: bool
    start: int                  # first individual of the chunk
    work: Work
    pieces: int = 1             # runs stacked in the chunk (scenarios), split apart after
    individuals: Array | None = None  # table rows of the chunk's individuals
    ids: Array | None = None
    weights: Array | None = None      # survey weights of the chunk's individuals
    groups: Array | None = None       # and their group numbers


class Done(NamedTuple):
    """What a chunk gives back: its part of the output (None if not made), the
    statistics of each of its runs, and its results when they are wanted."""

    part: Any
    digests: list[Digest]
    pieces: list[Result] | None


def _run_chunk(job: Job) -> Result:
    """Run one chunk, wherever it runs."""
    _test_hook(job.number)
    result: Result = (job.part.run(job.work.selection, codes=True) if job.work.codes
                      else job.part.run(job.work.selection))
    if job.drop_first:
        result = result.take(slice(1, None))
    result.individuals = np.arange(job.start, job.start + result.n_individuals)
    return result


def _pieces(job: Job, stacked: Result) -> list[Result]:
    """The result of each stacked run of a chunk, labelled with its rows of the table."""
    return split(stacked, job.pieces, job.individuals, job.ids)


def do_job(job: Job) -> Done:
    """Run one chunk and do its own work, wherever it runs.

    A worker that cannot make the chunk's part of the output (a Dask worker that cannot
    see a Zarr store, or cannot write to it) sends the results back instead, for the main
    process to write and to report a failure.
    """
    work = job.work
    pieces = _pieces(job, _run_chunk(job))
    part = None
    if work.writer is not None:
        try:
            if work.writer.reachable():
                part = work.writer.write(job.number, job.start, pieces)
        except OSError:
            part = None
    digests = [digest(p, work.percentiles, work.exact, job.weights, work.unit, job.groups)
               for p in pieces] if work.digests else []
    wanted = work.keep or (work.writer is not None and part is None)
    return Done(part, digests, pieces if wanted else None)


def _test_hook(index: int) -> None:
    """Let the tests kill the process running a chosen chunk, once."""
    spec = os.environ.get(KILL_HOOK)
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


class Chunks:
    """A prepared run cut into chunks of `size` individuals, each made into a `Job` when
    it is about to run."""

    def __init__(self, run: Any, size: int, work: Work, labels: Any = None,
                 survey: tuple[Array | None, Array | None] = (None, None)) -> None:
        self.run, self.size, self.work, self.labels = run, size, work, labels
        self.survey = survey  # weights and group numbers of every individual, or None
        self.n_chunks = max(1, -(-run.n // size))
        self.cost = run.bytes_per_individual(work.selection)

    def rows(self, index: int) -> slice:
        return slice(index * self.size, min((index + 1) * self.size, self.run.n))

    def bytes(self, index: int) -> int:
        """What chunk `index` may hold while it runs."""
        rows = self.rows(index)
        return max(1, int(rows.stop - rows.start) * int(self.cost))

    def job(self, index: int) -> Job:
        rows = np.arange(self.rows(index).start, self.rows(index).stop)
        part, drop = self.run.chunk(rows) if len(rows) else (self.run.take(rows), False)
        if self.labels is None:
            return Job(index, part, drop, int(rows[0]) if len(rows) else 0, self.work)
        index_of, ids = self.labels
        weights, groups = self.survey
        return Job(index, part, drop, self.rows(index).start, self.work,
                   len(getattr(self.run, "runs", ())) or 1, index_of[rows],
                   None if ids is None else ids[rows],
                   None if weights is None else weights[rows],
                   None if groups is None else groups[rows])


class Window:
    """The chunks in flight, bounded by bytes: admitted in table order to run, released
    once taken in table order."""

    def __init__(self, chunks: Chunks, budget: int | None = None) -> None:
        self.chunks = chunks
        self.budget = FLIGHT_BYTES if budget is None else budget
        self.bytes = 0
        self.admitted: set[int] = set()

    def admits(self, index: int) -> bool:
        """Whether chunk `index` may start: always when nothing else is in flight."""
        return (index in self.admitted or not self.bytes
                or self.bytes + self.chunks.bytes(index) <= self.budget)

    def admit(self, index: int) -> None:
        if index not in self.admitted:
            self.admitted.add(index)
            self.bytes += self.chunks.bytes(index)

    def release(self, index: int) -> None:
        if index in self.admitted:
            self.admitted.remove(index)
            self.bytes -= self.chunks.bytes(index)


class ChunkFailed(Exception):
    """A chunk that failed where it ran; `why` says how, `details` holds a traceback."""

    def __init__(self, job: Job, why: str, details: str | None = None) -> None:
        super().__init__(why)
        self.job, self.why, self.details = job, why, details


Results: TypeAlias = Generator[tuple[Job, Done], None, None]
# Called with each chunk's results where it is cheapest: on the thread that ran it, or
# in the main thread as results come from processes or Dask.
Gather: TypeAlias = Callable[[Job, Done], None]


def _failed(job: Job, e: BaseException) -> ChunkFailed:
    return ChunkFailed(job, f"{type(e).__name__}: {e}",
                       "".join(traceback.format_exception(e)))


def _in_process(chunks: Chunks, todo: Sequence[int], gather: Gather) -> Results:
    for index in todo:
        job = chunks.job(index)
        try:
            done = do_job(job)
            gather(job, done)
        except Exception as e:
            raise _failed(job, e) from e
        yield job, done


def _run_and_gather(job: Job, gather: Gather) -> Done:
    done = do_job(job)
    gather(job, done)
    return done


def _on_threads(chunks: Chunks, todo: Sequence[int], workers: int, window: Window,
                gather: Gather) -> Results:
    """Results in the order they finish, from `workers` threads of this process, each
    chunk's percentile bins counted on its thread.

    Nothing is spawned or imported again, so scripts without a main guard, standard
    input, ``python -c`` and notebooks all work. One chunk more than there are threads
    waits in the pool, so a thread that finishes starts the next at once.
    """
    queue = collections.deque(todo)
    running: dict[concurrent.futures.Future[Done], Job] = {}
    pool = concurrent.futures.ThreadPoolExecutor(workers, thread_name_prefix="qel-chunk")
    try:
        while queue or running:
            while queue and len(running) <= workers and window.admits(queue[0]):
                window.admit(queue[0])
                job = chunks.job(queue.popleft())
                running[pool.submit(_run_and_gather, job, gather)] = job
            finished, _ = concurrent.futures.wait(
                running, return_when=concurrent.futures.FIRST_COMPLETED)
            for future in sorted(finished, key=lambda f: running[f].number):
                job = running.pop(future)
                try:
                    done = future.result()
                except Exception as e:
                    raise _failed(job, e) from e
                yield job, done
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
    """A worker's loop: run each chunk received and send back what it gives."""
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
            message: tuple[str, Any] = ("ok", do_job(job))
        except Exception as e:
            message = ("error", (f"{type(e).__name__}: {e}", traceback.format_exc()))
        try:
            conn.send(message)
        except (OSError, ValueError):
            return


def _local(chunks: Chunks, todo: Sequence[int], workers: int, window: Window,
           gather: Gather) -> Results:
    """Results in the order they finish, from `workers` local processes.

    A worker that dies is replaced and its chunk goes back to the front of the queue,
    up to `TRIES` runs per chunk. Every wait also watches each busy worker's process, so
    a death is noticed at once and never leaves the run waiting.
    """
    context = multiprocessing.get_context("spawn")
    queue: collections.deque[Job | int] = collections.deque(todo)
    tries: collections.Counter[int] = collections.Counter()
    idle: list[_Worker] = []
    busy: dict[_Worker, Job] = {}
    ok = False
    try:
        while queue or busy:
            while queue and len(busy) < workers and window.admits(_number(queue[0])):
                first = queue.popleft()
                job = first if isinstance(first, Job) else chunks.job(first)
                window.admit(job.number)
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
                        raise ChunkFailed(job, f"{why}, {TRIES} times")
                    queue.appendleft(job)
                    continue
                kind, payload = message
                if kind == "error":
                    raise ChunkFailed(job, *payload)
                if worker.process.is_alive():
                    idle.append(worker)
                else:
                    worker.stop(now=True)
                gather(job, payload)
                yield job, payload
        ok = True
    finally:
        for worker in [*idle, *busy]:
            worker.stop(now=not ok)


def _number(item: Job | int) -> int:
    return item.number if isinstance(item, Job) else item


def _on_dask(client: Any, chunks: Chunks, todo: Sequence[int], window: Window,
             gather: Gather) -> Results:
    """Results in the order they finish on a Dask cluster, which reruns lost chunks."""
    dask: Any = extras.require("distributed")
    KilledWorker: type[Exception] = extras.require("distributed.scheduler").KilledWorker

    threads = sum(client.nthreads().values()) or 1
    queue = collections.deque(todo)
    pending: dict[str, tuple[Any, Job]] = {}
    finished = dask.as_completed()
    try:
        while queue or pending:
            while queue and len(pending) < 2 * threads and window.admits(queue[0]):
                window.admit(queue[0])
                job = chunks.job(queue.popleft())
                future = client.submit(do_job, job, pure=False, retries=TRIES - 1)
                pending[future.key] = (future, job)
                finished.add(future)
            future = next(finished)
            _, job = pending.pop(future.key)
            try:
                done = future.result()
            except KilledWorker as e:
                raise ChunkFailed(job, "its worker process was lost too many times") from e
            except Exception as e:
                raise ChunkFailed(job, f"{type(e).__name__}: {e}",
                                  traceback.format_exc()) from e
            gather(job, done)
            yield job, done
    finally:
        for future, _ in pending.values():
            future.cancel()


def _finishing(chunks: Chunks, todo: Sequence[int], execution: Execution, window: Window,
               gather: Gather) -> Results:
    """Results of the chunks numbered in `todo`, as they finish, wherever they run."""
    if execution.client is not None or execution.scheduler is not None:
        if execution.client is None:
            dask: Any = extras.require("distributed")
            with dask.Client(execution.scheduler) as own:
                yield from _on_dask(own, chunks, todo, window, gather)
        else:
            yield from _on_dask(execution.client, chunks, todo, window, gather)
        return
    workers = execution.workers or engine.processors()
    if workers == 1 or len(todo) <= 1:
        # One chunk at a time in this thread: the engine then uses every processor.
        yield from _in_process(chunks, todo, gather)
    elif execution.executor == "threads":
        yield from _on_threads(chunks, todo, workers, window, gather)
    else:
        yield from _local(chunks, todo, workers, window, gather)


def in_order(chunks: Chunks, todo: Sequence[int], execution: Execution,
             gather: Gather | None = None) -> Iterator[tuple[int, Done | None]]:
    """Every chunk in table order, with what it gave back, as soon as those before it are
    taken; a chunk not in `todo` (written by an earlier run) comes with None.

    `gather(job, done)` is called first with each chunk's results where it is cheapest:
    on the thread that ran it, or here as results arrive from processes or Dask. Chunks
    held for their turn count in the `Window` of chunks in flight until taken.
    """
    window = Window(chunks)
    waiting: dict[int, Done] = {}
    wanted = set(todo)
    position = 0
    results = _finishing(chunks, todo, execution, window, gather or (lambda job, done: None))
    with contextlib.closing(results):
        while position < chunks.n_chunks:
            if position not in wanted:
                yield position, None
            elif position in waiting:
                window.release(position)
                yield position, waiting.pop(position)
            else:
                job, done = next(results)
                waiting[job.number] = done
                continue
            position += 1

