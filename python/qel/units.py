"""Body measures with units, as the command line takes them: 210lb, 5ft9in, 69in; and
relative changes as fractions or percentages: 0.2, 20%.

A plain number is in SI units (kg, m), as everywhere in the Python API; a unit, when
given, is converted to them here and nowhere else. Each parser is an argparse `type`, so
a bad value is reported with the option's name: ``argument --weight: expected ...``.
"""

import argparse
import re

# Exact by definition: the international pound and inch.
KG_PER_LB = 0.45359237
M_PER_IN = 0.0254

_NUMBER = r"[0-9]+(?:\.[0-9]*)?(?:e[+-]?[0-9]+)?|\.[0-9]+(?:e[+-]?[0-9]+)?"
_MASS = re.compile(rf"(?P<value>{_NUMBER})\s*(?P<unit>kg|lbs?)", re.IGNORECASE)
_LENGTH = re.compile(rf"(?P<value>{_NUMBER})\s*(?P<unit>m|cm)", re.IGNORECASE)
_FEET_INCHES = re.compile(rf"(?:(?P<feet>{_NUMBER})\s*(?:ft|feet|foot))?\s*"
                          rf"(?:(?P<inches>{_NUMBER})\s*(?:in|inch|inches))?", re.IGNORECASE)


class Given(float):
    """A number of the command line in kg or m that remembers the unit it was written in,
    so that answers can come back in the person's units."""

    unit: str

    def __new__(cls, value: float, unit: str) -> "Given":
        out = super().__new__(cls, value)
        out.unit = unit
        return out


def _unitless(text: str) -> float | None:
    """The number of a text without a unit, or None when it has one."""
    try:
        return float(text)
    except ValueError:
        return None


def mass(text: str) -> float:
    """A mass in kg: a plain number of kg, or with a unit (95kg, 210lb, 210lbs)."""
    plain = _unitless(text)
    if plain is not None:
        return Given(plain, "kg")
    m = _MASS.fullmatch(text.strip())
    if m is None:
        raise argparse.ArgumentTypeError(
            f"expected kg as a plain number, or a mass with its unit such as 95kg or 210lb, "
            f"got {text!r}")
    value = float(m["value"])
    return Given(value, "kg") if m["unit"].lower() == "kg" else Given(value * KG_PER_LB, "lb")


def length(text: str) -> float:
    """A height in m: a plain number of m, or with units (180cm, 1.8m, 5ft9in, 69in, 6ft)."""
    plain = _unitless(text)
    if plain is not None:
        return Given(plain, "m")
    text = text.strip()
    m = _LENGTH.fullmatch(text)
    if m is not None:
        value = float(m["value"])
        return Given(value, "m") if m["unit"].lower() == "m" else Given(value / 100, "cm")
    m = _FEET_INCHES.fullmatch(text)
    if m is None or (m["feet"] is None and m["inches"] is None):
        raise argparse.ArgumentTypeError(
            f"expected m as a plain number, or a height with its units such as 180cm, "
            f"5ft9in or 69in, got {text!r}")
    inches = 12 * float(m["feet"] or 0) + float(m["inches"] or 0)
    return Given(inches * M_PER_IN, "in")



_PERCENT = re.compile(rf"(?P<value>[+-]?(?:{_NUMBER}))\s*%", re.IGNORECASE)


def fraction(text: str) -> float:
    """A relative change: a plain fraction (0.2, -0.1) or a percentage (20%, -10%)."""
    plain = _unitless(text)
    if plain is not None:
        return plain
    m = _PERCENT.fullmatch(text.strip())
    if m is None:
        raise argparse.ArgumentTypeError(
            f"expected a fraction such as 0.2 or a percentage such as 20%, got {text!r}")
    return float(m["value"]) / 100


def fractions(text: str) -> str:
    """Numbers or {day}:{value} points with each value a fraction or a percentage, written
    back with the percentages as fractions (repr keeps every bit): "0:0,90:20%" gives
    "0:0.0,90:0.2"."""
    items = []
    for item in text.split(","):
        day, colon, value = item.rpartition(":")
        items.append(f"{day}{colon}{fraction(value)!r}" if item.strip() else item)
    return ",".join(items)
