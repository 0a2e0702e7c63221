"""Uncertainty bands on the command line (`--draws`), and the text of the scenarios
and changes that `--vary` and `--scenario` take."""

import argparse
import re
import sys
from typing import Any

from .. import parameters, units
from .. import Band, Normal, Uniform, uncertainty
from .common import output_units, write_frames

DRAWS_EXAMPLE = """\
Uncertainty: run each individual 200 times with activity, fat mass and adherence drawn
  qel adult --weight 80 --height 1.8 --age 40 --sex male --days 730 \\
      --intake-change -250 --draws 200 \\
      --vary pal=0.1,baseline_fat=0.1,intake_change=0.25 --seed 0 --plot band.png
"""

CHILD_DRAWS_EXAMPLE = """\
Uncertainty: a girl's BMI centile (UK-WHO) in a year on her own baseline, when what she
eats now is known to within 5 %
  qel child --age 10 --sex female --weight 40 --height 1.40 --reference uk-who \\
      --draws 100 --vary intake=0.05 --series BMI_Centile
"""

def add_draw_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("uncertainty")
    g.add_argument("--draws", type=int, help="run each individual this many times with the "
                   "--vary inputs drawn, and show quantiles over the draws")
    g.add_argument("--vary", metavar="NAME=SPREAD,...",
                   help="inputs to draw and their spreads, for example "
                        "pal=0.1,baseline_fat=0.1,intake_change=0.25")
    g.add_argument("--seed", type=int, default=0, help="seed of the draws (default 0)")


# A distribution of a study's draws: normal(MEAN,SD) or uniform(LOW,HIGH).
_DISTRIBUTION = re.compile(r"(normal|uniform)\(([^,()]*),([^,()]*)\)", re.IGNORECASE)


def _scenario_value(text: str) -> Any:
    """A number, {day}:{value} points (joined by commas), a distribution such as
    normal(-40,10), or text such as a method."""
    drawn = _DISTRIBUTION.fullmatch(text.replace(" ", ""))
    if drawn:
        kind, a, b = drawn.groups()
        try:
            first, second = float(a), float(b)
        except ValueError:
            raise ValueError(f"--scenario: {kind.lower()}(...) takes two numbers, got "
                             f"{text!r}") from None
        return Normal(first, second) if kind.lower() == "normal" else Uniform(first, second)
    if re.match(r"(normal|uniform)\(", text, re.IGNORECASE):
        raise ValueError(f"--scenario: a drawn value is normal(MEAN,SD) or uniform(LOW,HIGH), "
                         f"got {text!r}")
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
    # Commas inside a distribution's brackets, as in normal(-40,10), are its own.
    for item in filter(None, re.split(r",(?![^()]*\))", rest)):
        if "=" in item:
            key, _, value = item.partition("=")
            key = key.strip().replace("-", "_")
            texts[key] = value.strip()
        elif key is not None and ":" in item:
            texts[key] += "," + item.strip()  # the next {day}:{value} point
        else:
            raise ValueError(f"--scenario {name} must set ARG=VALUE, got {item!r}")
    # Arguments the command line reads as fractions (20%) are read so in scenarios too.
    for arg in parameters.ADULT:
        if arg.cli is units.fractions and arg.name in texts:
            try:
                texts[arg.name] = units.fractions(texts[arg.name])
            except argparse.ArgumentTypeError as e:
                raise ValueError(f"--scenario {name}: {arg.name} {e}") from None
    return name, {k: _scenario_value(v) for k, v in texts.items()}


def run_band(args: argparse.Namespace, model: str, arguments: dict[str, Any],
             series: list[str] | None, keep: Any) -> None:
    draws = 200 if args.draws is None else args.draws

    band = uncertainty(model, draws, parse_vary(args.vary), args.seed,
                       series=series, keep_days="all" if keep is None else keep,
                       **arguments)
    assert isinstance(band, Band)
    units = output_units(args)
    print(band.summary(units=units))
    write_frames(band, args)
    if args.plot:
        name = next((s for s in (series or []) if s in band.series), "Body_Weight")
        band.plot(name if name in band.series else next(iter(band.series)),
                  units=units).savefig(args.plot, dpi=120)
        print(f"saved {args.plot}", file=sys.stderr)
