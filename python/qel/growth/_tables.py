"""The LMS tables of the growth references, and their lookup by age and sex.

CDC 2000's tables are qel's own, in `qel/data`; UK-WHO's are read from rcpchgrowth's data
files, installed with the extra ``qel[uk-who]``.
"""

import csv
import dataclasses
import functools
import importlib.util
import json
from pathlib import Path

import numpy as np
import numpy.typing as npt

from .. import extras, notices
from ..typing import FloatArray

REFERENCES = ("cdc", "uk-who")
MEASUREMENTS = ("height", "bmi")


# Where the children's references end, years; from this age adults' definitions apply.
ADULT_AGE = 20.0
# Values worked on at a time, so that temporaries stay in the caches (`lms_rows`,
# `child_series`).
BLOCK = 8192


class ReferenceAgeWarning(UserWarning):
    """Some ages (or sex codes) have no growth reference; their values are NaN."""


@dataclasses.dataclass(frozen=True)
class _Table:
    """One LMS table of one measurement for both sexes, rows by increasing age."""

    age: FloatArray  # years; both sexes have the same rows
    key: FloatArray  # the ages rounded to 4 decimals, as the lookup matches them
    values: FloatArray  # (sex, column, row): L, M, S, and sigma for CDC body mass index
    linear: bool  # interpolated linearly only (the CDC body mass index table)


@dataclasses.dataclass(frozen=True)
class _Piece:
    """The ages [lo, hi) (or [lo, hi] when `closed`) that one data file serves."""

    lo: float
    hi: float
    closed: bool
    file: str  # qel's own tables are CSV files in DATA_DIRECTORY, rcpchgrowth's JSON


# qel's own tables: CSV files whose comment lines give their source and terms.
DATA_DIRECTORY = Path(__file__).parent.parent / "data"

# 14 days after term as a decimal age; UK-WHO's body mass index starts there.
_TWO_WEEKS = ((42 * 7) - (40 * 7)) / 365.25
# 25 weeks of gestation as a decimal age, where UK-WHO's length starts.
_GESTATION_25_WEEKS = ((25 * 7) - (40 * 7)) / 365.25

_PIECES: dict[tuple[str, str], tuple[_Piece, ...]] = {
    ("cdc", "height"): (_Piece(0.0, 2.0, False, "cdc2000_infant_length.csv"),
                        _Piece(2.0, 20.0, True, "cdc2000_stature.csv")),
    ("cdc", "bmi"): (_Piece(2.0, 20.0, True, "cdc2000_bmi.csv"),),
    ("uk-who", "height"): (_Piece(_GESTATION_25_WEEKS, _TWO_WEEKS, False, "uk90_preterm.json"),
                           _Piece(_TWO_WEEKS, 2.0, False, "who/who_infants.json"),
                           _Piece(2.0, 4.0, False, "who/who_children.json"),
                           _Piece(4.0, 20.0, True, "uk90_child.json")),
    ("uk-who", "bmi"): (_Piece(_TWO_WEEKS, 2.0, False, "who/who_infants.json"),
                        _Piece(2.0, 4.0, False, "who/who_children.json"),
                        _Piece(4.0, 20.0, True, "uk90_child.json")),
}

REFERENCE_NAMES = {"cdc": "CDC 2000", "uk-who": "UK-WHO"}
# What the z-scores and centiles of each reference are, for labels: above the 95th centile
# CDC's z-scores are those of its 2022 extended BMI-for-age method, not of the 2000 LMS.
REFERENCE_LABELS = {
    "cdc": "CDC 2000 (BMI above the 95th centile by CDC's 2022 extended method)",
    "uk-who": "UK-WHO (WHO 2006 to 4 years, UK90 from 4)"}
# The youngest age (years) with a BMI reference.
BMI_FROM = {"cdc": 2.0, "uk-who": _TWO_WEEKS}
_RANGES = {("cdc", "height"): "0 to 20", ("cdc", "bmi"): "2 to 20",
           ("uk-who", "height"): "0 to 20", ("uk-who", "bmi"): "0.04 (2 weeks) to 20"}


def _data_directory() -> Path:
    """rcpchgrowth's data files, found without importing it: its import loads every
    table it has."""
    spec = importlib.util.find_spec("rcpchgrowth")
    if spec is None or not spec.submodule_search_locations:
        raise extras.missing("uk-who")
    return Path(list(spec.submodule_search_locations)[0]) / "data_tables"


def bundled_rows(file: str) -> dict[str, dict[str, list[float]]]:
    """The rows of one of qel's own tables, by sex: "age" and the LMS columns."""
    with open(DATA_DIRECTORY / file, encoding="utf-8", newline="") as f:
        rows = list(csv.reader(line for line in f if not line.startswith("#")))
    header = rows[0]
    out: dict[str, dict[str, list[float]]] = {
        sex: {c: [] for c in header[1:]} for sex in ("male", "female")}
    for row in rows[1:]:
        for c, cell in zip(header[1:], row[1:]):
            out[row[0]][c].append(float(cell))
    return out


