"""Population runs: one individual per row of a table, run in chunks of individuals.

Chunks run on threads of this process by default (or in local worker processes, or on a
Dask distributed cluster), and their results are written as they come in, so memory
follows the chunk size, not the population. Every chunk is exactly one kernel call on its
individuals; results equal one call on everybody (the child model's intake matrix
included, see `ChildRun.chunk`). Scenarios run the same chunk of people under each set
of arguments in one job.

A local worker process that dies is replaced and its chunk run again; on Dask the
scheduler does the same. Outputs are written so that an interrupted run can resume (see
`sinks`).
"""

import contextlib
import hashlib
import inspect
import os
import sys
from collections.abc import Mapping, Sequence
from typing import Any, TypeAlias

import numpy as np
import numpy.typing as npt

from .. import checks as check
from ..models import under_two_warning
from ..progress import Progress
from ..result import Result, Selection
from ..series import LABELS, category_labels, series_of
from ..summary import Summary as Summary
from .chunks import Stack, _chunk_results, _ChunkFailed, chunk_size as rows_per_chunk, _executor
from .sinks import Layout, Output
from .sinks import RunError as RunError  # raised by run and population
from .table import (COLUMNS as COLUMNS, PREPARE, _Population, _prepare_population,
                                _Words, check_scenarios, read_once, rejected_rows, same_time)
from .table import read_table as read_table

Array: TypeAlias = npt.NDArray[Any]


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


def _workers(workers: int | None) -> int | None:
    if workers is None:
        return None
    return int(check.scalar("workers", workers, "a whole number of at least 1",
                            lambda x: x >= 1 and x == int(x)))


def _prepare_scenarios(source: Any, model: str, arguments: dict[str, Any],
                       scenarios: Mapping[str, Mapping[str, Any]], skip_invalid: bool,
                       words: _Words) -> tuple[dict[str, dict[str, Any]], list[_Population]]:
    """Each scenario's population of the same table; a row that fails in one scenario is
    left out of all of them, so they hold the same people."""
    if model not in PREPARE:
        raise ValueError(f"model must be 'adult' or 'child', got {check.show(model)}")
    table = read_once(source)
    plan = check_scenarios(model, scenarios, [c for c in table.columns if c != "id"])
    people = [_prepare_population(table, model, {**arguments, **over}, skip_invalid, words)
              for over in plan.values()]
    if skip_invalid:
        left_out: dict[int, str] = {}
        for p in people:
            for i, reason in sorted(p.reasons.items()):
                left_out.setdefault(i, reason)
        people = [p if p.reasons.keys() == left_out.keys() else _prepare_population(
            table, model, {**arguments, **over}, skip_invalid, words, left_out)
            for p, over in zip(people, plan.values())]
        people[0].rejected = rejected_rows(people[0].source, left_out)
    same_time({name: p.run for name, p in zip(plan, people)})
    return plan, people


def run(source: Any, model: str = "adult", *, output: str | os.PathLike[str] | None = None,
        keep: bool = True, series: str | Sequence[str] | None = None,
        keep_days: Any = "all", chunk_size: int | None = None, workers: int | None = None,
        executor: str = "threads", client: Any = None, scheduler: str | None = None,
        progress: Any = None, resume: bool = False, skip_invalid: bool = False,
        scenarios: Mapping[str, Mapping[str, Any]] | None = None, _cli: bool = False,
        **arguments: Any) -> tuple[Any, Any]:
    """Run a population and return (Result or None, Summary); see `population`.

    With `scenarios`, both are dicts by scenario name. `_cli` words messages for the
    command line (``--sex``) rather than Python (``sex=``).
    """
    words = _Words(_cli)
    out = None if output is None else Output(output, words.option("resume"))
    if out is not None:
        out.check()
    workers = _workers(workers)
    executor = _executor(executor)
    if scenarios is None:
        plan: dict[str, dict[str, Any]] = {"": {}}
        everybody = [_prepare_population(source, model, arguments, skip_invalid, words)]
    else:
        plan, everybody = _prepare_scenarios(source, model, arguments, scenarios,
                                             skip_invalid, words)
    people = everybody[0]
    if model == "child":
        under_two_warning(people.run.age)
    prepared: Any = people.run if scenarios is None else Stack(
        tuple(p.run for p in everybody))
    selection = Selection(model, series, keep_days)
    # A day that the run does not reach is reported now, not by the first chunk.
    kept_columns = selection.columns(np.arange(prepared.steps + 1, dtype=np.float64) * prepared.dt)
    size = rows_per_chunk(prepared, chunk_size, selection)
    names = tuple(plan)
    layout = Layout(
        n=prepared.n, size=size,
        n_times=prepared.steps + 1 if kept_columns is None else len(kept_columns),
        series=selection.series or series_of(model), individuals=people.index, ids=people.ids,
        scenarios=None if scenarios is None else names)
    summaries = {name: Summary(model) for name in names}
    kept: dict[str, list[Result]] = {name: [] for name in names}
    for summary in summaries.values():
        summary.rejected = len(people.rejected)
    if out is not None:
        settings = {"model": model, "series": list(layout.series),
                    "keep_days": _plain(selection.keep_days), "chunk_size": size,
                    "skip_invalid": skip_invalid,
                    **{k: _plain(v) for k, v in _with_defaults(model, arguments).items()}}
        if scenarios is not None:
            settings["scenarios"] = {name: {k: _plain(v) for k, v in over.items()}
                                     for name, over in plan.items()}
        note = out.open(people.fingerprint, settings, layout, resume)
        if note:
            print(note, file=sys.stderr)
        if people.rejected:
            out.write_rejected(people.source.row_header, people.rejected)
            for summary in summaries.values():
                summary.rejected_path = out.rejected
    done = set() if out is None else set(out.done)
    todo = [i for i in range(layout.n_chunks) if i not in done]
    waiting: dict[int, tuple[list[Result], list[dict[str, Any]] | None]] = {}
    position = [0]  # the next chunk to add to the summary, in table order

    def label_rows(index: int, pieces: list[Result]) -> list[Result]:
        rows = layout.rows(index)
        for piece in pieces:
            piece.individuals = people.index[rows]
            piece.ids = None if people.ids is None else people.ids[rows]
        return pieces

    def take_in_order() -> None:
        while position[0] < layout.n_chunks:
            i = position[0]
            if i in waiting:
                pieces, digests = waiting.pop(i)
            elif i in done and out is not None:
                pieces, digests = label_rows(i, out.read(i)), None
            else:
                return
            for j, (name, piece) in enumerate(zip(names, pieces)):
                summaries[name].add(piece, None if digests is None else digests[j])
                if keep:
                    kept[name].append(piece)
            position[0] += 1

    try:
        with Progress(progress, prepared.n, layout.n_chunks, model) as bar:
            before = sum(layout.rows(i).stop - layout.rows(i).start for i in done)
            if before:
                bar.update(before)
            take_in_order()
            target = None if out is None else out.target()
            results = _chunk_results(prepared, selection, size, todo, target, executor,
                                     workers, client, scheduler, lambda: position[0],
                                     (people.index, people.ids), digests=True)
            with contextlib.closing(results):
                for job, (pieces, by_worker, digests) in results:
                    if out is not None:
                        out.write(job.number, pieces, by_worker)
                        done.add(job.number)
                    waiting[job.number] = pieces, digests
                    take_in_order()
                    bar.update(pieces[0].n_individuals)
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
        for summary in summaries.values():
            summary.path = out.path
    results_by_name = {name: _labelled(Result.concat(k)) for name, k in kept.items()} \
        if keep else None
    if scenarios is None:
        return (None if results_by_name is None else results_by_name[""]), summaries[""]
    return results_by_name, summaries


