"""Population runs: one individual per row of a table, run in chunks of individuals.

Chunks run in local worker processes by default, or on a Dask distributed cluster, and
their results are written in table order as they come in, so memory follows the chunk
size, not the population. Every chunk is exactly one kernel call on its individuals;
results equal one call on everybody (the child model's intake matrix included, see
`ChildRun.chunk`).
"""

import collections
import csv
import math
import multiprocessing
import os
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np

from . import _checks as check
from ._table import table
from .models import prepare_adult, prepare_child
from .result import CATEGORIES, Result, Selection, figure, label

PREPARE = {"adult": prepare_adult, "child": prepare_child}

# Columns a population table may hold, one value per individual.
COLUMNS = {
    "adult": ("weight", "height", "age", "sex", "pal", "carb_fraction",
              "baseline_carb_fraction", "baseline_intake", "baseline_fat", "intake_change",
              "sodium_change"),
    "child": ("age", "sex", "fat_free_mass", "fat_mass", "intake"),
}
# Inputs that may vary over time; in a table they hold one constant per individual.
_OVER_TIME = ("intake_change", "sodium_change", "intake")
# Columns kept as text: labels rather than numbers.
_TEXT = ("id", "sex")

_CHUNK_BYTES = 64 * 2**20


def read_table(source):
    """Columns of a population table: a CSV or Parquet file, a DataFrame or a dict."""
    if isinstance(source, (str, os.PathLike)):
        path = Path(source)
        suffix = path.suffix.lower()
        if suffix == ".csv":
            with open(path, newline="") as f:
                rows = list(csv.reader(f))
            if not rows:
                raise ValueError(f"{path} is empty; it needs a header row of column names")
            header, body = rows[0], rows[1:]
            for i, row in enumerate(body):
                if len(row) != len(header):
                    raise ValueError(f"{path} row {i + 2} has {len(row)} fields but the header "
                                     f"has {len(header)}")
            columns = {h.strip(): np.array([r[j].strip() for r in body], dtype=object)
                       for j, h in enumerate(header)}
        elif suffix in (".parquet", ".pq"):
            import pyarrow.parquet as pq

            columns = {k: np.asarray(v) for k, v in pq.read_table(path).to_pydict().items()}
        else:
            raise ValueError(f"source must be a .csv or .parquet file, got {str(path)!r}")
    elif hasattr(source, "columns") and hasattr(source, "__getitem__"):  # a DataFrame
        columns = {str(c): np.asarray(source[c]) for c in source.columns}
    elif isinstance(source, dict):
        columns = {k: np.asarray(v) for k, v in source.items()}
    else:
        raise TypeError("source must be a path to a .csv or .parquet file, a DataFrame or a "
                        f"dict of columns, got {check.show(source)}")
    return {name: _column(name, values) for name, values in columns.items()}


def _column(name, values):
    """Numbers as float64; text kept where a column may hold labels."""
    values = np.asarray(values)
    if values.dtype.kind in "iuf" or name in _TEXT:
        return values.astype(np.float64) if values.dtype.kind in "iu" and name != "id" else values
    out = np.empty(len(values))
    for i, v in enumerate(values):
        try:
            out[i] = float(v)
        except (TypeError, ValueError):
            raise ValueError(f"column {name} must hold numbers, got {check.show(v)} for "
                             f"individual {i}") from None
    return out


def _prepare(source, model, arguments):
    if model not in PREPARE:
        raise ValueError(f"model must be 'adult' or 'child', got {check.show(model)}")
    columns = read_table(source)
    ids = columns.pop("id", None)
    unknown = [c for c in columns if c not in COLUMNS[model]]
    if unknown:
        raise ValueError(f"unknown column {unknown[0]!r} for the {model} model; a population "
                         f"table may hold id, {', '.join(COLUMNS[model])}")
    both = [c for c in columns if c in arguments]
    if both:
        raise ValueError(f"{both[0]} is given both as a column and as an argument; give it once")
    for name in _OVER_TIME:
        if name in columns:
            columns[name] = columns[name].reshape(-1, 1)
    run = PREPARE[model](**columns, **arguments)
    if ids is not None and len(ids) != run.n:
        raise ValueError(f"column id has {len(ids)} values but there are {run.n} individuals")
    return run, ids


def _run_chunk(job):
    """Run one chunk; runs in a worker process."""
    part, drop_first, selection, start = job
    result = part.run(selection)
    if drop_first:
        result = result.take(slice(1, None))
    result.individuals = np.arange(start, start + result.n_individuals)
    return result


