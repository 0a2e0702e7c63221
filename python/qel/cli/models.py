"""The `qel adult` and `qel child` commands: one run of a model from options."""

import argparse
import sys
from typing import Any, Callable

import numpy as np

import qel

from .. import Result, growth
from ..display import label, scale, table
from ..series import LABELS
from ..typing import FloatArray
from .bands import CHILD_DRAWS_EXAMPLE, DRAWS_EXAMPLE, add_draw_options, run_band
from .common import (add_adult_options, add_child_options, add_output_options,
                     add_run_options, check_outputs, model_arguments, output_units,
                     plot_series, selection, write_frames)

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
example: a boy of 8, 30 kg and 1.30 m, eating 250 kcal/day more than what keeps him on
his BMI centile, for a year
  qel child --age 8 --sex male --weight 30 --height 1.30 --intake-change 250

Intake is "maintenance" (the default: each child's own baseline, what keeps them on
their BMI centile, from 2 years), "reference" (the model's average child of that age and
sex), kcal/day per individual, {day}:{value} points, or a logistic curve of age with
--logistic K Q A B NU C; --intake-change is added to it. Below 5 years a note says that
the model was calibrated on children of 5 to 18.
The body is --weight (split into fat and fat-free mass by BMI, age and sex) or
--fat-free-mass and --fat-mass. With --height (default: the median for age and sex) the
child keeps their height centile; BMI, its centile and the weight status are against
--reference cdc (default) or uk-who, with the cut-offs for populations (default) or, with
--cutoffs clinical, those for one child (UK-WHO: 91st and 98th centiles):
  qel child --age 10 --sex female --fat-free-mass 27 --fat-mass 9 --height 140cm \\
      --reference uk-who --cutoffs clinical --days 730
"""


def add_parsers(sub: Any, formatter: type[argparse.HelpFormatter]) -> None:
    """Add the `adult` and `child` commands to the subcommands `sub`."""
    p = sub.add_parser("adult", help="simulate adults", epilog=ADULT_EXAMPLE
                       + "\n" + DRAWS_EXAMPLE, formatter_class=formatter)
    add_adult_options(p, required=True)
    add_run_options(p)
    add_output_options(p)
    add_draw_options(p)
    p = sub.add_parser("child", help="simulate children", epilog=CHILD_EXAMPLE
                       + "\n" + CHILD_DRAWS_EXAMPLE, formatter_class=formatter)
    add_child_options(p, required=True)
    add_run_options(p)
    add_output_options(p)
    add_draw_options(p)


def _terminal_days(time: FloatArray) -> "np.ndarray[Any, Any]":
    """A few round days across the run, and its last day, for a table on the terminal."""
    span = time[-1] if len(time) else 0
    step = next((s for s in (1, 2, 5, 7, 10, 14, 30, 60, 90, 180, 365, 730, 1825)
                 if span / s <= 12), 3650)
    cols = np.flatnonzero(np.abs(time - step * np.round(time / step)) < 1e-6)
    return np.union1d(cols, [len(time) - 1])


def _print_result(result: Result, series: list[str] | None, keep_given: bool,
                  units: str, reference: str | None = None,
                  cutoffs: str = "population") -> None:
    shown = result if keep_given else result.select(
        keep_days=result.time[_terminal_days(result.time)].tolist())
    names = list(shown.series) if series else [
        k for k in ("Body_Weight", "Fat_Free_Mass", "Fat_Mass", "Lean_Mass", "Height",
                    "Body_Mass_Index", "BMI_Centile", "Energy_Intake") if k in shown.series]
    # Labels are not scaled; numbers are shown in the person's units.
    columns = [shown.series[k] if k in LABELS else shown.series[k] * scale(k, units)
               for k in names]
    rows: list[list[str | float]] = []
    for i in range(shown.n_individuals):
        for j, t in enumerate(shown.time):
            rows.append([str(shown.individuals[i]), f"{t:g}"] + [c[i, j] for c in columns])
    print(table(["Individual", "Day", *(label(k, units) for k in names)], rows))
    print()
    print(result.summary(units=units))
    if reference is not None:
        print(f"Weight status by {growth.REFERENCE_NAMES[reference]}, "
              f"{growth.CUTOFF_LABELS[reference, cutoffs]}; obesity classes 1 to 3 have one "
              "meaning at every age")


def run_model(args: argparse.Namespace) -> None:
    series, keep = selection(args)
    kwargs = model_arguments(args, args.command)
    check_outputs(args, "csv", "parquet", "plot")
    if args.draws is not None or args.vary is not None:
        run_band(args, args.command, kwargs, series, keep)
        return
    result = (qel.adult if args.command == "adult" else qel.child)(**kwargs)
    kept = result.select(series, "all" if keep is None else keep)
    units = output_units(args)
    child = args.command == "child"
    _print_result(kept, series, keep is not None, units,
                  kwargs.get("reference", "cdc") if child else None,
                  kwargs.get("cutoffs", "population"))
    write_frames(kept, args)
    if args.plot:
        names = plot_series(series, args.command)
        if args.command == "child" and names == ["Body_Mass_Index"]:
            # A child's BMI means little without the reference's centiles for age.
            figure = growth.bmi_chart(result, kwargs["sex"], kwargs.get("reference", "cdc"),
                                      cutoffs=kwargs.get("cutoffs", "population"))
        else:
            figure = result.plot(names, units=units)
        figure.savefig(args.plot, dpi=120)
        print(f"saved {args.plot}", file=sys.stderr)


COMMANDS: dict[str, Callable[[argparse.Namespace], None]] = {
    "adult": run_model, "child": run_model}
