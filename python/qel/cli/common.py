"""What the command line's commands share: the options of the models and their runs,
reading numbers, sexes and changes over time, and writing outputs."""

import argparse
import contextlib
import logging
import re
import sys
import warnings
from collections.abc import Callable, Iterator, Sequence
from typing import Any

import numpy as np

from .. import Logistic, extras, growth, parameters, tables
from ..tables import COLUMNS, writable
from ..display import UNIT_SYSTEMS
from ..series import LABELS, series_of


def numbers(text: Sequence[str | float]) -> float | list[float]:
    return [float(x) for x in text] if len(text) > 1 else float(text[0])


def number_list(name: str, tokens: Sequence[str | float]) -> float | list[float]:
    try:
        return numbers(tokens)
    except ValueError:
        raise ValueError(f"--{name.replace('_', '-')} must be numbers, got "
                         f"{' '.join(map(str, tokens))!r}") from None


def read_sex(tokens: Sequence[str]) -> str | float | list[str | float]:
    out: list[str | float] = []
    for t in tokens:
        try:
            out.append(float(t))
        except ValueError:
            out.append(t)
    return out if len(out) > 1 else out[0]


# The extra each output option needs beyond the required packages.
OUTPUT_EXTRAS = {"parquet": "parquet", "plot": "plot"}


def check_outputs(args: argparse.Namespace, *names: str) -> None:
    """Refuse, before any work, output files that cannot be written, or that need an
    extra that is not installed."""
    for name in names:
        path = getattr(args, name, None)
        if path:
            if name in OUTPUT_EXTRAS:
                extras.need_extra(OUTPUT_EXTRAS[name])
            writable(path)


def write_frames(frame_source: Any, args: argparse.Namespace) -> None:
    """Write the long table of `frame_source` (its `columns()`) to the --csv and --parquet
    files given: CSV with no extra, Parquet through pandas and pyarrow (`check_outputs`
    has made sure of them)."""
    for path in filter(None, (args.csv, args.parquet)):
        if path == args.csv:
            tables.write_csv(path, [frame_source.columns()])
        else:
            frame_source.to_frame().to_parquet(path, index=False)
        print(f"wrote {path}", file=sys.stderr)


def words(text: str) -> str:
    """A message of the library in the command line's words: "no sex= argument was given"
    becomes "no --sex was given", 'intake="reference"' becomes "--intake reference", and
    "resume=True" becomes "--resume"."""
    text = re.sub(r"\bno ([a-z_]+)= argument was given",
                  lambda m: f"no --{m[1].replace('_', '-')} was given", text)
    text = re.sub(r'\b([a-z_]+)="([^"\s]+)"',
                  lambda m: f"--{m[1].replace('_', '-')} {m[2]}", text)
    return re.sub(r"\b([a-z_]+)=True\b", lambda m: f"--{m[1].replace('_', '-')}", text)


class _Words(logging.Formatter):
    def format(self, record: logging.LogRecord) -> str:
        return words(record.getMessage())


def _note(message: Warning | str, category: type[Warning], filename: str, lineno: int,
          file: Any = None, line: str | None = None) -> None:
    print(f"note: {words(str(message))}", file=sys.stderr)


@contextlib.contextmanager
def notes() -> Iterator[None]:
    """Print the library's notes (such as resuming a run) and its warnings (such as a
    child younger than the model's calibration) on standard error, one line each in the
    command line's words, while a command runs."""
    logger = logging.getLogger("qel")
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(_Words())
    logger.addHandler(handler)
    propagate, logger.propagate = logger.propagate, False
    try:
        with warnings.catch_warnings():
            # The library's warnings are notes for the person, whatever the filters.
            warnings.simplefilter("default", UserWarning)
            warnings.showwarning = _note
            yield
    finally:
        logger.removeHandler(handler)
        logger.propagate = propagate


def report_rejected(summary: Any) -> None:
    if summary.rejected:
        where = f"; see {summary.rejected_path}" if summary.rejected_path else ""
        print(f"left out {summary.rejected} row{'s' if summary.rejected != 1 else ''} that "
              f"failed their checks{where}", file=sys.stderr)


def over_time(tokens: Sequence[str] | None, name: str = "intake_change") -> Any:
    """A change or intake from the command line: numbers, one per individual, or points;
    an intake may also name its source."""
    if tokens is None:
        return None
    try:
        return _over_time(tokens)
    except ValueError:
        words = " or the words reference and maintenance" if name == "intake" else ""
        raise ValueError(f"--{name.replace('_', '-')} must be numbers, one per individual, or "
                         f"day:value points{words}, got {' '.join(tokens)!r}") from None


