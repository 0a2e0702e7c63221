"""Population runs: one individual per row of a table, run in chunks of individuals.

`run` drives the other modules: it prepares the run (`table`: the rows checked, the
scenarios; the chunks, the statistics wanted), opens the output (`sinks`), then takes
the chunks in table order as they come (`chunks`), merging their statistics into each
`Summary` and appending their parts to the output.

Chunks run on threads of this process by default (or in local worker processes, or on
a Dask distributed cluster). Every chunk is exactly one kernel call on its individuals;
results equal one call on everybody (the child model's intake matrix included, see
`ChildRun.chunk`). Scenarios run the same chunk of people under each set of arguments
in one job. A local worker process that dies is replaced and its chunk run again; on
Dask the scheduler does the same. Outputs are written so that an interrupted run can
resume (see `sinks`).
"""

import contextlib
import dataclasses
import inspect
import logging
import os
import warnings
from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import Any, TypeVar

import numpy as np

from .. import checks as check
from .. import growth
from .._draws import Draws, check_vary
from .._models import ChildRun, age_twenty_warning, age_warnings
from .._progress import Progress
from .._result import Result, Selection
from .._scenarios import centred, check_draws, drawn, uncertain
from .._stack import Stack
from ..series import LABELS, category_labels, series_of
from .._summary import EXACT_BYTES, Accumulator, Summary, shown
from .settings import record
from .chunks import ChunkFailed, Chunks, Execution, Work, in_order
from .sinks import Layout, RunError, Sink, sink
from .survey import SurveyColumns, read_survey, survey_record
from .table import (COLUMNS, PREPARE, Population, prepare_population, prepare_scenarios,
                    read_once)

# Notes on the run (resuming, starting over) go here; without a handler of its own they
# reach standard error through logging's last resort.
log = logging.getLogger("qel.population")

Reduced = TypeVar("Reduced")


@dataclasses.dataclass
class Setup:
    """A run prepared: its people (one population per scenario), chunks and statistics."""

    model: str
    names: tuple[str, ...]           # scenarios; ("",) without
    people: list[Population]
    run: Any                         # the prepared run, or a Stack of one per scenario
    selection: Selection
    layout: Layout
    arguments: dict[str, Any]        # what decides the output, for resuming
    percentiles: tuple[str, ...] | None
    exact: bool
    weights: Any = None              # survey weights of the individuals run, or None
    unit: float | None = None        # the unit their sums are counted in
    groups: Any = None               # the group number of each individual run, or None
    keys: Sequence[tuple[str, ...]] = ()  # each group number's key
    by: tuple[str, ...] = ()


@dataclasses.dataclass(frozen=True)
class Options:
    """What a population run keeps and reads, as `population` takes it: everything but
    its source, model, arguments, output and where its chunks run."""

    series: str | Sequence[str] | None = None
    keep_days: Any = "all"
    percentiles: Any = None
    skip_invalid: bool = False
    scenarios: Mapping[str, Mapping[str, Any]] | None = None
    surveyed: SurveyColumns = SurveyColumns()
    draws: int | None = None         # a study's draws, its seed, and the inputs
    seed: int | None = None          # varied per individual in each draw
    vary: Mapping[str, float] | None = None


def run(source: Any, model: str = "adult", *, options: Options = Options(),
        execution: Execution = Execution(), output: str | os.PathLike[str] | None = None,
        keep: bool = True, resume: bool = False, **arguments: Any) -> tuple[Any, Any]:
    """Run a population and return (the results or None, the Summary); see `population`.
    With `scenarios`, both are dicts by scenario name."""
    out = None if output is None else sink(output)
    if out is not None:
        out.check()
    scenarios = options.scenarios
    given = [*uncertain(arguments), *(name for over in (scenarios or {}).values()
                                      if isinstance(over, Mapping) for name in uncertain(over))]
    study = None
    if options.draws is not None or options.seed is not None:
        study = check_draws(options.draws, options.seed)
        spreads = _spreads(model, options.vary)
        source = read_once(source)  # read once for the point estimate and every draw
    elif options.vary is not None:
        raise ValueError("vary draws each individual's inputs once per draw of a study: "
                         "give draws= and seed= too (qel.uncertainty draws them for bands)")
    elif given:
        raise ValueError(f"{given[0]} is given as a distribution, which needs draws= and "
                         "seed= to be drawn; give a number to run it once")
    point = dataclasses.replace(options, scenarios=_centred(scenarios))
    setup = prepare_run(source, model, execution, point, centred(arguments))
    if out is not None:
        open_output(out, setup, resume)
    kept, summaries = collect(setup, out, execution, keep)
    if study is not None:
        _study(setup, summaries, study, source, execution, options, arguments, spreads)
    if scenarios is None:
        return (None if kept is None else kept[""]), summaries[""]
    return kept, summaries


