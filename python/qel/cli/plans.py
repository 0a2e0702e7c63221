"""The `qel plan`, `qel estimate` and `qel child-plan` commands: one person from options, or
a table."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Any, Callable

import numpy as np
from numpy.typing import NDArray

from .. import growth, parameters, plans, units
from ..child_plans import MIN_INTAKE, child_plan
from .. import Estimate, estimate_intake
from ..plans import Plan, plan
from ..tables import read_once, read_table
from .common import (add_adult_state_options, add_units_option, check_outputs, number_list,
                     output_units, read_sex, write_frames)

PLAN_EXAMPLE = """\
example: a woman of 95 kg who wants to weigh 85 kg on day 180, and then stay there
  qel plan --weight 95 --height 1.75 --age 45 --sex female --goal-weight 85 --goal-day 180

With --intake instead of --goal-day it gives the day that eating so much reaches the goal:
  qel plan --weight 95 --height 1.75 --age 45 --sex female --goal-weight 85 --intake 1900

FILE, if given, has one person per row; its columns are option names with underscores
(weight, height, age, sex, goal_weight, goal_day or intake, pal, ...) and optionally id.
Options give values shared by everybody:
  qel plan people.csv --goal-day 180 --csv plans.csv
"""

ESTIMATE_EXAMPLE = """\
example: the intake of a woman weighed on days 0, 28 and 91
  qel estimate --days 0,28,91 --weight 95,93.1,91.4 --height 1.75 --age 45 --sex female

Each --weight value is one person's weights, one per day (empty or nan where missing).
FILE, if given, has one person per row with the weights in columns weight_day_<day>
(weight_day_0, weight_day_28, ...), and height, age, sex, pal, ... and optionally id:
  qel estimate trial.csv --parquet intake.parquet
"""

CHILD_PLAN_EXAMPLE = """\
example: a boy of 9, 38 kg and 1.36 m (the 94th BMI centile), on the 92nd in a year
  qel child-plan --age 9 --sex male --weight 38 --height 1.36 --goal-centile 92 \\
      --goal-day 365

The change is from what keeps each child on their BMI centile today, the model's estimate
of what they eat now; intakes are shown to the nearest 10 kcal/day, with the range of
centiles the goal day may bring as that estimate is uncertain. A plan is not feasible
where it needs weight loss, in any 4 weeks, faster than the Expert Committee's stage for
the child's age and centile allows (none where it asks for weight maintenance) or than
--max-loss, an intake below --min-intake on any day, a goal above the child's centile at
or above the 85th, or, under 12 years, ends with less fat-free mass than now. FILE, if
given, has one child per row (age, sex, weight, height, goal_centile or goal_bmi_z,
goal_day, max_loss) and optionally id:
  qel child-plan children.csv --goal-centile 85 --goal-day 365 --csv plans.csv
