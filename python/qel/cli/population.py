"""The `qel population` command: a population from a table, with scenarios."""

import argparse
import sys
from typing import Any, Callable

from .. import compare, population
from ..display import label, scale, table
from ..tables import reference_of
from .bands import parse_scenario
from .common import (add_adult_options, add_child_options, add_output_options,
                     add_run_options, check_outputs, model_arguments, output_units,
                     plot_series, report_rejected, selection)

POPULATION_EXAMPLE = """\
example: 100,000 adults from a table, 20 years, keeping body weight every 30th day
  qel population adults.csv --days 7300 --intake-change -100 \\
      --series Body_Weight --keep-days 30 --parquet weights.parquet

FILE has one individual per row; its columns are option names with underscores
(weight, height, age, sex, pal, intake_change, ... or age, sex, fat_free_mass,
fat_mass, intake, height for --model child) and optionally id. Options give values shared by
everybody. Without --csv/--parquet only the statistics table is kept in memory.
"""


SCENARIO_EXAMPLE = """\
Scenarios: the same people without and with an intake 40 kcal/day lower
  qel population adults.csv --days 3650 --scenario baseline: \\
      --scenario tax:intake_change=-40 --plot compare.png

A weighted survey, by sex and age group: means, shares and cases of people represented
  qel population survey.csv --days 3650 --weights survey_weight --by sex,age \\
      --bins age=18,40,65,120 --scenario baseline: --scenario tax:intake_change=-40
"""



def add_parsers(sub: Any, formatter: type[argparse.HelpFormatter]) -> None:
    """Add the `population` command to the subcommands `sub`."""
    p = sub.add_parser("population", help="simulate a population from a table file",
                       epilog=POPULATION_EXAMPLE + "\n" + SCENARIO_EXAMPLE,
                       formatter_class=formatter)
    p.add_argument("file", metavar="FILE", help="population table: .csv or .parquet, or "
                   ".xlsx, .xls, .dta, .xpt, .sas7bdat, .sav or .zsav with the extras that "
                   "read them")
    p.add_argument("--model", choices=("adult", "child"), default="adult")
    add_adult_options(p, required=False)
    add_child_options(p, required=False)
    add_run_options(p)
    add_output_options(p, population_run=True)
    p.add_argument_group("output").add_argument(
        "--percentiles", metavar="SERIES", help="comma-separated numeric series whose "
        "percentiles to count besides those the table shows (Body_Weight), or all")
    g = p.add_argument_group("survey")
    g.add_argument("--weights", metavar="COLUMN", help="column of survey weights: every "
                   "statistic is weighted, and counts are people represented")
    g.add_argument("--by", metavar="COLUMNS", help="comma-separated columns to give "
                   "statistics by group of, for example sex,age")
    g.add_argument("--bins", metavar="COLUMN=EDGES", action="append",
                   help="bins of a numeric column of --by by their edges, for example "
                        "age=18,40,65,120 (18 to under 40, ...; repeat for more columns)")
    g = p.add_argument_group("execution")
    g.add_argument("--chunk-size", type=int, help="individuals per kernel call "
                   "(default: sized to about 64 MB)")
    g.add_argument("--workers", type=int, help="chunks run at the same time, on threads of "
                   "this process (default: processors)")
    g.add_argument("--processes", type=int, metavar="N", help="run chunks in N worker "
                   "processes instead of threads, for isolation")
    g.add_argument("--scheduler", metavar="ADDRESS",
                   help="run on the Dask cluster of this scheduler, for example "
                        "tcp://10.0.0.5:8786")
    g.add_argument("--no-progress", action="store_true", help="hide the progress bar")
    g.add_argument("--zarr", metavar="DIR", help="write one array per series (individuals x "
                   "days) to this Zarr store")
    g.add_argument("--resume", action="store_true", help="continue an interrupted run into "
                   "the same output")
    g.add_argument("--skip-invalid", action="store_true", help="leave out rows that fail "
                   "their checks; they are listed in OUTPUT.rejected.csv")
    g.add_argument("--debug", action="store_true", help="show the traceback of a failure")
    add_scenario_options(p)


def add_scenario_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("scenarios")
    g.add_argument("--scenario", action="append", metavar="NAME:[ARG=VALUE,...]",
                   help="run everybody under this scenario too, for example "
                        "tax:intake_change=-40, tax:intake_change=0:0,90:-40,pal=1.6 or "
                        "walk:activity_change=20%% "
                        "(repeat; the first, or one named baseline, is the reference); "
                        "with --draws, a value may be drawn: levy:intake_change=normal(-40,10) "
                        "or uniform(-60,-20)")
    g.add_argument("--draws", type=int, help="run the whole study this many times more, "
                   "the normal(...) and uniform(...) values drawn once per draw for everybody "
                   "and alike in every scenario, and show 95 %% uncertainty intervals")
    g.add_argument("--seed", type=int, help="seed of the draws (default 0)")


def options(args: argparse.Namespace, series: list[str] | None, keep: Any) -> dict[str, Any]:
    """The keyword arguments of `qel.population` that the options give, but the model's."""
    if args.workers is not None and args.processes is not None:
        raise ValueError("give one of --workers and --processes")
    named = [] if not args.percentiles else ["all"] if args.percentiles == "all" else \
        args.percentiles.split(",")
    if args.plot and named != ["all"]:
        # The figure shows the spread of the series it plots.
        wanted = None if series is None else {s.lower() for s in series}
        plotted = plot_series(series, args.model)
        named += [n for n in ([plotted] if isinstance(plotted, str) else plotted)
                  if wanted is None or n.lower() in wanted]
    return {**survey_options(args), "series": series,
            "keep_days": "all" if keep is None else keep,
            "percentiles": "all" if named == ["all"] else named or None,
            "output": args.csv or args.parquet or args.zarr, "keep": False,
            "chunk_size": args.chunk_size,
            "workers": args.workers if args.processes is None else args.processes,
            "executor": "threads" if args.processes is None else "processes",
            "scheduler": args.scheduler, "progress": False if args.no_progress else None,
            "resume": args.resume, "skip_invalid": args.skip_invalid}