def _over_time(tokens: Sequence[str]) -> Any:
    words = [t.strip().lower() in parameters.INTAKE_SOURCES[1:] for t in tokens]
    if len(tokens) == 1 and words[0]:
        return tokens[0].strip().lower()
    if any(words):
        # A child's intake named by its source for some, given for others: one each.
        cells = np.empty((len(tokens), 1), dtype=object)
        for i, (t, word) in enumerate(zip(tokens, words)):
            cells[i, 0] = t.strip().lower() if word else float(t)
        return cells
    joined = ",".join(tokens)
    if ":" in joined:
        points: dict[float, float] = {}
        for item in filter(None, joined.split(",")):
            day, _, value = item.partition(":")
            points[float(day)] = float(value)
        return points
    values = [float(x) for x in tokens]
    return values[0] if len(values) == 1 else np.reshape(values, (-1, 1))


def add_run_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("run")
    for a in parameters.ADULT:
        if a.kind == "run":
            g.add_argument(a.option, type=float if isinstance(a.default, float) else str,
                           default=a.default, help=a.text(cli=True))


def _add(g: Any, a: parameters.Argument, required: bool = False) -> Any:
    """The option of the model argument `a`: numbers (or words) per individual, or a
    change over time."""
    if a.kind == "run":
        choices = {"reference": growth.REFERENCES, "cutoffs": growth.CUTOFFS}[a.name]
        return g.add_argument(a.option, choices=choices, help=a.text(cli=True))
    return g.add_argument(a.option, nargs="+", required=required and a.required,
                          type=a.cli, metavar=a.metavar, help=a.text(cli=True))


# The options that describe an adult before day 0, which plans share.
_STATE = tuple(a for a in parameters.ADULT if a.kind == "individual" and not a.required)


def add_adult_options(p: argparse.ArgumentParser, required: bool) -> None:
    g = p.add_argument_group("adult")
    for a in parameters.ADULT:
        if a.kind != "run" and a not in _STATE:
            _add(g, a, required)
    add_adult_state_options(g)


def add_adult_state_options(g: Any) -> None:
    """The options of an adult's activity, diet and body before day 0."""
    for a in _STATE:
        _add(g, a)


def add_child_options(p: argparse.ArgumentParser, required: bool) -> None:
    g = p.add_argument_group("child")
    # A population run shares age, sex, weight, height and intake change with adults.
    shared = {a.name for a in parameters.ADULT}
    intake = g.add_mutually_exclusive_group()
    for a in parameters.CHILD:
        if a.name in ("days", "dt", "interpolation") or (a.name in shared and not required):
            continue
        _add(intake if a.name == "intake" else g, a, required)
    intake.add_argument("--logistic", nargs=6, type=float, metavar=("K", "Q", "A", "B", "NU", "C"),
                        help="intake as A + (K - A) / (C + Q exp(-B age))^(1/NU)")


def add_output_options(p: argparse.ArgumentParser, population_run: bool = False) -> None:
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
    add_units_option(g)


# Options that take a mass: when every one given is in pounds, answers are too.
MASS_OPTIONS = ("weight", "goal_weight", "baseline_fat", "fat_free_mass", "fat_mass")


def add_units_option(g: Any) -> None:
    g.add_argument("--units", choices=UNIT_SYSTEMS,
                   help="units of the tables and figures: metric (kg, m) or imperial (lb, "
                        "in); default imperial when every mass is given in lb, else metric. "
                        "Files stay in kg and m")


def output_units(args: argparse.Namespace) -> str:
    """The units the person's answers are shown in: as asked, or those of the masses given."""
    if getattr(args, "units", None):
        return str(args.units)
    given = [v for name in MASS_OPTIONS for v in (getattr(args, name, None) or [])]
    pounds = bool(given) and all(getattr(v, "unit", "kg") == "lb" for v in given)
    return "imperial" if pounds else "metric"


ADULT = COLUMNS["adult"]
CHILD = (*COLUMNS["child"], "logistic", "reference", "cutoffs")
_OVER_TIME = (*parameters.changing("adult"), *parameters.changing("child"))


def model_arguments(args: argparse.Namespace, model: str) -> dict[str, Any]:
    """The given options of `model` as keyword arguments of `adult` or `child`."""
    own = ADULT if model == "adult" else CHILD
    foreign = [n for n in (CHILD if model == "adult" else ADULT)
               if n not in own and getattr(args, n, None) is not None]
    if foreign:
        raise ValueError(f"--{foreign[0].replace('_', '-')} is not an option of the {model} model")
    out: dict[str, Any] = {"days": args.days, "dt": args.dt, "interpolation": args.interpolation}
    for name in own:
        value = getattr(args, name, None)
        if value is None:
            continue
        if name == "sex":
            out[name] = read_sex(value)
        elif name in _OVER_TIME:
            out[name] = over_time(value, name)
        elif name == "logistic":
            out["intake"] = Logistic(*value)
        elif name in ("reference", "cutoffs"):
            out[name] = value
        else:
            out[name] = number_list(name, value)
    return out


def selection(args: argparse.Namespace) -> tuple[list[str] | None, Any]:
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


def plot_series(series: list[str] | None, model: str) -> list[str] | str:
    numeric = [s for s in (series or []) if s not in LABELS]
    wanted = {s.lower() for s in numeric}
    return [n for n in series_of(model) if n.lower() in wanted] or "Body_Weight"