def _centred(scenarios: Any) -> Any:
    if not isinstance(scenarios, Mapping):
        return scenarios
    return {name: centred(over) if isinstance(over, Mapping) else over
            for name, over in scenarios.items()}


def _spreads(model: str, vary: Mapping[str, float] | None) -> dict[str, float]:
    """The inputs varied per individual in each draw of a study, checked as bands check
    them."""
    if vary is None:
        return {}
    if model not in PREPARE:
        raise ValueError(f"model must be 'adult' or 'child', got {check.show(model)}")
    return check_vary(model, vary)


def _varied(run: Any, spreads: Mapping[str, float], seed: int, draw: int) -> Any:
    """`run` (or each run of a Stack) with the inputs in `spreads` drawn per individual
    for draw `draw`: from (seed, draw) and each individual's position alone, so every
    scenario of the draw draws alike."""
    if not spreads:
        return run
    key = int(np.random.SeedSequence([seed, draw]).generate_state(1, np.uint64)[0])
    if isinstance(run, Stack):
        return Stack(tuple(Draws(r, 1, spreads, key) for r in run.runs))
    return Draws(run, 1, spreads, key)


def _study(point: Setup, summaries: dict[str, Summary], study: tuple[int, int], table: Any,
           execution: Execution, options: Options, arguments: Mapping[str, Any],
           spreads: Mapping[str, float]) -> None:
    """Run the study's draws after its point estimate, one whole run per draw, and keep
    each draw's statistics (no percentiles, no individuals) in `Summary.draws`.

    Draw k takes its arguments from (seed, k) alone, so every scenario of it shares
    them, and each draw's statistics are merged in table order as any run's are: the
    same to the bit however the chunks of every draw ran.
    """
    draws, seed = study
    scenarios = options.scenarios
    quiet = dataclasses.replace(execution, progress=False)
    per_draw: list[dict[str, Summary]] = []
    n = int(point.run.n)
    with Progress(execution.progress, n * draws, draws, point.model) as bar:
        for k in range(draws):
            over = None if scenarios is None else {
                name: drawn(o, seed, k) for name, o in scenarios.items()}
            shared = drawn(arguments, seed, k)
            what = f"draw {k} of the study ({_drawn_values(shared, over)})"
            with warnings.catch_warnings():
                # The point estimate gave the warnings of these people already.
                warnings.simplefilter("ignore")
                try:
                    setup = prepare_run(table, point.model, quiet, dataclasses.replace(
                        options, percentiles=None, scenarios=over), shared)
                except ValueError as e:
                    raise ValueError(f"{what}: {e}") from None
            if not np.array_equal(setup.people[0].index, point.people[0].index):
                raise ValueError(f"{what} leaves out other rows than the point estimate; "
                                 "every draw must run the same people: narrow the "
                                 "distributions")
            setup.percentiles, setup.exact = (), False
            setup.run = _varied(setup.run, spreads, seed, k)
            _, got = collect(setup, None, quiet, False)
            per_draw.append(got)
            bar.update(n)
    for name, summary in summaries.items():
        summaries[name] = summary.with_draws([d[name] for d in per_draw])


