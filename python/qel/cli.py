"""The `qel` command line: `qel adult`, `qel child` and `qel population`."""

import argparse
import sys
from collections.abc import Callable, Sequence
from importlib.metadata import PackageNotFoundError, version
from typing import Any

import numpy as np

from . import _cli_plan, _cli_uncertainty, growth, models, units
from .population import runner
from ._cli_common import (check_outputs, execution, number_list, report_rejected, sex,
                          write_frames)
from .population.sinks import RunError
from .display import label, table
from .typing import FloatArray
from .result import Result
from .series import LABELS, series_of
from .web import _serve

ADULT_EXAMPLE = """\
example: a man of 80 kg who eats 250 kcal/day less for two years
  qel adult --weight 80 --height 1.8 --age 40 --sex male --days 730 \\
      --intake-change -250 --plot weight.png

Per-individual options take one value for everybody or one per individual:
  qel adult --weight 80 95 --height 1.8 1.7 --age 40 55 --sex male female \\
      --intake-change -250 -400 --csv out.csv
A change can also be {day}:{value} points, joined by --interpolation:
  --intake-change 0:0,90:-250,730:-500
Walking more: --activity-change 20% (or 0.2) spends a fifth more on activity, also as
points: --activity-change 0:0,30:20%
"""

CHILD_EXAMPLE = """\
example: a girl of 10 eating the reference intake for her age for a year
  qel child --age 10 --sex female --fat-free-mass 27 --fat-mass 7 --days 365

Intake is "reference" (the default), kcal/day per individual, {day}:{value} points,
or a logistic curve of age with --logistic K Q A B NU C. With --height (default: the
median for age and sex) the child keeps their height centile; BMI, its centile and the
weight status are against --reference cdc (default) or uk-who:
  qel child --age 10 --sex female --fat-free-mass 27 --fat-mass 9 --height 140cm \
      --reference uk-who --days 730
"""

POPULATION_EXAMPLE = """\
example: 100,000 adults from a table, 20 years, keeping body weight every 30th day
  qel population adults.csv --days 7300 --intake-change -100 \\
      --series Body_Weight --keep-days 30 --parquet weights.parquet

FILE has one individual per row; its columns are option names with underscores
(weight, height, age, sex, pal, intake_change, ... or age, sex, fat_free_mass,
fat_mass, intake, height for --model child) and optionally id. Options give values shared by
everybody. Without --csv/--parquet only the statistics table is kept in memory.
"""


def _over_time(tokens: Sequence[str] | None) -> Any:
    """A change or intake from the command line: numbers, one per individual, or points."""
    if tokens is None:
        return None
    if len(tokens) == 1 and tokens[0].lower() == "reference":
        return "reference"
    joined = ",".join(tokens)
    if ":" in joined:
        points: dict[float, float] = {}
        for item in filter(None, joined.split(",")):
            day, _, value = item.partition(":")
            points[float(day)] = float(value)
        return points
    values = [float(x) for x in tokens]
    return values[0] if len(values) == 1 else np.reshape(values, (-1, 1))


def _add_run_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("run")
    g.add_argument("--days", type=float, default=365, help="length of the run (default 365)")
    g.add_argument("--dt", type=float, default=1.0, help="integration step in days (default 1)")
    g.add_argument("--interpolation", default="Linear",
                   help="how {day}:{value} points are joined: Linear (default), Exponential, "
                        "Logarithmic, Stepwise_L, Stepwise_R")


def _add_adult_options(p: argparse.ArgumentParser, required: bool) -> None:
    g = p.add_argument_group("adult")
    measures: list[tuple[str, str, Callable[[str], str | float]]] = [
        ("weight", "body weight at the start, kg (or 210lb)", units.mass),
        ("height", "height, m (or 180cm, 5ft9in, 69in)", units.length),
        ("age", "age at the start, years", str)]
    for name, text, kind in measures:
        g.add_argument(f"--{name}", nargs="+", required=required, type=kind, help=text)
    g.add_argument("--sex", nargs="+", required=required, help="male, female, or 0 or 1")
    g.add_argument("--intake-change", nargs="+", metavar="CHANGE",
                   help="change of energy intake, kcal/day: numbers or day:value points")
    g.add_argument("--sodium-change", nargs="+", metavar="CHANGE",
                   help="change of sodium intake, mg/day: numbers or day:value points")
    g.add_argument("--activity-change", nargs="+", metavar="CHANGE", type=units.fractions,
                   help="relative change of the energy spent on physical activity: 0.2 or "
                        "20%% for 20 %% more, -0.1 (or --activity-change=-10%%) for 10 %% "
                        "less; numbers or day:value points")
    g.add_argument("--pal", nargs="+", help="physical activity level (default 1.5)")
    g.add_argument("--carb-fraction", nargs="+", help="carbohydrate share of the diet "
                   "during the run (default 0.5)")
    g.add_argument("--baseline-carb-fraction", nargs="+",
                   help="carbohydrate share before the run (default: --carb-fraction)")
    g.add_argument("--baseline-intake", nargs="+", help="energy intake before the run, "
                   "kcal/day (default: from resting expenditure and activity)")
    g.add_argument("--baseline-fat", nargs="+", type=units.mass, help="fat mass at the "
                   "start, kg or lb (default: estimated)")