"""

_SHARED = parameters.held("adult")
_PLAN_COLUMNS = ("weight", "height", "age", "sex", "goal_weight", "goal_day", "intake",
                 *_SHARED)
_ESTIMATE_COLUMNS = ("height", "age", "sex", *_SHARED)
_WEIGHT_DAY = "weight_day_"
_CHILD_PLAN_COLUMNS = ("age", "sex", "weight", "height", "goal_centile", "goal_bmi_z",
                       "goal_day", "max_loss")


def _add_person(g: Any, weight: bool) -> None:
    if weight:
        g.add_argument("--weight", nargs="+", type=units.mass,
                       help="body weight now, kg (or 210lb)")
    g.add_argument("--height", nargs="+", type=units.length,
                   help="height, m (or 180cm, 5ft9in, 69in)")
    g.add_argument("--age", nargs="+", help="age now, years")
    g.add_argument("--sex", nargs="+", help="male, female, or 0 or 1")
    add_adult_state_options(g)
    for a in parameters.ADULT:
        if a.constant:
            # One number per person: a fraction, not points over time.
            kind = units.fraction if a.cli is units.fractions else a.cli
            g.add_argument(a.option, nargs="+", type=kind,
                           help=a.text(cli=True, constant=True))
    dt = parameters.argument("adult", "dt")
    g.add_argument(dt.option, type=float, default=dt.default, help=dt.text(cli=True))


def _add_output(p: argparse.ArgumentParser, what: str, units: bool = True) -> None:
    p.add_argument("file", nargs="?", metavar="FILE",
                   help="population table, .csv or .parquet, one person per row")
    g = p.add_argument_group("output")
    g.add_argument("--csv", metavar="FILE", help=f"write one row per person: {what}")
    g.add_argument("--parquet", metavar="FILE", help=f"write one row per person: {what}")
    g.add_argument("--plot", metavar="FILE.png", help="save a figure (at most 10 people)")
    g.add_argument("--no-progress", action="store_true", help="hide the progress bar")
    if units:
        add_units_option(g)


def add_parsers(sub: Any, formatter: type[argparse.HelpFormatter]) -> None:
    """Add the `plan` and `estimate` commands to the subcommands `sub`."""
    p = sub.add_parser("plan", help="the intake that reaches a goal weight, and holds it",
                       epilog=PLAN_EXAMPLE, formatter_class=formatter)
    _add_output(p, "the plan")
    _add_person(p.add_argument_group("person"), weight=True)
    g = p.add_argument_group("goal")
    g.add_argument("--goal-weight", nargs="+", type=units.mass,
                   help="the weight to reach, kg (or 180lb)")
    when = g.add_mutually_exclusive_group()
    when.add_argument("--goal-day", nargs="+", help="the day to reach it on")
    when.add_argument("--intake", nargs="+", help="instead of --goal-day: the intake eaten "
                      "from day 0, kcal/day; gives the day the goal is reached")
    g.add_argument("--min-intake", type=float, default=plans.MIN_INTAKE,
                   help=f"least intake a plan may ask for, kcal/day (default "
                        f"{plans.MIN_INTAKE:g})")
    g.add_argument("--max-days", type=float, default=3650.0,
                   help="with --intake: how far to look for the goal day (default 3650)")
    p = sub.add_parser("estimate", help="the intake that explains measured weights",
                       epilog=ESTIMATE_EXAMPLE, formatter_class=formatter)
    _add_output(p, "the intake per interval")
    g = p.add_argument_group("measurements")
    g.add_argument("--days", help="measurement days from 0, comma-separated: 0,28,91")
    g.add_argument("--weight", nargs="+", help="measured weights, kg, comma-separated, one "
                   "value per day; one such list per person")
    _add_person(p.add_argument_group("person"), weight=False)
    p = sub.add_parser("child-plan", help="the change from a child's own baseline that "
                       "reaches a BMI centile, and what holds it", epilog=CHILD_PLAN_EXAMPLE,
                       formatter_class=formatter)
    _add_output(p, "the plan", units=False)
    g = p.add_argument_group("child")
    g.add_argument("--age", nargs="+", help="age now, years")
    g.add_argument("--sex", nargs="+", help="male, female, or 0 or 1")
    g.add_argument("--weight", nargs="+", type=units.mass, help="body weight now, kg (or 60lb)")
    g.add_argument("--height", nargs="+", type=units.length, help="height now, m (or 140cm, "
                   "4ft7in; default: the reference median for age and sex)")
    g.add_argument("--reference", choices=growth.REFERENCES, default="cdc",
                   help="growth reference of the centiles (default cdc)")
    g = p.add_argument_group("goal")
    what = g.add_mutually_exclusive_group()
    what.add_argument("--goal-centile", nargs="+", help="the BMI centile to reach, 0 to 100")
    what.add_argument("--goal-bmi-z", nargs="+", help="or the BMI z-score to reach")
    g.add_argument("--goal-day", nargs="+", help="the day to reach it on")
    g.add_argument("--max-loss", nargs="+", help="fastest weight loss a plan may ask for in "
                   "any 4 weeks and on average, kg/week (default: the Expert Committee's "
                   "stage by age and centile)")
    g.add_argument("--min-intake", type=float, default=MIN_INTAKE,
                   help=f"least intake a plan may ask for on any day, kcal/day (default "
                        f"{MIN_INTAKE:g})")


def _given(args: argparse.Namespace, names: tuple[str, ...]) -> dict[str, Any]:
    """The options among `names` given on the command line, as function arguments."""

    out: dict[str, Any] = {}
    for name in names:
        tokens = getattr(args, name, None)
        if tokens is None:
            continue
        out[name] = read_sex(tokens) if name == "sex" else number_list(name, tokens)
    return out


def _read_people(path: str) -> dict[str, NDArray[Any]]:
    """Columns of a CSV or Parquet table; empty cells of numbers are NaN."""
    if Path(path).suffix.lower() not in (".csv", ".parquet", ".pq"):
        raise ValueError(f"FILE must be a .csv or .parquet file, got {path!r}")
    cells = read_once(path).columns
    # An empty cell of numbers is a missing value (a weight not measured on that day),
    # which "nan" reads as; the labels keep theirs.
    for name, values in cells.items():
        if name not in ("id", "sex") and values.dtype.kind in "OU":
            cells[name] = np.array(["nan" if v is None or v == "" else v
                                    for v in values.tolist()], dtype=object)
    columns: dict[str, NDArray[Any]] = read_table(cells)
    return columns


def _merge(args: argparse.Namespace, columns: dict[str, NDArray[Any]],
           options: dict[str, Any], allowed: tuple[str, ...], what: str) -> None:
    unknown = [c for c in columns if c not in allowed]
    if unknown:
        raise ValueError(f"unknown column {unknown[0]!r} in {args.file}; {what} may hold "
                         f"id, {', '.join(allowed)}")
    both = [c for c in columns if c in options]
    if both:
        raise ValueError(f"{both[0]} is given both as a column and as an option; give it once")
    options.update(columns)


def _needed(arguments: dict[str, Any], names: tuple[str, ...]) -> None:
    for name in names:
        if name not in arguments:
            raise ValueError(f"--{name.replace('_', '-')} is needed (or a FILE with a column "
                             f"{name})")


def _one_output(args: argparse.Namespace) -> None:

    if args.csv and args.parquet:
        raise ValueError("give one of --csv and --parquet")
    check_outputs(args, "csv", "parquet", "plot")


def _finish(result: Plan | Estimate, args: argparse.Namespace) -> None:
    units = output_units(args)
    print(result.summary(units=units) if isinstance(result, Plan) else result.summary())
    write_frames(result, args)
    if args.plot:
        result.plot(range(min(result.n_individuals, 10)), units=units).savefig(args.plot,
                                                                             dpi=120)
        print(f"saved {args.plot}", file=sys.stderr)


def _options_and_table(args: argparse.Namespace, allowed: tuple[str, ...],
                       what: str) -> tuple[dict[str, Any], NDArray[Any] | None]:
    """The options given and the columns of FILE, as function arguments, and the ids."""
    _one_output(args)
    arguments = _given(args, allowed)
    ids = None
    if args.file:
        columns = _read_people(args.file)
        ids = columns.pop("id", None)
        _merge(args, columns, arguments, allowed, what)
    return arguments, ids


def _run_plan(args: argparse.Namespace) -> None:
    arguments, ids = _options_and_table(args, _PLAN_COLUMNS, "a plan table")
    _needed(arguments, ("weight", "height", "age", "sex", "goal_weight"))
    if "goal_day" not in arguments and "intake" not in arguments:
        raise ValueError("--goal-day or --intake is needed (or a FILE with a column goal_day "
                         "or intake)")
    result = plan(**arguments, min_intake=args.min_intake, max_days=args.max_days, dt=args.dt,
                  progress=False if args.no_progress else None)
    if ids is not None:
        result = _with_ids(result, ids)
    _finish(result, args)


def _run_child_plan(args: argparse.Namespace) -> None:
    arguments, ids = _options_and_table(args, _CHILD_PLAN_COLUMNS, "a child plan table")
    _needed(arguments, ("age", "sex", "weight", "goal_day"))
    if "goal_centile" not in arguments and "goal_bmi_z" not in arguments:
        raise ValueError("--goal-centile or --goal-bmi-z is needed (or a FILE with a column "
                         "goal_centile or goal_bmi_z)")
    result = child_plan(**arguments, reference=args.reference, min_intake=args.min_intake,
                        progress=False if args.no_progress else None)
    if ids is not None:
        result = _with_ids(result, ids)
    print(result.summary())
    write_frames(result, args)
    if args.plot:
        result.plot(range(min(result.n_individuals, 10))).savefig(args.plot, dpi=120)
        print(f"saved {args.plot}", file=sys.stderr)


def _weights(tokens: list[str]) -> list[list[float]]:
    rows = []
    for token in tokens:
        try:
            rows.append([float(x) if x.strip() else np.nan for x in token.split(",")])
        except ValueError:
            raise ValueError(f"--weight must be comma-separated numbers, got {token!r}") from None
    return rows


def _run_estimate(args: argparse.Namespace) -> None:
    _one_output(args)
    arguments = _given(args, _ESTIMATE_COLUMNS)
    ids = None
    if args.days is not None:
        try:
            arguments["days"] = [float(x) for x in args.days.split(",") if x.strip()]
        except ValueError:
            raise ValueError(f"--days must be comma-separated days, got {args.days!r}") from None
    if args.weight is not None:
        arguments["weight"] = _weights(args.weight)
    if args.file:
        columns = _read_people(args.file)
        ids = columns.pop("id", None)
        found = {}
        for name in [c for c in columns if c.startswith(_WEIGHT_DAY)]:
            try:
                found[float(name[len(_WEIGHT_DAY):])] = columns.pop(name)
            except ValueError:
                raise ValueError(f"column {name} must be named weight_day_<day>, with the "
                                 "day a number") from None
        if found:
            columns["days"] = np.array(sorted(found))
            columns["weight"] = np.column_stack([found[d] for d in sorted(found)])
        _merge(args, columns, arguments, ("days", "weight", *_ESTIMATE_COLUMNS),
               "an estimate table (besides weight_day_<day> columns)")
    _needed(arguments, ("days", "weight", "height", "age", "sex"))
    result = estimate_intake(**arguments, dt=args.dt,
                             progress=False if args.no_progress else None)
    if ids is not None:
        result = _with_ids(result, ids)
    _finish(result, args)


def _with_ids(result: Any, ids: NDArray[Any]) -> Any:
    if len(ids) != result.n_individuals:
        raise ValueError(f"column id has {len(ids)} values but there are "
                         f"{result.n_individuals} individuals")
    import dataclasses

    return dataclasses.replace(result, ids=ids)


COMMANDS: dict[str, Callable[[argparse.Namespace], None]] = {
    "plan": _run_plan, "estimate": _run_estimate, "child-plan": _run_child_plan}