def _rcpchgrowth_rows(file: str, measurement: str) -> dict[str, dict[str, list[float]]]:
    """The rows of one of rcpchgrowth's tables, by sex, as `bundled_rows` gives them."""
    with open(_data_directory() / file, encoding="utf-8") as f:
        data = json.load(f)["measurement"][measurement]
    columns = ["L", "M", "S"] + (["sigma"] if "sigma" in data["male"][0] else [])
    return {sex: {"age": [r["decimal_age"] for r in data[sex]],
                  **{c: [r[c] for r in data[sex]] for c in columns}}
            for sex in ("male", "female")}


@functools.cache
def _table(file: str, measurement: str) -> _Table:
    own = file.endswith(".csv")
    rows = bundled_rows(file) if own else _rcpchgrowth_rows(file, measurement)
    columns = [c for c in rows["male"] if c != "age"]
    ages = [np.array(rows[sex]["age"], dtype=np.float64) for sex in ("male", "female")]
    values = np.array([[rows[sex][c] for c in columns] for sex in ("male", "female")],
                      dtype=np.float64)
    age = ages[0]
    # The lookup relies on both: one row index serves both sexes, and an age can match
    # (to 4 decimals) only the row just below it or the one just above.
    if not np.array_equal(ages[0], ages[1]) or not (np.diff(age) > 2e-4).all():
        where = f"qel's {file}" if own else f"rcpchgrowth's {file} ({measurement})"
        raise RuntimeError(f"{where} is not laid out as expected: its rows must be the same "
                           "ages for both sexes, more than 0.0002 year apart")
    return _Table(age=age, key=np.array([round(a, 4) for a in age.tolist()]), values=values,
                  linear="sigma" in columns)


def _round4(x: FloatArray) -> FloatArray:
    """`round(x, 4)` as Python rounds each float (exactly, from its decimal value)."""
    out: FloatArray = np.round(x, 4)
    # Where x * 1e4 lies this near a half, its own rounding may have moved it across.
    scaled = x * 1e4
    near = np.abs(scaled - np.floor(scaled) - 0.5) < 1e-6
    if near.any():
        out[near] = [round(v, 4) for v in x[near].tolist()]
    return out


def _lookup(t: _Table, age: FloatArray, female: "npt.NDArray[np.intp]",
            clamp: bool) -> FloatArray:
    """The columns of table `t` (one row each) at each age (1-D) and sex (0 male, 1
    female), as rcpchgrowth finds them; NaN where it has none.

    A row whose age equals the age to 4 decimals is taken as it is. Otherwise the
    columns are interpolated cubically through the two rows on each side (Lagrange's
    form, as rcpchgrowth writes it), or linearly in a table's first and last interval
    and in tables interpolated linearly only. Each value is a weighted sum of four
    rows, so that every age is done at once.

    With `clamp`, ages beyond the table's first or last row take that row.
    """
    if clamp:
        # UK-WHO's WHO tables stop half a day short of 2 years on either side. At exactly
        # 2 years rcpchgrowth takes the child table's first row; it has nothing for the
        # ages in between, which take the nearest row here, so that a child growing
        # through 2 years keeps a height and a status. Everywhere rcpchgrowth gives a
        # value this changes nothing: such an age matches the edge row to 4 decimals.
        age = np.clip(age, t.age[0], t.age[-1])
    rows = len(t.age)
    key = _round4(age)
    below = np.maximum(np.searchsorted(t.age, age, side="left") - 1, 0)
    at_below = t.key[below] == key
    at_above = ~at_below & (t.key[np.minimum(below + 1, rows - 1)] == key)
    exact = at_below | at_above
    cubic = ~exact & (below >= 1) & (below < rows - 2) & (not t.linear)
    # rcpchgrowth fails outside the two rows it interpolates between.
    linear = ~exact & ~cubic & (below + 1 < rows) & (age >= t.age[below])
    index = [np.clip(below + k, 0, rows - 1) for k in (-1, 0, 1, 2)]
    a0, a1, a2, a3 = (t.age[i] for i in index)
    with np.errstate(divide="ignore", invalid="ignore"):
        tt0, tt1, tt2, tt3 = age - a0, age - a1, age - a2, age - a3
        t01, t02, t03 = a0 - a1, a0 - a2, a0 - a3
        t12, t13, t23 = a1 - a2, a1 - a3, a2 - a3
        span = a2 - a1
        w0 = np.where(cubic, tt1 * tt2 * tt3 / t01 / t02 / t03, 0.0)
        w1 = np.where(cubic, -(tt0 * tt2 * tt3 / t01 / t12 / t13),
                      np.where(linear, (a2 - age) / span, np.where(at_below, 1.0, 0.0)))
        w2 = np.where(cubic, tt0 * tt1 * tt3 / t02 / t12 / t23,
                      np.where(linear, (age - a1) / span, np.where(at_above, 1.0, 0.0)))
        w3 = np.where(cubic, -(tt0 * tt1 * tt2 / t03 / t13 / t23), 0.0)
    w1[~(exact | cubic | linear)] = np.nan
    n_columns = t.values.shape[1]
    flat = t.values.reshape(-1)
    out = np.empty((n_columns, len(age)))
    for c in range(n_columns):
        base = (female * n_columns + c) * rows
        p0, p1, p2, p3 = (flat[base + i] for i in index)
        # Weights of 0 leave a row's value out exactly: a matched row is taken as it is.
        out[c] = ((p0 * w0 + p1 * w1) + p2 * w2) + p3 * w3
    return out