def _drawn_values(shared: Mapping[str, Any], scenarios: Mapping[str, Any] | None) -> str:
    """A draw's values of the arguments that were drawn, for messages."""
    parts = [f"{k}={v:.6g}" for k, v in shared.items() if isinstance(v, float)]
    return ", ".join(parts + [f"{name}: {k}={v:.6g}" for name, o in (scenarios or {}).items()
                              for k, v in o.items() if isinstance(v, float)]) or "no values"


def prepare_run(source: Any, model: str, execution: Execution, options: Options,
                arguments: dict[str, Any]) -> Setup:
    """Read and check the table and the arguments, and lay the run out, before any work."""
    series, keep_days, skip_invalid = options.series, options.keep_days, options.skip_invalid
    scenarios = options.scenarios
    weights, by, bins = options.surveyed
    survey = None
    exclude: dict[int, str] = {}
    if weights is not None or by is not None or bins is not None:
        if model not in PREPARE:
            raise ValueError(f"model must be 'adult' or 'child', got {check.show(model)}")
        table = read_once(source)
        source, survey = read_survey(table, COLUMNS[model], weights, by, bins)
        exclude = survey.reasons
        if exclude and not skip_invalid:
            i = min(exclude)
            origin = dataclasses.replace(table.origin, ids=table.columns.get("id"))
            where = origin.at(i)
            raise ValueError(f"{origin.name} {where}: {exclude[i]}" if origin.name
                             else f"{where}: {exclude[i]}")
    if scenarios is None:
        overrides: dict[str, dict[str, Any]] = {"": {}}
        people = [prepare_population(source, model, arguments, skip_invalid, exclude or None)]
    else:
        overrides, people = prepare_scenarios(source, model, arguments, scenarios,
                                              skip_invalid, exclude or None)
    first = people[0]
    if model == "child":
        assert isinstance(first.run, ChildRun)
        age_warnings(first.run.age)
        age_twenty_warning(first.run)
    prepared: Any = first.run if scenarios is None else Stack(tuple(p.run for p in people))
    selection = Selection(model, series, keep_days)
    # A day that the run does not reach is reported now, not by the first chunk.
    kept = selection.columns(np.arange(prepared.steps + 1, dtype=np.float64) * prepared.dt)
    size = execution.rows(prepared, selection)
    names = tuple(overrides)
    kept_series = selection.series or series_of(model)
    n_times = prepared.steps + 1 if kept is None else len(kept)
    counted = _percentiles(options.percentiles, [s for s in kept_series if s not in LABELS])
    given = {"model": model, "series": list(kept_series),
             "keep_days": selection.keep_days, "chunk_size": size,
             "skip_invalid": skip_invalid, **arguments}
    if scenarios is not None:
        given["scenarios"] = overrides
    if survey is not None:
        # They decide which rows are left out, so a resumed run must name the same.
        given.update(survey_record(weights, survey.by, bins))
    made = record(model, {**given, **_defaults(model, arguments, first.columns)},
                  first.source.name, first.fingerprint, len(first.index) + len(first.reasons))
    layout = Layout(n=prepared.n, size=size, n_times=n_times, series=tuple(kept_series),
                    individuals=first.index, ids=first.ids,
                    scenarios=None if scenarios is None else names, record=made)
    setup = Setup(model, names, people, prepared, selection, layout, made["settings"], counted,
                  layout.n_chunks == 1 or prepared.n * n_times * 8 <= EXACT_BYTES)
    if survey is not None:
        setup.weights, setup.unit, setup.groups, setup.keys = survey.of(first.index)
        setup.by = survey.by
    return setup


def _percentiles(named: Any, numeric: Sequence[str]) -> tuple[str, ...] | None:
    """The series whose percentiles a run counts: those its summary shows and those
    `named` ("all": every numeric series kept, as None)."""
    if isinstance(named, str) and named == "all":
        return None
    wanted = [] if named is None else [named] if isinstance(named, str) else list(named)
    for name in wanted:
        if name not in numeric:
            raise ValueError(f"percentiles must name kept numeric series "
                             f"({', '.join(numeric)}) or be 'all', got {check.show(name)}")
    return tuple(dict.fromkeys([*shown(numeric), *wanted]))


