"""Command-line options for uncertainty bands (`--draws`) and scenarios (`--scenario`)."""

import argparse
import sys
from typing import Any

from . import scenarios, units
from ._cli_common import execution, report_rejected, write_frames
from .bands import Band, uncertainty
from .display import label, table

DRAWS_EXAMPLE = """\
Uncertainty: run each individual 200 times with activity, fat mass and adherence drawn
  qel adult --weight 80 --height 1.8 --age 40 --sex male --days 730 \\
      --intake-change -250 --draws 200 \\
      --vary pal=0.1,baseline_fat=0.1,intake_change=0.25 --seed 0 --plot band.png
"""

SCENARIO_EXAMPLE = """\
Scenarios: the same people without and with an intake 40 kcal/day lower
  qel population adults.csv --days 3650 --scenario baseline: \\
      --scenario tax:intake_change=-40 --plot compare.png
"""


def add_draw_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("uncertainty")
    g.add_argument("--draws", type=int, help="run each individual this many times with the "
                   "--vary inputs drawn, and show quantiles over the draws")
    g.add_argument("--vary", metavar="NAME=SPREAD,...",
                   help="inputs to draw and their spreads, for example "
                        "pal=0.1,baseline_fat=0.1,intake_change=0.25")
    g.add_argument("--seed", type=int, default=0, help="seed of the draws (default 0)")


def add_scenario_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("scenarios")
    g.add_argument("--scenario", action="append", metavar="NAME:[ARG=VALUE,...]",
                   help="run everybody under this scenario too, for example "
                        "tax:intake_change=-40, tax:intake_change=0:0,90:-40,pal=1.6 or "
                        "walk:activity_change=20%% "
                        "(repeat; the first, or one named baseline, is the reference)")


def _value(text: str) -> Any:
    """A number, {day}:{value} points (joined by commas), or text such as a method."""
    try:
        if ":" in text:
            return {float(day): float(value) for day, _, value in
                    (item.partition(":") for item in text.split(","))}
        return float(text)
    except ValueError:
        return text


def parse_vary(text: str | None) -> dict[str, float]:
    """NAME=SPREAD pairs, separated by commas."""
    out: dict[str, float] = {}
    for item in filter(None, (text or "").split(",")):
        name, eq, spread = item.partition("=")
        try:
            if not eq:
                raise ValueError
            out[name.strip().replace("-", "_")] = float(spread)
        except ValueError:
            raise ValueError(f"--vary must be NAME=SPREAD pairs separated by commas, got "
                             f"{item!r}") from None
    return out


def parse_scenario(text: str) -> tuple[str, dict[str, Any]]:
    """NAME:ARG=VALUE,... as a scenario name and its arguments."""
    name, colon, rest = text.partition(":")
    if not colon or not name:
        raise ValueError(f"--scenario must be NAME: or NAME:ARG=VALUE,..., got {text!r}")
    texts: dict[str, str] = {}
    key = None
    for item in filter(None, rest.split(",")):
        if "=" in item:
            key, _, value = item.partition("=")
            key = key.strip().replace("-", "_")
            texts[key] = value.strip()
        elif key is not None and ":" in item:
            texts[key] += "," + item.strip()  # the next {day}:{value} point
        else:
            raise ValueError(f"--scenario {name} must set ARG=VALUE, got {item!r}")
    if "activity_change" in texts:
        try:
            texts["activity_change"] = units.fractions(texts["activity_change"])
        except argparse.ArgumentTypeError as e:
            raise ValueError(f"--scenario {name}: activity_change {e}") from None
    return name, {k: _value(v) for k, v in texts.items()}


def run_band(args: argparse.Namespace, model: str, arguments: dict[str, Any],
             series: list[str] | None, keep: Any) -> None:
    draws = 200 if args.draws is None else args.draws

    band = uncertainty(model, draws, parse_vary(args.vary), args.seed,
                       series=series, keep_days="all" if keep is None else keep,
                       **arguments)
    assert isinstance(band, Band)
    print(band.summary())
    write_frames(band, args)
    if args.plot:
        name = next((s for s in (series or []) if s in band.series), "Body_Weight")
        band.plot(name if name in band.series else next(iter(band.series))).savefig(
            args.plot, dpi=120)
        print(f"saved {args.plot}", file=sys.stderr)


def run_scenarios(args: argparse.Namespace, arguments: dict[str, Any],
                  series: list[str] | None, keep: Any) -> None:

    plan = dict(parse_scenario(text) for text in args.scenario)
    _, summaries = scenarios.run(
        args.file, args.model, plan, series=series, keep_days="all" if keep is None else keep,
        **execution(args), **arguments)
    first = next(iter(summaries.values()))
    report_rejected(first)
    name = "Body_Weight" if "Body_Weight" in first.mean else next(iter(first.mean))
    assert first.time is not None
    headers = ["Scenario", f"Mean {label(name)}", "Median", "5 %", "95 %"]
    # Children's severe obesity is a part of their obesity, counted apart.
    obese = ("Obesity", "Severe obesity") if args.model == "child" else ("Obese",)
    if first.categories:
        headers += [f"% {obese[0]}"]
    rows = []
    for scenario, s in summaries.items():
        p = [s.percentile(name, q)[-1] for q in (50, 5, 95)]
        row = [scenario, s.mean[name][-1], *p]
        if first.categories:
            row.append(100 * sum(s.categories[c][-1] for c in obese) / max(s.count, 1))
        rows.append(row)
    where = f", written to {first.path}" if first.path else ""
    print(f"{args.model.capitalize()} model: {first.count} individuals per scenario{where}, "
          f"day {first.time[-1]:g}")
    print(table(headers, rows))
    print()
    comparison = scenarios.compare(summaries, scenarios.reference_of(plan, None))
    print(comparison.table([name]))
    if args.plot:
        comparison.plot(name).savefig(args.plot, dpi=120)
        print(f"saved {args.plot}", file=sys.stderr)
