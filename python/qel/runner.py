"""Population runs: one individual per row of a table, run in chunks of individuals.

Chunks run in local worker processes by default, or on a Dask distributed cluster, and
their results are written as they come in, so memory follows the chunk size, not the
population. Every chunk is exactly one kernel call on its individuals; results equal one
call on everybody (the child model's intake matrix included, see `ChildRun.chunk`).

A local worker that dies is replaced and its chunk run again; on Dask the scheduler does
the same. Outputs are written so that an interrupted run can resume (see `_outputs`).
"""

import contextlib
import hashlib
import importlib
import inspect
import os
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import Any, TypeAlias

import numpy as np
import numpy.typing as npt

from . import _checks as check
from ._chunks import _chunk_results, _chunk_size, _ChunkFailed
from ._outputs import Layout, Output
from ._outputs import RunError as RunError  # raised by run and population
from ._population_table import (COLUMNS as COLUMNS, PREPARE, _prepare_population, _Words,
                                read_table as read_table)
from ._quantiles import Quantiles
from ._table import table
from .result import LABELS, Result, Selection, figure, label, series_of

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
    percentiles over the individuals; for "BMI_Category" (adults) or "Weight_Status"
    (children) the count of each label, in `categories`.
    Percentiles are exact while the values fit in one chunk, else within 0.01 of the
    series' unit (see `qel._quantiles.Quantiles`). `rejected` counts the rows left
    out because they failed their checks.

    Examples
    --------
    >>> people = {"weight": [80, 95, 70], "height": [1.8, 1.65, 1.7], "age": [40, 55, 30],
    ...           "sex": ["male", "female", "female"]}
    >>> s = qel.population(people, days=365, intake_change=-100, output="out.parquet",
    ...                    progress=False)
    >>> s.count, s.time.tolist()[-1]
    (3, 365.0)
    >>> s.percentile("Body_Weight", 50)[[0, -1]].round(2)
    array([80.  , 77.28])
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
            if name in LABELS:
                counts = np.stack([(v == c).sum(axis=0) for c in LABELS[name]])
                self.categories = {c: counts[i] + self.categories.get(c, 0)
                                   for i, c in enumerate(LABELS[name])}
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
            shown = [c for c in self.categories if c != "Unknown"]
            headers += [f"% {c}" for c in shown]
            for row, j in zip(rows, rows_at):
                row += [100 * self.categories[c][j] / max(self.count, 1) for c in shown]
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
        series=selection.series or series_of(model), individuals=people.index, ids=people.ids)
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