def _defaults(model: str, arguments: dict[str, Any], columns: Sequence[str]) -> dict[str, Any]:
    """The defaults of the model's arguments given neither as arguments nor as columns."""
    return {name: p.default for name, p in inspect.signature(PREPARE[model]).parameters.items()
            if p.default is not p.empty and p.default is not None
            and name not in arguments and name not in columns}


def open_output(out: Sink, setup: Setup, resume: bool) -> None:
    """Start the output, or continue an interrupted run's, and list the rows left out."""
    first = setup.people[0]
    note = out.open(first.fingerprint, setup.arguments, setup.layout, resume)
    if note:
        log.warning(note)
    if first.rejected:
        out.write_rejected(first.source.row_header, first.rejected)


def collect(setup: Setup, out: Sink | None, execution: Execution,
            keep: bool) -> tuple[dict[str, Result] | None, dict[str, Summary]]:
    """Run every chunk not written yet and take all of them in table order: merge their
    statistics, append their parts to the output, keep their results if asked."""
    first = setup.people[0]
    summaries = {name: Accumulator(setup.model, setup.percentiles, setup.exact, setup.unit,
                                   setup.keys, setup.by)
                 for name in setup.names}
    cutoffs: list[str | None] = [None] * len(setup.names)
    if setup.model == "child":
        for k, people in enumerate(setup.people):
            run = people.run
            assert isinstance(run, ChildRun)
            cutoffs[k] = (f"{growth.REFERENCE_NAMES[run.reference]}, "
                          f"{growth.CUTOFF_LABELS[run.reference, run.cutoffs]}")
    work = Work(setup.selection, None if out is None else out.writer(), keep, True,
                setup.percentiles, setup.exact, codes=True, unit=setup.unit)
    chunks = Chunks(setup.run, setup.layout.size, work, (first.index, first.ids),
                    (setup.weights, setup.groups))
    before = set() if out is None else out.done
    todo = [i for i in range(chunks.n_chunks) if i not in before]
    kept: dict[str, list[Result]] = {name: [] for name in setup.names}

    def gather(job: Any, done: Any) -> None:
        for summary, d in zip(summaries.values(), done.digests):
            summary.gather(d)

    with _failures(setup, out), Progress(execution.progress, setup.run.n, chunks.n_chunks,
                                        setup.model) as bar:
        if before:
            bar.update(sum(_count(chunks.rows(i)) for i in before))
        for index, done in in_order(chunks, todo, execution, gather):
            if done is None:  # written by an interrupted run: read back for the statistics
                assert out is not None
                rows = chunks.rows(index)
                pieces = _label(out.read(index), first, rows)
                weights = None if setup.weights is None else setup.weights[rows]
                groups = None if setup.groups is None else setup.groups[rows]
                digests = [s.digest(p, weights, groups) for s, p in zip(summaries.values(),
                                                                        pieces)]
                for summary, d in zip(summaries.values(), digests):
                    summary.gather(d)
            else:
                if out is not None:
                    out.accept(index, done.part, done.digests[0].time, done.pieces)
                pieces, digests = done.pieces or [], done.digests
                bar.update(_count(chunks.rows(index)))
            for summary, d in zip(summaries.values(), digests):
                summary.merge(d)
            if keep:
                for name, piece in zip(setup.names, pieces):
                    kept[name].append(piece)
        if out is not None:
            out.finish()
    rejected_path = out.rejected if out is not None and first.rejected else None
    done_summaries = {name: a.summary(None if out is None else out.path, len(first.rejected),
                                      rejected_path, c)
                      for (name, a), c in zip(summaries.items(), cutoffs)}
    return ({name: _labelled(Result.concat(k)) for name, k in kept.items()} if keep
            else None), done_summaries