def check_reference(reference: str) -> str:
    if not isinstance(reference, str) or reference.lower() not in REFERENCES:
        raise ValueError(f'reference must be "cdc" or "uk-who", got {reference!r}')
    if reference.lower() == "uk-who":
        _data_directory()  # before any work: its tables come with an extra
    return reference.lower()


def lms_keys(reference: str, measurement: str) -> tuple[str, ...]:
    return ("l", "m", "s", "sigma") if (reference, measurement) == ("cdc", "bmi") else (
        "l", "m", "s")


def lms_rows(reference: str, measurement: str, age: FloatArray,
              sex: FloatArray) -> FloatArray:
    """L, M, S (and sigma) as rows, at each age and sex code (1-D); NaN where the
    reference has no value."""
    female = (sex == 1.0).astype(np.intp)
    out = np.full((len(lms_keys(reference, measurement)), age.size), np.nan)
    # In blocks, so that the lookup's many temporaries stay in the processor's caches.
    for start in range(0, age.size, BLOCK):
        block = slice(start, start + BLOCK)
        a, f = age[block], female[block]
        for piece in _PIECES[reference, measurement]:
            with np.errstate(invalid="ignore"):
                upper = (a <= piece.hi) if piece.closed else (a < piece.hi)
                at = (a >= piece.lo) & upper
            table = _table(piece.file, measurement)
            if at.all():  # the usual case: one table serves every age
                out[:, block] = _lookup(table, a, f, reference == "uk-who")
            elif at.any():
                out[:, start + np.flatnonzero(at)] = _lookup(table, a[at], f[at],
                                                             reference == "uk-who")
    out[:, (sex != 0.0) & (sex != 1.0)] = np.nan
    return out


class Missing:
    """Counts the values without a reference, to warn once about all of them."""

    def __init__(self, reference: str, measurement: str) -> None:
        self.reference, self.measurement = reference, measurement
        self.count = self.size = 0
        self.odd_sex = False

    def add(self, m: FloatArray, age: FloatArray, sex: FloatArray) -> None:
        missing = np.isnan(m) & ~np.isnan(age)
        self.count += int(missing.sum())
        self.size += missing.size
        self.odd_sex = self.odd_sex or bool((missing & (sex != 0.0) & (sex != 1.0)).any())

    def warn(self) -> None:
        if self.count:
            what = "height" if self.measurement == "height" else "body mass index"
            notices.warn(
                f"{self.count} of {self.size} values have no "
                f"{REFERENCE_NAMES[self.reference]} {what} reference (ages {_RANGES[self.reference, self.measurement]} years"
                + (", sex codes 0 and 1 only" if self.odd_sex else "") + "); they are NaN",
                # Shown at the caller's line, outside this package.
                ReferenceAgeWarning, skip_file_prefixes=(str(Path(__file__).parent.parent),))


def joins(reference: str) -> tuple[float, ...]:
    """Ages (years) where `reference` passes from one table to the next, for height or
    body mass index: CDC at 2 years (WHO 2006 heights below), UK-WHO at 2 weeks, 2 years
    (WHO 2006 infants to children: length to height) and 4 years (WHO 2006 to UK90). The
    centile curves may step there.

    The tables are kept as published, as the UK-WHO charts draw them. At 4 years UK-WHO's
    heights at a z-score from -2 to 2 drop by 0.67 to 1.01 cm (boys) and 0.63 to 1.75 cm
    (girls), and its BMI centile curves rise by 0.40 to 0.63 kg/m²: a boy with a BMI of
    18.0 is "Obesity" at 3.999 years and "Overweight" at 4 (the 95th centile goes from
    17.62 to 18.08), and a weight held through the join gives a higher BMI from 4 by the
    height lost. `qel.child`'s own baseline moves the child from one side's centile to the
    other's over 30 days centred on the join."""
    reference = check_reference(reference)
    ages = {piece.lo for m in MEASUREMENTS for piece in _PIECES[reference, m][1:]}
    return tuple(sorted(ages))
