"""Form fields of the pages: numbers in the person's units, and messages by field.

Fields are named like the arguments of qel's functions. With ``units=imperial`` weights
are in pounds and heights in inches; they are converted here, before qel sees them.
"""

from __future__ import annotations

import inspect
import math
import re
from collections.abc import Callable, Mapping, Sequence
from typing import Any

from .. import adult
from ..units import KG_PER_LB, M_PER_IN

# Activity levels by their plain description, with the physical activity level each gives;
# the library's default (1.5) is among them, and the pages start on it.
ACTIVITY = (("Mostly sitting", 1.4), ("Sitting, with some walking", 1.5),
            ("Light activity", 1.6), ("Moderate activity", 1.8), ("Very active", 2.0))
MASS_FIELDS = ("weight", "goal_weight", "fat_free_mass", "fat_mass", "baseline_fat")
LENGTH_FIELDS = ("height",)


def defaults(*functions: Callable[..., Any]) -> dict[str, Any]:
    """The defaults of the functions' keyword arguments, the first function's first: what a
    form field left empty means, taken from the functions the page calls."""
    out: dict[str, Any] = {}
    for f in reversed(functions):
        out.update({name: p.default for name, p in inspect.signature(f).parameters.items()
                    if p.default is not inspect.Parameter.empty})
    return out


# What the person is told when a field is left empty: the adult model's defaults.
ADULT_DEFAULTS = defaults(adult)


class Form:
    """The submitted fields, what they mean in qel's units, and the messages for each."""

    def __init__(self, values: Mapping[str, str], fields: Sequence[str]) -> None:
        self.values = {k: str(v) for k, v in values.items()}
        self.fields = tuple(fields)
        self.errors: dict[str, str] = {}
        self.general: list[str] = []
        self.units = "imperial" if self.values.get("units") == "imperial" else "metric"

    def text(self, name: str, default: str = "") -> str:
        return self.values.get(name, default).strip()

    def number(self, name: str, required: bool = True,
               default: float | None = None) -> float | None:
        """The field as a number in qel's units (kg, m), None (with a message) if it is not."""
        raw = self.text(name)
        if not raw:
            if required and default is None:
                self.errors.setdefault(name, f"{name} is required")
            return default
        try:
            value = float(raw)
        except ValueError:
            self.errors.setdefault(name, f"{name} must be a number, got {raw!r}")
            return None
        if not math.isfinite(value):
            self.errors.setdefault(name, f"{name} must be a finite number, got {raw!r}")
            return None
        if self.units == "imperial" and name in MASS_FIELDS:
            return value * KG_PER_LB
        if self.units == "imperial" and name in LENGTH_FIELDS:
            return value * M_PER_IN
        return value

    def refuse(self, message: str) -> None:
        """Put qel's message next to the field it names, or above the form."""
        field = self.field_of(message)
        if field is None:
            self.general.append(message)
        else:
            self.errors.setdefault(field, message)

    def field_of(self, message: str) -> str | None:
        first = re.match(r"[A-Za-z_]+", message)
        if first and first[0] in self.fields:
            return first[0]
        for name in sorted(self.fields, key=len, reverse=True):
            if re.search(rf"\b{re.escape(name)}\b", message):
                return name
        return None

    @property
    def ok(self) -> bool:
        return not self.errors and not self.general


def shown_mass(kg: float, units: str) -> float:
    return kg / KG_PER_LB if units == "imperial" else kg


def kcal_text(x: float) -> str:
    return f"{x:,.0f}" if math.isfinite(x) else "–"


def one_decimal(x: float) -> str:
    return f"{x:.1f}" if math.isfinite(x) else "–"


def exact(x: Any) -> str:
    """A number as the shortest text that reads back as the same double."""
    x = float(x)
    return repr(x) if math.isfinite(x) else ""


def kcal_about(x: float) -> str:
    """An intake to the nearest 10 kcal/day: the model's estimate is no finer than that."""
    return f"{10 * round(x / 10):,}" if math.isfinite(x) else "–"


def kcal_change_text(change: float) -> str:
    """A change of intake in words, against what the child eats now, to the nearest 10."""
    if not math.isfinite(change):
        return "–"
    tens = 10 * round(change / 10)
    if tens == 0:
        return "about what the child eats now"
    return f"about {abs(tens):,} kcal/day {'more' if tens > 0 else 'less'} than now"


def ordinal(centile: float) -> str:
    """A centile as an ordinal to one decimal: "74.6th", "96.1st"; "91st" when it is whole."""
    if not math.isfinite(centile):
        return "–"
    text = f"{centile:.1f}"
    if text.endswith(".0"):
        text = text[:-2]
        if int(text) % 100 in (11, 12, 13):
            return text + "th"
    # As growth charts write them: 0.4th, 91st, 99.6th; a decimal goes by its last digit.
    return text + {"1": "st", "2": "nd", "3": "rd"}.get(text[-1], "th")


def centile_range_text(low: float, high: float) -> str:
    """A range of centiles in words: "between the 74.6th and 95.4th centile"; an end
    beyond what one decimal says as "below the 0.1st" or "above the 99.9th"."""
    if not (math.isfinite(low) and math.isfinite(high)):
        return "–"
    bottom, top = low < 0.05, high >= 99.95
    if not (bottom or top):
        return f"between the {ordinal(low)} and {ordinal(high)} centile"
    start = "below the 0.1st" if bottom else f"the {ordinal(low)}"
    end = "above the 99.9th" if top else f"the {ordinal(high)}"
    return f"from {start} to {end} centile"


def loss_text(kg_per_week: float) -> str:
    """An average weight change in words: "loses 0.12 kg a week", "gains 0.05 kg a week"."""
    if not math.isfinite(kg_per_week):
        return "–"
    verb = "loses" if kg_per_week >= 0 else "gains"
    return f"{verb} {abs(kg_per_week):.2f} kg a week"


def signed_kg(x: float) -> str:
    """A change of mass with its sign, in kg to one decimal: "+1.2", "−0.8"."""
    if not math.isfinite(x):
        return "–"
    text = f"{abs(x):.1f}"
    if text == "0.0":
        return text
    return ("−" if x < 0 else "+") + text