def _chunk_size(run, chunk_size, selection=None):
    if chunk_size is None:
        # By what a chunk keeps (everything unless told): the engine stores only that.
        kept = Selection(run.model) if selection is None else selection
        return max(1, min(10_000, _CHUNK_BYTES // run.bytes_per_individual(kept)))
    return int(check.scalar("chunk_size", chunk_size, "a whole number of at least 1",
                            lambda x: x >= 1 and x == int(x)))


def _jobs(run, selection, size):
    for start in range(0, max(run.n, 1), size):
        index = np.arange(start, min(start + size, run.n))
        part, drop = run.chunk(index) if len(index) else (run.take(index), False)
        yield part, drop, selection, start


def _in_order(submit, jobs, window):
    """Results of `jobs` in order, with at most `window` of them submitted at once."""
    pending = collections.deque()
    try:
        for job in jobs:
            pending.append(submit(job))
            if len(pending) >= window:
                yield pending.popleft().result()
        while pending:
            yield pending.popleft().result()
    finally:
        for future in pending:
            future.cancel()


def _results(run, selection, size, workers, client, scheduler):
    jobs = _jobs(run, selection, size)
    n_chunks = math.ceil(max(run.n, 1) / size)
    if client is not None or scheduler is not None:
        if client is None:
            from distributed import Client

            with Client(scheduler) as own:
                yield from _on_dask(own, jobs)
        else:
            yield from _on_dask(client, jobs)
        return
    if workers is None:
        workers = os.cpu_count() or 1
    else:
        workers = int(check.scalar("workers", workers, "a whole number of at least 1",
                                   lambda x: x >= 1 and x == int(x)))
    if workers == 1 or n_chunks == 1:
        yield from map(_run_chunk, jobs)
        return
    with ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("spawn")) as pool:
        yield from _in_order(lambda job: pool.submit(_run_chunk, job), jobs, 2 * workers)


def _on_dask(client, jobs):
    threads = sum(client.nthreads().values()) or 1
    yield from _in_order(lambda job: client.submit(_run_chunk, job, pure=False), jobs,
                         2 * threads)


class _FileSink:
    """Writes chunks as they come, to a temporary name that becomes `path` at the end."""

    def __init__(self, path):
        self.path = Path(path)
        self.format = self.path.suffix.lower().lstrip(".")
        if self.format == "pq":
            self.format = "parquet"
        if self.format not in ("csv", "parquet"):
            raise ValueError(f"output must end in .csv or .parquet, got {str(path)!r}")
        self.partial = self.path.with_name(self.path.name + ".partial")
        self.writer = None

    def add(self, result):
        frame = result.to_frame()
        if self.format == "csv":
            frame.to_csv(self.partial, mode="a" if self.writer else "w",
                         header=self.writer is None, index=False)
            self.writer = True
        else:
            import pyarrow as pa
            import pyarrow.parquet as pq

            t = pa.Table.from_pandas(frame, preserve_index=False)
            if self.writer is None:
                self.writer = pq.ParquetWriter(self.partial, t.schema)
            self.writer.write_table(t)

    def close(self, ok):
        if self.format == "parquet" and self.writer is not None:
            self.writer.close()
        if ok:
            self.partial.replace(self.path)
        else:
            self.partial.unlink(missing_ok=True)


class Summary:
    """Per time point statistics of a population run, gathered chunk by chunk.

    For each numeric series: count, mean, standard deviation, minimum and maximum over
    the individuals; for "BMI_Category" the count of each category.
    """

    def __init__(self, model):
        self.model = model
        self.time = None
        self.count = 0
        self.mean, self._m2, self.min, self.max, self.categories = {}, {}, {}, {}, {}
        self.path = None

    def add(self, result):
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

    def sd(self, name):
        return np.sqrt(self._m2[name] / max(self.count - 1, 1))

    def table(self, series=None, max_rows=13):
        names = [s for s in (series or ["Body_Weight"]) if s in self.mean] or list(self.mean)
        rows_at = np.unique(np.linspace(0, len(self.time) - 1, min(max_rows, len(self.time)))
                            .round().astype(int)) if self.time is not None else []
        headers = ["Day"]
        for name in names:
            text = label(name)
            headers += [f"Mean {text[0].lower()}{text[1:]}", "SD", "Min", "Max"]
        rows = [[f"{self.time[j]:g}"] + [x for name in names for x in (
            self.mean[name][j], self.sd(name)[j], self.min[name][j], self.max[name][j])]
            for j in rows_at]
        if self.categories and len(rows_at):
            headers += [f"% {c}" for c in CATEGORIES[:4]]
            for row, j in zip(rows, rows_at):
                row += [100 * self.categories[c][j] / max(self.count, 1) for c in CATEGORIES[:4]]
        return table(headers, rows)

    def __str__(self):
        where = f", written to {self.path}" if self.path else ""
        return (f"{self.model.capitalize()} model: {self.count} individuals{where}\n"
                + self.table())

    def plot(self, series="Body_Weight"):
        """Mean of each chosen series over time with a band of one standard deviation."""
        names = [series] if isinstance(series, str) else list(series)
        for name in names:
            if name not in self.mean:
                raise ValueError(f"series must be kept numeric series ({', '.join(self.mean)}), "
                                 f"got {name!r}")
        fig, axes, x = figure(names, self.time)
        for ax, name in zip(axes, names):
            mean, sd = self.mean[name], self.sd(name)
            ax.fill_between(x, mean - sd, mean + sd, alpha=0.25, label="mean ± 1 SD")
            ax.plot(x, mean, label="mean")
        axes[0].legend(fontsize="small")
        fig.suptitle(f"{self.model.capitalize()} model, {self.count} individuals")
        return fig


def _progress(show, n, n_chunks, model):
    from tqdm import tqdm

    return tqdm(total=n, unit=" people", desc=model, disable=not (
        n_chunks > 1 if show is None else show))


def run(source, model="adult", *, output=None, keep=True, series=None, keep_days="all",
        chunk_size=None, workers=None, client=None, scheduler=None, progress=None,
        **arguments):
    """Run a population and return (Result or None, Summary); see `population`."""
    prepared, ids = _prepare(source, model, arguments)
    selection = Selection(model, series, keep_days)
    # A day that the run does not reach is reported now, not by the first chunk.
    selection.columns(np.arange(prepared.steps + 1) * prepared.dt)
    size = _chunk_size(prepared, chunk_size, selection)
    sink = None if output is None else _FileSink(output)
    summary, kept = Summary(model), []
    ok = False
    try:
        with _progress(progress, prepared.n, math.ceil(prepared.n / size), model) as bar:
            for result in _results(prepared, selection, size, workers, client, scheduler):
                if ids is not None:
                    result.ids = ids[result.individuals]
                summary.add(result)
                if sink is not None:
                    sink.add(result)
                if keep:
                    kept.append(result)
                bar.update(result.n_individuals)
        ok = True
    finally:
        if sink is not None:
            sink.close(ok)
    if sink is not None:
        summary.path = sink.path
    return (Result.concat(kept) if keep else None), summary


def population(source, model="adult", *, output=None, series=None, keep_days="all",
               chunk_size=None, workers=None, client=None, scheduler=None, progress=None,
               **arguments):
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
        A .csv or .parquet file to write the results to, chunk by chunk, with one row per
        individual and kept time point. Without it the results are returned.
    series : sequence of str, optional
        Series to keep, for example ["Body_Weight"]; all by default.
    keep_days : "all", "last", number or sequence of days
        Time points to keep: all, the last, every N-th day from day 0, or the given days.
    chunk_size : int, optional
        Individuals per kernel call; by default sized so a chunk's kept values stay near 64 MB.
    workers : int, optional
        Local worker processes; the number of processors by default. They are started
        fresh (spawned), so a script that calls `population` at its top level needs the
        usual ``if __name__ == "__main__":`` guard.
    client : distributed.Client, optional
        Run the chunks on this Dask cluster instead.
    scheduler : str, optional
        Address of a Dask scheduler to connect to, for example "tcp://10.0.0.5:8786".
    progress : bool, optional
        Show a progress bar; by default when the run has more than one chunk.
    **arguments
        Arguments of `adult` or `child` shared by everybody, for example days=730 or
        intake_change={0: 0, 30: -250}.

    Returns
    -------
    Result or Summary
        Without `output`, the kept results of everybody; with it, per time point
        statistics of the population, with the file in `Summary.path`.
    """
    result, summary = run(source, model, output=output, keep=output is None, series=series,
                          keep_days=keep_days, chunk_size=chunk_size, workers=workers,
                          client=client, scheduler=scheduler, progress=progress, **arguments)
    return summary if output is not None else result
