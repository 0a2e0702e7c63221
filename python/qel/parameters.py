"""The arguments of the models, each declared once.

`prepare_adult` and `prepare_child` check their arguments by these declarations; the
population table's columns, the command line's options, the web request schemas, the
arguments plans take as they are and the inputs bands may vary are all read from them.
A new model argument is one more `Argument` here (and a parameter of the model).
"""

import dataclasses
import textwrap
from collections.abc import Callable
from typing import Any, Literal

from . import checks as check
from . import units
from .typing import ArrayTest, FloatArray


class _Required:
    """The default of an argument that has none: it must be given."""

    def __repr__(self) -> str:
        return "REQUIRED"


REQUIRED: Any = _Required()

# "individual": one number for everybody or one per individual; "time": those forms, or
# values over time; "run": one value for the whole run.
Kind = Literal["individual", "time", "run"]


@dataclasses.dataclass(frozen=True)
class Argument:
    """One argument of a model.

    `expected` and `ok` are the check (the expectation a message states, and the test of
    the values); `help` says what the argument is, for the command line and the web,
    where "{default}" stands for the default. `vary` is how bands may vary it (the kind
    and the code of its random stream), `cli` how the command line reads one token, and
    `constant` the expectation where plans and estimates hold it constant.
    """

    name: str
    unit: str
    default: Any
    help: str
    kind: Kind = "individual"
    expected: str = ""
    ok: ArrayTest = lambda x: True  # noqa: E731
    vary: tuple[str, int] | None = None
    cli: Callable[[str], Any] | None = None
    cli_help: str | None = None
    metavar: str | None = None
    constant: str | None = None
    constant_help: str | None = None

    @property
    def required(self) -> bool:
        return self.default is REQUIRED

    @property
    def option(self) -> str:
        return "--" + self.name.replace("_", "-")

    def text(self, cli: bool = False, constant: bool = False) -> str:
        """The help text, with the default filled in: for the command line, or where plans
        hold the argument `constant`."""
        text = (self.constant_help or "") if constant else self.help
        text = (self.cli_help or text) if cli and not constant else text
        if not cli:
            # argparse formats help with %, so a per cent sign is written twice there.
            text = text.replace("%%", "%")
        return text.format(default=f"{self.default:g}" if isinstance(self.default, float)
                           else self.default)

    def checked(self, value: object) -> FloatArray:
        """The checked value of a per-individual argument, one entry per individual."""
        if self.name == "sex":
            return check.sex(value)
        return check.per_individual(self.name, value, self.expected, self.ok)

    def held(self, value: object) -> FloatArray:
        """The checked value of an argument over time that plans hold constant."""
        assert self.constant is not None
        return check.per_individual(self.name, value, f"{self.constant}, one for everybody "
                                    "or one per individual", self.ok)


def _mass(name: str, default: Any, help: str, cli_help: str,
          vary: tuple[str, int] | None = None) -> Argument:
    return Argument(name, "kg", default, help, expected="more than 0 kg", ok=lambda x: x > 0,
                    cli=units.mass, cli_help=cli_help, vary=vary)


def _height(default: Any, help: str, cli_help: str) -> Argument:
    return Argument("height", "m", default, help, ok=lambda x: (x > 0) & (x <= 3),
                    expected="in metres, above 0 and at most 3 (not centimetres)",
                    cli=units.length, cli_help=cli_help)


_SEX = Argument("sex", "", REQUIRED, '"male", "female", or 0 or 1',
                cli_help="male, female, or 0 or 1")
_RUN = (
    Argument("days", "days", 365.0, "length of the run in days (default {default})",
             kind="run"),
    Argument("dt", "days", 1.0, "integration step in days (default {default})", kind="run"),
    Argument("interpolation", "", "Linear", "how {{day}}:{{value}} points are joined: "
             "Linear (default), Exponential, Logarithmic, Stepwise_L, Stepwise_R",
             kind="run"),
)
_CHANGE = "numbers or day:value points"

ADULT: tuple[Argument, ...] = (
    _mass("weight", REQUIRED, "body weight at the start, kg",
          "body weight at the start, kg (or 210lb)"),
    _height(REQUIRED, "height, m", "height, m (or 180cm, 5ft9in, 69in)"),
    Argument("age", "years", REQUIRED, "age at the start, years",
             expected="an age of at least 0 years", ok=lambda x: x >= 0),
    _SEX,
    Argument("pal", "", 1.5, "physical activity level (default {default})",
             expected="a physical activity level from 1 to 5",
             ok=lambda x: (x >= 1) & (x <= 5), vary=("absolute", 1)),
    Argument("carb_fraction", "", 0.5, "carbohydrate share of the diet from day 0 "
             "(default {default})", expected="a share from 0 to 1",
             ok=lambda x: (x >= 0) & (x <= 1)),
    Argument("baseline_carb_fraction", "", None, "carbohydrate share before day 0 "
             "(default: that from day 0)", expected="a share above 0 and at most 1",
             cli_help="carbohydrate share before day 0 (default: --carb-fraction)",
             ok=lambda x: (x > 0) & (x <= 1)),
    Argument("baseline_intake", "kcal/day", None, "energy intake before day 0, kcal/day "
             "(default: from resting expenditure and activity)", expected="more than 0 "
             "kcal/day", ok=lambda x: x > 0, vary=("relative", 3)),
    _mass("baseline_fat", None, "fat mass on day 0, kg (default: estimated)",
          "fat mass on day 0, kg or lb (default: estimated)", vary=("relative", 2)),
    Argument("intake_change", "kcal/day", 0.0, "change of energy intake, kcal/day: "
             + _CHANGE, kind="time", expected="a finite number", metavar="CHANGE",
             vary=("adherence", 4)),
    Argument("sodium_change", "mg/day", 0.0, "change of sodium intake, mg/day: " + _CHANGE,
             kind="time", expected="a finite number", metavar="CHANGE",
             constant="a constant in mg/day",
             constant_help="constant change of sodium intake, mg/day (default {default})"),
    Argument("activity_change", "", 0.0, "relative change of the energy spent on physical "
             "activity: 0.2 or 20%% for 20 %% more, -0.1 (or --activity-change=-10%%) for "
             "10 %% less; " + _CHANGE, kind="time",
             expected="a relative change of at least -1 (0.2 is 20 % more activity)",
             ok=lambda x: x >= -1, vary=("adherence", 8), cli=units.fractions,
             metavar="CHANGE", constant="a constant relative change of at least -1",
             constant_help="constant relative change of the energy spent on physical "
                           "activity, kept throughout: 0.2 or 20%% for 20 %% more "
                           "(default {default})"),
    *_RUN,
)