def reduced(run: Any, selection: Selection, size: int, execution: Execution,
            reduce: Callable[[Result], Reduced]) -> Iterator[Reduced]:
    """Every chunk of `run` (`size` individuals each) reduced by `reduce`, in table order,
    for callers that keep what a chunk reduces to rather than its results (bands keep
    quantiles over draws). `reduce` runs where a population's statistics are gathered: on
    the thread that ran the chunk, or here as results come from processes or Dask. Lost
    chunks are run again as in a population run; a chunk that fails raises `RunError`."""
    chunks = Chunks(run, size, Work(selection))
    made: dict[int, Reduced] = {}

    def gather(job: Any, done: Any) -> None:
        made[job.number] = reduce(done.pieces[0])
        done.pieces.clear()  # the reduction is all that is kept

    try:
        for index, done in in_order(chunks, range(chunks.n_chunks), execution, gather):
            assert done is not None
            yield made.pop(index)
    except ChunkFailed as e:
        last = min(e.job.start + size, run.n) - 1
        raise RunError(f"the run stopped: the chunk of individuals {e.job.start} to {last} "
                       f"failed: {e.why}", e.details) from None

def _count(rows: slice) -> int:
    return int(rows.stop - rows.start)


def _label(pieces: list[Result], people: Population, rows: slice) -> list[Result]:
    for piece in pieces:
        piece.individuals = people.index[rows]
        piece.ids = None if people.ids is None else people.ids[rows]
    return pieces


@contextlib.contextmanager
def _failures(setup: Setup, out: Sink | None) -> Iterator[None]:
    """Failures after the run started, as messages that say what is kept and what next."""
    try:
        yield
    except ChunkFailed as e:
        first = setup.people[0]
        rows = first.index[setup.layout.rows(e.job.number)]
        message = f"the run stopped: the chunk of {first.source.span(rows)} failed: {e.why}"
        if out is not None and out.stop():
            message += (f"; the {len(out.done)} chunks written are kept in {out.partial}: "
                        "run again with resume=True to continue")
        raise RunError(message, e.details) from None
    except KeyboardInterrupt:
        if out is None:
            raise
        written = len(out.done)
        if out.stop():
            raise KeyboardInterrupt(
                f"stopped after {written} of {setup.layout.n_chunks} chunks; the partial "
                f"output is kept in {out.partial}: run again with resume=True to "
                "continue") from None
        raise
    except BaseException:
        if out is not None:
            out.stop()
        raise


def _labelled(result: Result) -> Result:
    """A result for people: category codes, kept small while the run went, as labels."""
    for name, names in LABELS.items():
        if name in result.series:
            result.series[name] = category_labels(result.series[name], names)
    return result