def _add_child_options(p: argparse.ArgumentParser, required: bool) -> None:
    g = p.add_argument_group("child")
    if required:
        g.add_argument("--age", nargs="+", required=True, help="age at the start, years")
        g.add_argument("--sex", nargs="+", required=True, help="male, female, or 0 or 1")
    g.add_argument("--fat-free-mass", nargs="+", required=required, type=units.mass,
                   help="fat-free mass at the start, kg (or 60lb)")
    g.add_argument("--fat-mass", nargs="+", required=required, type=units.mass,
                   help="fat mass at the start, kg (or 15lb)")
    if required:  # a population run shares the adult option
        g.add_argument("--height", nargs="+", type=units.length,
                       help="height at the start, m (or 140cm, 4ft7in; default: the "
                            "reference median for age and sex)")
    g.add_argument("--reference", choices=growth.REFERENCES,
                   help="growth reference for height and BMI centiles (default cdc)")
    intake = g.add_mutually_exclusive_group()
    intake.add_argument("--intake", nargs="+", help="energy intake, kcal/day: reference "
                        "(default), numbers or day:value points")
    intake.add_argument("--logistic", nargs=6, type=float, metavar=("K", "Q", "A", "B", "NU", "C"),
                        help="intake as A + (K - A) / (C + Q exp(-B age))^(1/NU)")


def _add_output_options(p: argparse.ArgumentParser, population_run: bool = False) -> None:
    g = p.add_argument_group("output")
    g.add_argument("--series", help="comma-separated series to keep, for example "
                   "Body_Weight,Fat_Mass (default: all in files, a few on the terminal)")
    g.add_argument("--keep-days", help="time points to keep: all, last, every N days and the "
                   "last day (a number) or a comma-separated list of days")
    g.add_argument("--csv", metavar="FILE", help="write one row per individual and day")
    g.add_argument("--parquet", metavar="FILE", help="write one row per individual and day")
    g.add_argument("--plot", metavar="FILE.png", help="save a figure of the series over time"
                   + (" (mean and spread)" if population_run else
                      "; for children with --series Body_Mass_Index, over the 5th, 85th and "
                      "95th centiles"))


def _version() -> str:
    try:
        return version("qel")
    except PackageNotFoundError:  # run from a source tree that is not installed
        return "unknown"


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog="qel", description="Simulate human body weight for adults and children.",
        epilog="Run `qel COMMAND --help` for each command's options and an example.")
    top.add_argument("--version", action="version", version=f"qel {_version()}")
    sub = top.add_subparsers(dest="command", required=True, metavar="COMMAND")
    fmt = argparse.RawDescriptionHelpFormatter
    p = sub.add_parser("adult", help="simulate adults", epilog=ADULT_EXAMPLE
                       + "\n" + _cli_uncertainty.DRAWS_EXAMPLE, formatter_class=fmt)
    _add_adult_options(p, required=True)
    _add_run_options(p)
    _add_output_options(p)
    _cli_uncertainty.add_draw_options(p)
    p = sub.add_parser("child", help="simulate children", epilog=CHILD_EXAMPLE,
                       formatter_class=fmt)
    _add_child_options(p, required=True)
    _add_run_options(p)
    _add_output_options(p)
    _cli_uncertainty.add_draw_options(p)
    p = sub.add_parser("population", help="simulate a population from a CSV or Parquet file",
                       epilog=POPULATION_EXAMPLE + "\n" + _cli_uncertainty.SCENARIO_EXAMPLE,
                       formatter_class=fmt)
    p.add_argument("file", metavar="FILE", help="population table, .csv or .parquet")
    p.add_argument("--model", choices=("adult", "child"), default="adult")
    _add_adult_options(p, required=False)
    _add_child_options(p, required=False)
    _add_run_options(p)
    _add_output_options(p, population_run=True)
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
    _cli_plan.add_parsers(sub, fmt)
    _cli_uncertainty.add_scenario_options(p)
    _serve.add_parser(sub, fmt)
    return top


_ADULT = runner.COLUMNS["adult"]
_CHILD = (*runner.COLUMNS["child"], "logistic", "reference")


def _model_arguments(args: argparse.Namespace, model: str) -> dict[str, Any]:
    """The given options of `model` as keyword arguments of `adult` or `child`."""
    own = _ADULT if model == "adult" else _CHILD
    foreign = [n for n in (_CHILD if model == "adult" else _ADULT)
               if n not in own and getattr(args, n, None) is not None]
    if foreign:
        raise ValueError(f"--{foreign[0].replace('_', '-')} is not an option of the {model} model")
    out: dict[str, Any] = {"days": args.days, "dt": args.dt, "interpolation": args.interpolation}
    for name in own:
        value = getattr(args, name, None)
        if value is None:
            continue
        if name == "sex":
            out[name] = sex(value)
        elif name in ("intake_change", "sodium_change", "activity_change", "intake"):
            out[name] = _over_time(value)
        elif name == "logistic":
            out["intake"] = models.Logistic(*value)
        elif name == "reference":
            out[name] = value
        else:
            out[name] = number_list(name, value)
    return out