CHILD: tuple[Argument, ...] = (
    Argument("age", "years", REQUIRED, "age at the start, years",
             expected="an age from 0 to 18 years", ok=lambda x: (x >= 0) & (x <= 18)),
    _SEX,
    _mass("weight", None, "body weight at the start, kg, split into fat and fat-free mass "
          "by BMI, age and sex; or give the two masses", "body weight at the start, kg (or "
          "60lb), split into fat and fat-free mass by BMI, age and sex; or give the two "
          "masses"),
    _mass("fat_free_mass", None, "fat-free mass at the start, kg",
          "fat-free mass at the start, kg (or 60lb)", vary=("relative", 6)),
    _mass("fat_mass", None, "fat mass at the start, kg", "fat mass at the start, kg (or 15lb)",
          vary=("relative", 5)),
    _height(None, "height at the start, m (default: the reference median for age and sex)",
            "height at the start, m (or 140cm, 4ft7in; default: the reference median for "
            "age and sex)"),
    Argument("intake", "kcal/day", "maintenance", "energy intake, kcal/day: maintenance "
             "(the default: what keeps each child on their BMI centile, from 2 years), "
             "reference (the average child's of that age and sex), numbers or day:value "
             "points", kind="time", expected="an intake of at least 0 kcal/day",
             ok=lambda x: x >= 0, vary=("adherence", 7)),
    Argument("intake_change", "kcal/day", 0.0, "change added to the intake, kcal/day: "
             + _CHANGE, kind="time", expected="a finite number", metavar="CHANGE",
             vary=("adherence", 9)),
    *_RUN,
    Argument("reference", "", "cdc", "growth reference for height and BMI centiles "
             "(default {default})", kind="run"),
    Argument("cutoffs", "", "population", "weight-status cut-offs: population (default: "
             "for monitoring populations) or clinical (for one child; with uk-who, "
             "overweight from the 91st centile and obesity from the 98th, not the 85th and "
             "95th)", kind="run"),
)

MODELS: dict[str, tuple[Argument, ...]] = {"adult": ADULT, "child": CHILD}

# Where each child's intake comes from, by code: the `intake` given, the reference intake
# for age and sex, or the intake that keeps the child's BMI z-score. The words after the
# first are what a child's `intake` may say instead of a number.
INTAKE_SOURCES = ("given", "reference", "maintenance")


def argument(model: str, name: str) -> Argument:
    """The declaration of `name` among `model`'s arguments."""
    return next(a for a in MODELS[model] if a.name == name)


def required(model: str) -> tuple[str, ...]:
    """The arguments every individual needs."""
    return tuple(a.name for a in MODELS[model] if a.required)


def columns(model: str) -> tuple[str, ...]:
    """The arguments a population table may hold, one value per individual."""
    return tuple(a.name for a in MODELS[model] if a.kind != "run")


def changing(model: str) -> tuple[str, ...]:
    """The arguments that may change over time."""
    return tuple(a.name for a in MODELS[model] if a.kind == "time")


def vary(model: str) -> dict[str, tuple[str, int]]:
    """What bands may vary, and how (see `qel.uncertainty`)."""
    varied = sorted((a.vary[1], a.name, a.vary) for a in MODELS[model] if a.vary is not None)
    return {name: how for _, name, how in varied}


def held_text() -> str:
    """The arguments plans and estimates take as they are, for their docstrings."""
    as_is = [a.name for a in ADULT if a.kind == "individual" and not a.required]
    constant = [f"{a.name} ({a.constant}, one for everybody or one per individual)"
                for a in ADULT if a.constant]
    return ", ".join([*as_is, "dt", *constant[:-1]]) + " and " + constant[-1]


def document(doc: str | None) -> str:
    """`doc` with "{held}" spelled out, wrapped as a numpydoc parameter's text."""
    assert doc is not None
    indent = " " * 8
    text = textwrap.fill(held_text(), 80, initial_indent=indent, subsequent_indent=indent)
    return doc.replace(indent + "{held}", text)


def held(model: str = "adult") -> tuple[str, ...]:
    """The arguments plans and estimates take as they are, besides the body: the optional
    per-individual ones and those over time they hold constant."""
    return tuple(a.name for a in MODELS[model]
                 if (a.kind == "individual" and not a.required) or a.constant)