def population(source: Any, model: str = "adult", *,
               output: str | os.PathLike[str] | None = None,
               series: str | Sequence[str] | None = None, keep_days: Any = "all",
               percentiles: Any = None, keep: bool | None = None,
               chunk_size: int | None = None, workers: int | None = None,
               executor: str = "threads", client: Any = None, scheduler: str | None = None,
               progress: Any = None, resume: bool = False, skip_invalid: bool = False,
               scenarios: Any = None, weights: str | None = None,
               by: str | Sequence[str] | None = None,
               bins: Mapping[str, Sequence[float]] | None = None, draws: int | None = None,
               seed: int | None = None, vary: Mapping[str, float] | None = None,
               **arguments: Any) -> Any:
    """Simulate a population given as one individual per row of a table.

    Parameters
    ----------
    source : str, path, DataFrame or dict
        A table file (.csv or .parquet; .xlsx or .xls, .dta, .xpt or .sas7bdat, .sav or
        .zsav with the extras that read them), a pandas DataFrame or a dict of columns.
        Columns are the per-individual arguments of `adult` or `child` (for example
        weight, height, age, sex, pal, intake_change) and optionally id; a column of an
        argument that may change over time (such as intake_change or intake) holds one
        constant per individual.
    model : str
        "adult" or "child".
    output : str or path, optional
        A .csv, .parquet or .zarr file to write the results to, chunk by chunk: one row
        per individual and kept time point (CSV, Parquet), or one array per series of
        individuals by time points (Zarr). Without it the results are returned. The
        output gets its name when the run is complete; until then it is kept in
        ``<output>.partial``, from which `resume` continues. Every output records the
        run that made it (see `read_run`).
    series : sequence of str, optional
        Series to keep, for example ["Body_Weight"]; all by default.
    keep_days : "all", "last", number or sequence of days
        Time points to keep: all, the last, every N-th day from day 0 and the last, or the
        given days.
    percentiles : str, sequence of str or "all", optional
        Numeric series whose percentiles the statistics count, besides those its table
        shows (Body_Weight, or every numeric series kept if Body_Weight is not);
        "all" for every numeric series kept. Counting costs time and memory per series.
    keep : bool, optional
        Return the results of everybody (True) or only their statistics (False); by
        default the results without an `output`, the statistics with one, and the
        statistics with `weights` or `by`, which shape only them.
    chunk_size : int, optional
        Individuals per kernel call; by default sized so a chunk's kept values stay near 64 MB.
    workers : int, optional
        Chunks run at the same time: threads of this process (or worker processes, see
        `executor`); the number of processors this process may use by default. With one,
        or a single chunk, a chunk runs in this thread on every processor. Chunks in
        flight (running, or done and waiting for those before them) hold at most about
        256 MB, so more workers than that allows wait.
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
    weights : str, optional
        A column of survey weights: how many people each row stands for. Every statistic
        of the returned `Summary` is then weighted (means, SD, percentiles, the counts of
        each BMI category or weight status, which become people represented; see
        `Summary`). A weight that is missing, negative or not a finite number fails its
        row's checks. The output file holds the same rows with or without weights.
    by : str or sequence of str, optional
        Columns to group by, for example ["sex", "age"]: the model's own columns or any
        other of the table. `Summary.groups` then holds each group's statistics, keyed by
        a tuple of its values as text. A row with no value in one of them fails its checks.
    bins : dict of str to sequence of float, optional
        Bins of numeric columns grouped by, by their edges: {"age": [18, 40, 65, 120]}
        makes the groups "18-40", "40-65" and "65-120" (18 to under 40, ...). A row
        outside the bins fails its checks. A numeric column without bins groups by value.
    draws : int, optional
        Run the whole study this many times more, for 95 % uncertainty intervals. An
        argument or scenario argument given as a distribution (`qel.Normal`,
        `qel.Uniform`, for example ``{"intake_change": qel.Normal(-40, 10)}``) takes one
        value per draw, the same for everybody and, in draw k, for every scenario
        (common random numbers); a number stays fixed. The returned statistics are the
        point estimate, from each distribution's centre; each draw's statistics (no
        percentiles, no individuals) are kept in `Summary.draws`, and `qel.compare`
        gives intervals from them. Each draw costs one run of the study, its chunks run
        as the point estimate's, and its statistics are the same to the bit whatever the
        workers, executor or cluster.
    seed : int
        Seed of the draws, from 0 to 2**64 - 1; needed with `draws`. Draw k's values
        come from (seed, k) alone.
    vary : dict of str to float, optional
        With `draws`, inputs also drawn per individual in each draw, with their spreads,
        as `qel.uncertainty` draws them (for example ``{"pal": 0.1}``): individual
        variation beside the study's shared uncertainty. Each individual's draw k is
        the same in every scenario. The point estimate keeps the given values.

    Returns
    -------
    Result or Summary, or a dict of them by scenario
        Without `output` (or with `keep`), the kept results of everybody; with it (or
        without `keep`), per time point statistics of the population, with the file in
        `Summary.path`.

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
    execution = Execution(workers, executor, client, scheduler, chunk_size, progress)
    surveyed = weights is not None or by is not None or bins is not None
    if keep is None:
        keep = output is None and not surveyed and draws is None
    elif keep and draws is not None:
        raise ValueError("keep must be False with draws: a study keeps the statistics of "
                         "each draw, not its individuals; write the point estimate's with "
                         "output= to have both")
    elif keep and surveyed:
        raise ValueError("keep must be False with weights, by or bins: they shape the "
                         "statistics that are returned, not the results of each individual; "
                         "write those with output= to have both")
    options = Options(series, keep_days, percentiles, skip_invalid, scenarios,
                      SurveyColumns(weights, by, bins), draws, seed, vary)
    result, summary = run(source, model, options=options, execution=execution, output=output,
                          keep=keep, resume=resume, **arguments)
    return result if keep else summary