def _labelled(result: Result) -> Result:
    """A result for people: category codes, kept small while the run went, as labels."""
    for name, names in LABELS.items():
        if name in result.series:
            result.series[name] = category_labels(result.series[name], names)
    return result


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
               chunk_size: int | None = None, workers: int | None = None,
               executor: str = "threads", client: Any = None, scheduler: str | None = None,
               progress: Any = None, resume: bool = False, skip_invalid: bool = False,
               scenarios: Any = None, **arguments: Any) -> Any:
    """Simulate a population given as one individual per row of a table.

    Parameters
    ----------
    source : str, path, DataFrame or dict
        A .csv or .parquet file, a pandas DataFrame or a dict of columns. Columns are the
        per-individual arguments of `adult` or `child` (for example weight, height, age,
        sex, pal, intake_change, activity_change) and optionally id; a column of
        intake_change, sodium_change, activity_change or intake holds one constant per
        individual.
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
        Chunks run at the same time: threads of this process (or worker processes, see
        `executor`); the number of processors this process may use by default. With one,
        or a single chunk, a chunk runs in this thread on every processor.
    executor : {"threads", "processes"}
        "threads" (the default) runs chunks on threads of this process: the engine
        releases the interpreter lock, nothing is spawned, and scripts without an
        ``if __name__ == "__main__":`` guard, standard input, ``python -c`` and notebooks
        work. "processes" runs them in fresh (spawned) worker processes, for isolation:
        the calling script then needs the guard. A worker process that dies is replaced
        and its chunk run again, up to three times.
    client : distributed.Client, optional
        Run the chunks on this Dask cluster instead.
    scheduler : str, optional
        Address of a Dask scheduler to connect to, for example "tcp://10.0.0.5:8786".
    progress : bool or callable, optional
        Show a progress bar; by default when the run has more than one chunk. A function
        ``progress(done, total)`` is called instead after each chunk with the individuals
        done so far and in all; an exception it raises stops the run (an output keeps its
        written chunks for `resume`, as on Ctrl-C).
    resume : bool
        Continue an interrupted run into the same `output`: the chunks it wrote are kept
        if the table, the arguments and the scenarios are the same, else the run is refused.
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
        scenario: a "scenario" column first (CSV, Parquet), or a leading "scenario"
        dimension of every array (Zarr). A row that fails its checks in any scenario is
        left out of all (with `skip_invalid`). Compare them with `qel.compare`.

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

    Examples
    --------
    Three adults from a dict of columns (a CSV or Parquet file, or a DataFrame, works the
    same), each eating 100 kcal/day less for a year:

    >>> people = {"weight": [80, 95, 70], "height": [1.8, 1.65, 1.7], "age": [40, 55, 30],
    ...           "sex": ["male", "female", "female"]}
    >>> r = qel.population(people, days=365, intake_change=-100, progress=False)
    >>> r.body_weight[:, -1].round(2)
    array([77.28, 92.3 , 67.28])

    With an output file, the rows go to the file and the statistics come back:

    >>> s = qel.population(people, days=365, intake_change=-100, output="out.parquet",
    ...                    progress=False)
    >>> s.mean["Body_Weight"][[0, -1]].round(2)
    array([81.67, 78.95])
    """
    result, summary = run(source, model, output=output, keep=output is None, series=series,
                          keep_days=keep_days, chunk_size=chunk_size, workers=workers,
                          executor=executor, client=client, scheduler=scheduler,
                          progress=progress, resume=resume, skip_invalid=skip_invalid,
                          scenarios=scenarios, **arguments)
    return summary if output is not None or result is None else result