def survey_options(args: argparse.Namespace) -> dict[str, Any]:
    """The weights, groups and bins of `qel.population` that --weights, --by and --bins
    give."""
    bins: dict[str, list[float]] = {}
    for text in args.bins or []:
        name, eq, edges = text.partition("=")
        try:
            if not eq or not name.strip():
                raise ValueError
            bins[name.strip()] = [float(e) for e in edges.split(",")]
        except ValueError:
            raise ValueError(f"--bins must be COLUMN=EDGE,EDGE,... for example "
                             f"age=18,40,65,120, got {text!r}") from None
    by = [c.strip() for c in args.by.split(",")] if args.by else None
    if bins and by is None:
        raise ValueError("--bins bins columns of --by; give --by too, for example --by "
                         f"{next(iter(bins))}")
    given = {"weights": args.weights, "by": by, "bins": bins or None}
    return {k: v for k, v in given.items() if v is not None}


def run_population(args: argparse.Namespace) -> None:
    if sum(map(bool, (args.csv, args.parquet, args.zarr))) > 1:
        raise ValueError("give one of --csv, --parquet and --zarr for a population run")
    series, keep = selection(args)
    check_outputs(args, "plot")
    if args.scenario:
        run_with_scenarios(args, model_arguments(args, args.model), series, keep)
        return
    if args.draws is not None or args.seed is not None:
        raise ValueError("--draws and --seed run a study of scenarios: give --scenario too, "
                         "for example --scenario baseline: --scenario "
                         "levy:intake_change=normal(-40,10)")
    summary = population(args.file, args.model, **options(args, series, keep),
                         **model_arguments(args, args.model))
    report_rejected(summary)
    units = output_units(args)
    print(summary.summary(units=units))
    if args.plot:
        summary.plot(plot_series(series, args.model), units=units).savefig(args.plot, dpi=120)
        print(f"saved {args.plot}", file=sys.stderr)


def run_with_scenarios(args: argparse.Namespace, arguments: dict[str, Any],
                  series: list[str] | None, keep: Any) -> None:
    plan = dict(parse_scenario(text) for text in args.scenario)
    study = {} if args.draws is None else {
        "draws": args.draws, "seed": 0 if args.seed is None else args.seed}
    summaries = population(args.file, args.model, scenarios=plan,
                           **options(args, series, keep), **study, **arguments)
    first = next(iter(summaries.values()))
    report_rejected(first)
    name = "Body_Weight" if "Body_Weight" in first.mean else next(iter(first.mean))
    assert first.time is not None
    units = output_units(args)
    f = scale(name, units)
    drawn = bool(first.draws)
    headers = ["Scenario", f"Mean {label(name, units)}", *(["95 % UI"] if drawn else []),
               "Median", "5 %", "95 %"]
    child = args.model == "child"
    reference = reference_of(plan, None)

    weighted = args.weights is not None

    def share(s: Any) -> float:
        # Children's severe obesity is a part of their obesity: Summary.with_obesity.
        total = (s.represented or 1.0) if weighted else max(s.count, 1)
        return float(100 * s.with_obesity[-1] / total)

    if first.categories:
        headers += ["% with obesity" if child else "% Obese"]
        # Children's effects are read against the baseline, and who has no status is said.
        headers += [f"Δ from {reference} (pp)",
                    "Unknown (people)" if weighted else "Unknown (n)"] if child else []
    rows = []
    for scenario, s in summaries.items():
        p = [s.percentile(name, q)[-1] for q in (50, 5, 95)]
        ui = [f"{a:.2f} to {b:.2f}" for a, b in [s.mean_ui(name)[:, -1] * f]] if drawn else []
        row = [scenario, s.mean[name][-1] * f, *ui, *(x * f for x in p)]
        if first.categories:
            row.append(share(s))
            if child:
                row += [share(s) - share(summaries[reference]),
                        f"{s.categories['Unknown'][-1]:.0f}"]
        rows.append(row)
    where = f", written to {first.path}" if first.path else ""
    whom = f"{first.represented:,.0f} people represented" if weighted else str(first.count)
    print(f"{args.model.capitalize()} model: {first.count} individuals per scenario"
          + (f" representing {first.represented:,.0f} people (weighted statistics)"
             if weighted else "")
          + f"{where}, day {first.time[-1]:g}"
          + (f"; shares are % of all {whom}, weight status by {first.cutoffs}"
             if child else ""))
    print(table(headers, rows))
    print()
    comparison = compare(summaries, reference)
    print(comparison.table([name], units=units))
    if comparison.cases:
        print()
        print(comparison.cases_table())
    if first.groups:
        for scenario, s in summaries.items():
            print()
            print(f"{scenario}: " + s.group_table([name], units=units))
    if args.plot:
        comparison.plot(name, units=units).savefig(args.plot, dpi=120)
        print(f"saved {args.plot}", file=sys.stderr)


COMMANDS: dict[str, Callable[[argparse.Namespace], None]] = {"population": run_population}