def _selection(args: argparse.Namespace) -> tuple[list[str] | None, Any]:
    series = args.series.split(",") if args.series else None
    keep: Any = args.keep_days
    if keep is not None and keep.lower() not in ("all", "last"):
        try:
            days = [float(x) for x in keep.split(",") if x]
        except ValueError:
            raise ValueError(f"--keep-days must be all, last, a number or a list of days, got "
                             f"{keep!r}") from None
        keep = days[0] if len(days) == 1 else days
    return series, keep


def _terminal_days(time: FloatArray) -> "np.ndarray[Any, Any]":
    """A few round days across the run, and its last day, for a table on the terminal."""
    span = time[-1] if len(time) else 0
    step = next((s for s in (1, 2, 5, 7, 10, 14, 30, 60, 90, 180, 365, 730, 1825)
                 if span / s <= 12), 3650)
    cols = np.flatnonzero(np.abs(time - step * np.round(time / step)) < 1e-6)
    return np.union1d(cols, [len(time) - 1])


def _print_result(result: Result, series: list[str] | None, keep_given: bool) -> None:
    shown = result if keep_given else result.select(
        keep_days=result.time[_terminal_days(result.time)].tolist())
    names = list(shown.series) if series else [
        k for k in ("Body_Weight", "Fat_Free_Mass", "Fat_Mass", "Lean_Mass", "Height",
                    "Body_Mass_Index", "BMI_Centile", "Energy_Intake") if k in shown.series]
    rows: list[list[str | float]] = []
    for i in range(shown.n_individuals):
        for j, t in enumerate(shown.time):
            rows.append([str(shown.individuals[i]), f"{t:g}"]
                        + [shown.series[k][i, j] for k in names])
    print(table(["Individual", "Day", *(label(k) for k in names)], rows))
    print()
    print(result.summary())


def _plot_series(series: list[str] | None, model: str) -> list[str] | str:
    numeric = [s for s in (series or []) if s not in LABELS]
    wanted = {s.lower() for s in numeric}
    return [n for n in series_of(model) if n.lower() in wanted] or "Body_Weight"


def _run_model(args: argparse.Namespace) -> None:
    series, keep = _selection(args)
    kwargs = _model_arguments(args, args.command)
    check_outputs(args, "csv", "parquet", "plot")
    if args.draws is not None or args.vary is not None:
        _cli_uncertainty.run_band(args, args.command, kwargs, series, keep)
        return
    result = (models.adult if args.command == "adult" else models.child)(**kwargs)
    kept = result.select(series, "all" if keep is None else keep)
    _print_result(kept, series, keep is not None)
    write_frames(kept, args)
    if args.plot:
        names = _plot_series(series, args.command)
        if args.command == "child" and names == ["Body_Mass_Index"]:
            # A child's BMI means little without the reference's centiles for age.
            figure = growth.bmi_chart(result, kwargs["sex"], kwargs.get("reference", "cdc"))
        else:
            figure = result.plot(names)
        figure.savefig(args.plot, dpi=120)
        print(f"saved {args.plot}", file=sys.stderr)


def _run_population(args: argparse.Namespace) -> None:
    if sum(map(bool, (args.csv, args.parquet, args.zarr))) > 1:
        raise ValueError("give one of --csv, --parquet and --zarr for a population run")
    series, keep = _selection(args)
    check_outputs(args, "plot")
    if args.scenario:
        _cli_uncertainty.run_scenarios(args, _model_arguments(args, args.model), series, keep)
        return
    _, summary = runner.run(
        args.file, args.model, series=series, keep_days="all" if keep is None else keep,
        **execution(args), **_model_arguments(args, args.model))
    report_rejected(summary)
    print(summary)
    if args.plot:
        summary.plot(_plot_series(series, args.model)).savefig(args.plot, dpi=120)
        print(f"saved {args.plot}", file=sys.stderr)


def main(argv: Sequence[str] | None = None) -> int:
    p = parser()
    args = p.parse_args(argv)
    commands = {"population": _run_population, **_cli_plan.COMMANDS, "serve": _serve.run}
    try:
        commands.get(args.command, _run_model)(args)
    except (ValueError, TypeError) as e:
        if getattr(args, "debug", False):
            raise
        p.exit(2, f"qel {args.command}: error: {e}\n")
    except OSError as e:
        # Checked before the run, so only a file that fails while written gets here.
        if getattr(args, "debug", False):
            raise
        where = f"cannot write {e.filename}: " if e.filename else ""
        p.exit(2, f"qel {args.command}: error: {where}{e.strerror or e}\n")
    except RunError as e:
        if getattr(args, "debug", False):
            if e.details:
                print(e.details, file=sys.stderr)
            raise
        p.exit(1, f"qel {args.command}: error: {e}\n")
    except KeyboardInterrupt as e:
        p.exit(130, f"qel {args.command}: interrupted{': ' if e.args else ''}"
                    f"{e.args[0] if e.args else ''}\n")
    return 0
