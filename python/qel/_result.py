"""Simulation results: NumPy series with tables, figures and a short summary."""

import numbers
from collections.abc import Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from . import checks as check
from . import extras
from .series import (LABEL_DTYPES, LABELS, category_attrs, category_codes, ids_coord,
                     series_attrs, series_of)
from .display import check_units, figure, mass_unit, scale, table
from .typing import FloatArray, KeepDays

if TYPE_CHECKING:
    import pandas as pd
    import xarray as xr
    from matplotlib.figure import Figure

_CATEGORY_DTYPE = LABEL_DTYPES["BMI_Category"]

# Keys of the kernel's dictionaries that describe the run rather than a series.
_NOT_SERIES = ("Time", "Correct_Values", "Model_Type")


class Selection:
    """Which series and which days to keep of a run.

    `series` is None for all, or names such as "Body_Weight" (any case). `keep_days` is
    "all", "last", a number N (every N-th day from day 0, and the last day of the run) or a
    sequence of days.

    Examples
    --------
    >>> s = qel.Selection("adult", ["body_weight"], keep_days="last")
    >>> s.series, s.keep_days
    (('Body_Weight',), 'last')
    >>> s.columns(np.arange(5.0))
    array([4])
    """

    series: tuple[str, ...] | None
    keep_days: str | float | tuple[float, ...]

    def __init__(self, model: str, series: str | Sequence[str] | None = None,
                 keep_days: KeepDays = "all") -> None:
        names = series_of(model)
        if series is not None:
            if isinstance(series, str):
                series = [series]
            lookup = {n.lower(): n for n in names}
            wanted = set()
            for s in series:
                if not isinstance(s, str) or s.lower() not in lookup:
                    raise ValueError(f"series must be names of the {model} model's series "
                                     f"({', '.join(names)}), got {check.show(s)}")
                wanted.add(lookup[s.lower()])
            self.series = tuple(n for n in names if n in wanted)
        else:
            self.series = None
        if isinstance(keep_days, str) and keep_days.lower() in ("all", "last"):
            self.keep_days = keep_days.lower()
        elif isinstance(keep_days, numbers.Real) and not isinstance(keep_days, bool):
            self.keep_days = check.scalar("keep_days", keep_days, "a number of days above 0",
                                          lambda x: x > 0)
        else:
            days = check.numeric_array(
                "keep_days", keep_days, '"all", "last", every how many days, or a list of days')
            if days.ndim != 1:
                raise ValueError(f"keep_days must be a 1-D list of days, got {check.show(days)}")
            self.keep_days = tuple(days.tolist())

    def columns(self, time: FloatArray) -> "npt.NDArray[np.intp] | None":
        """Indices of the kept time points of `time` (days), or None for all of them."""
        k = self.keep_days
        if isinstance(k, str):
            return None if k == "all" else np.array([len(time) - 1])
        # Times add up the step, so allow for rounding when matching days.
        tol = 1e-6
        if isinstance(k, tuple):
            cols = []
            for day in k:
                hit = np.flatnonzero(np.abs(time - day) < tol)
                if len(hit) == 0:
                    raise ValueError(f"keep_days asks for day {day:g}, which is not a time point "
                                     f"of this run (days {time[0]:g} to {time[-1]:g}, "
                                     f"step {time[1] - time[0] if len(time) > 1 else 0:g})")
                cols.append(hit[0])
            return np.unique(cols)
        # Every N-th day, and the end of the run, which is what people look at first.
        every = np.flatnonzero(np.abs(time - k * np.round(time / k)) < tol)
        return np.union1d(every, [len(time) - 1]) if len(time) else every


class Result:
    """The series of one simulation: one row per individual, one column per time point.

    Series are NumPy arrays reachable as ``result["Body_Weight"]`` or
    ``result.body_weight``; ``result.time`` holds the days of the time points.

    Examples
    --------
    >>> r = qel.adult(weight=[80, 95], height=[1.8, 1.65], age=[40, 55],
    ...               sex=["male", "female"], days=365, intake_change=-250)
    >>> r["Body_Weight"].shape, r.time.tolist()[-1]
    ((2, 366), 365.0)
    >>> r.body_weight[:, -1].round(2)
    array([73.13, 88.24])
    >>> kept = r.select("Body_Weight", keep_days=90)
    >>> kept.time
    array([  0.,  90., 180., 270., 360., 365.])
    >>> kept.to_frame().shape
    (12, 3)
    """

    model: str
    time: FloatArray
    series: dict[str, "npt.NDArray[Any]"]
    individuals: "npt.NDArray[Any]"
    ids: "npt.NDArray[Any] | None"

    def __init__(self, model: str, time: FloatArray, series: dict[str, "npt.NDArray[Any]"],
                 individuals: "npt.ArrayLike | None" = None,
                 ids: "npt.NDArray[Any] | None" = None) -> None:
        self.model = model
        self.time = time
        self.series = series
        n = len(next(iter(series.values()))) if series else 0
        self.individuals = np.arange(n) if individuals is None else np.asarray(individuals)
        self.ids = ids

    @classmethod
    def from_kernel(cls, out: Mapping[str, Any], model: str,
                    selection: Selection | None = None) -> "Result":
        """A result from a kernel dictionary, keeping only what `selection` asks for."""
        time = out["Time"]
        cols = None if selection is None else selection.columns(time)
        keep = None if selection is None else selection.series
        series: dict[str, npt.NDArray[Any]] = {}
        for name, value in out.items():
            if name in _NOT_SERIES or (keep is not None and name not in keep):
                continue
            if name == "BMI_Category":
                rows = value if cols is None else [[row[j] for j in cols] for row in value]
                width = len(time) if cols is None else len(cols)
                value = np.array(rows, dtype=_CATEGORY_DTYPE).reshape(len(rows), width)
            elif cols is not None:
                value = value[:, cols]
            series[name] = value
        return cls(model, time if cols is None else time[cols], series)

    @classmethod
    def concat(cls, results: Sequence["Result"]) -> "Result":
        """One result holding the individuals of several results of the same run."""
        first = results[0]
        ids = None if first.ids is None else np.concatenate(
            [r.ids for r in results if r.ids is not None])
        return cls(first.model, first.time,
                   {k: np.concatenate([r.series[k] for r in results]) for k in first.series},
                   np.concatenate([r.individuals for r in results]), ids)

    def take(self, index: Any) -> "Result":
        """The result for the individuals at `index` only."""
        return Result(self.model, self.time, {k: v[index] for k, v in self.series.items()},
                      self.individuals[index], None if self.ids is None else self.ids[index])

    @property
    def n_individuals(self) -> int:
        return len(self.individuals)

    def keys(self) -> list[str]:
        return ["Time", *self.series]

    def _key(self, name: object) -> str:
        if isinstance(name, str):
            for key in self.keys():
                if key.lower() == name.lower():
                    return key
        raise KeyError(f"{name!r} is not a series of this result; it has {', '.join(self.keys())}")

    def __getitem__(self, name: str) -> "npt.NDArray[Any]":
        key = self._key(name)
        return self.time if key == "Time" else self.series[key]

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and name.lower() in (k.lower() for k in self.keys())

    def __iter__(self) -> Iterator[str]:
        return iter(self.keys())

    def __getattr__(self, name: str) -> "npt.NDArray[Any]":
        # Only series names reach here; the instance's own fields are found before.
        if name.startswith("_") or "series" not in vars(self):
            raise AttributeError(name)
        try:
            return self[name]
        except KeyError as e:
            raise AttributeError(e.args[0]) from None

    def __dir__(self) -> list[str]:
        return [*super().__dir__(), *(k.lower() for k in self.series)]

    def to_dict(self) -> dict[str, "npt.NDArray[Any]"]:
        return {key: self[key] for key in self.keys()}

    def select(self, series: str | Sequence[str] | None = None,
               keep_days: KeepDays = "all") -> "Result":
        """A result with only the chosen series (names) and days (see `Selection`)."""
        sel = Selection(self.model, series, keep_days)
        cols = sel.columns(self.time)
        keep = [k for k in self.series if sel.series is None or k in sel.series]
        missing = set(sel.series or ()) - set(self.series)
        if missing:
            raise ValueError(f"this result does not hold {', '.join(sorted(missing))}")
        return Result(self.model, self.time if cols is None else self.time[cols],
                      {k: self.series[k] if cols is None else self.series[k][:, cols]
                       for k in keep}, self.individuals, self.ids)

    def columns(self) -> dict[str, "npt.NDArray[Any]"]:
        """The result in long form: one entry per individual and time point.

        Returns a dict of 1-D arrays: "Individual", "id" when the individuals have ids,
        "Time", then each series.
        """
        n, t = self.n_individuals, len(self.time)
        out: dict[str, npt.NDArray[Any]] = {"Individual": np.repeat(self.individuals, t)}
        if self.ids is not None:
            out["id"] = np.repeat(self.ids, t)
        out["Time"] = np.tile(self.time, n)
        for k, v in self.series.items():
            out[k] = v.reshape(-1)
        return out

    def to_frame(self) -> "pd.DataFrame":
        """A pandas DataFrame with one row per individual and time point."""
        extras.need("pandas")
        import pandas as pd

        cols: dict[str, Any] = self.columns()
        for name, labels in LABELS.items():
            if name in cols:
                cols[name] = pd.Categorical.from_codes(category_codes(cols[name], labels),
                                                       pd.Index(labels))
        return pd.DataFrame(cols)

    def to_xarray(self) -> "xr.Dataset":
        """An xarray Dataset with dimensions ``individual`` and ``time``.

        Coordinates are ``time`` (days), ``individual`` (the position in the population)
        and ``id`` when the individuals have ids; each series is a variable with its unit
        in ``attrs["units"]``. "BMI_Category" holds integer codes whose labels are in
        ``attrs["flag_meanings"]``, in the order of ``attrs["flag_values"]``.
        """
        extras.need("xarray")
        import xarray as xr

        dims = ("individual", "time")
        coords: dict[str, Any] = {
            "time": ("time", self.time, {"long_name": "Time", "units": "days"}),
            "individual": ("individual", self.individuals,
                           {"long_name": "Position in the population"}),
        }
        if self.ids is not None:
            coords["id"] = ("individual", ids_coord(self.ids))
        data: dict[str, Any] = {}
        for name, values in self.series.items():
            if name in LABELS:
                data[name] = (dims, category_codes(values, LABELS[name]), category_attrs(name))
            else:
                data[name] = (dims, values, series_attrs(name))
        return xr.Dataset(data, coords, attrs={"model": self.model})

    def plot(self, series: str | Sequence[str] = "Body_Weight",
             individuals: Sequence[int] | None = None, units: str = "metric") -> "Figure":
        """A matplotlib figure of the chosen series over time, one line per individual.

        `series` is one name or several (one panel each); `individuals` picks rows by
        position (all by default); `units` "imperial" shows masses in lb and heights in
        inches.
        """
        units = check_units(units)
        names = [self._key(s) for s in ([series] if isinstance(series, str) else series)]
        for name in names:
            if name == "Time" or name in LABELS:
                raise ValueError(f"series must name numeric series, got {name!r}"
                                 + ("; plot Body_Mass_Index instead"
                                    if name in LABELS else ""))
        rows = range(self.n_individuals) if individuals is None else list(individuals)
        fig, axes, x = figure(names, self.time, units)
        names_of = self.ids if self.ids is not None else self.individuals
        for ax, name in zip(axes, names):
            for i in rows:
                ax.plot(x, self.series[name][i] * scale(name, units), linewidth=1.5 if len(rows) < 20 else 0.6,
                        label=f"individual {names_of[i]}")
        if 1 < len(rows) <= 10:
            axes[0].legend(fontsize="small")
        who = f"{len(rows)} individual" + ("s" if len(rows) != 1 else "")
        fig.suptitle(f"{self.model.capitalize()} model, {who}")
        return fig

    def summary(self, max_rows: int = 10, units: str = "metric") -> str:
        """Start and end weight, change and body mass index category, per individual;
        weights in kg, or in lb with `units` "imperial"."""
        if "Body_Weight" not in self.series or len(self.time) == 0:
            return repr(self)
        first, last = self.time[0], self.time[-1]
        w = self.series["Body_Weight"] * scale("Body_Weight", check_units(units))
        mass = mass_unit(units)
        headers = ["Individual", f"Weight day {first:g} ({mass})",
                   f"Weight day {last:g} ({mass})", f"Change ({mass})", "Change (%)"]
        extra = [k for k in ("Body_Mass_Index", "BMI_Category", "Weight_Status", "Obesity_Class")
                 if k in self.series]
        for k in extra:
            short = {"Body_Mass_Index": "BMI", "BMI_Category": "Category",
                     "Obesity_Class": "Obesity"}.get(k, "Status")
            headers += [f"{short} day {first:g}", f"{short} day {last:g}"]
        names_of = self.ids if self.ids is not None else self.individuals
        rows: list[list[str | float]] = []
        for i in range(min(self.n_individuals, max_rows)):
            start, end = w[i, 0], w[i, -1]
            row = [str(names_of[i]), start, end, end - start, 100 * (end - start) / start]
            for k in extra:
                row += [self.series[k][i, 0], self.series[k][i, -1]]
            rows.append(row)
        lines = [f"{self.model.capitalize()} model: {self.n_individuals} individual"
                 f"{'s' if self.n_individuals != 1 else ''}, days {first:g} to {last:g}"]
        lines.append(table(headers, rows))
        if self.n_individuals > max_rows:
            change = w[:, -1] - w[:, 0]
            lines.append(f"... {self.n_individuals - max_rows} more; change over everybody: "
                         f"mean {change.mean():.2f} {mass}, from {change.min():.2f} to "
                         f"{change.max():.2f} {mass}")
        return "\n".join(lines)

    __str__ = summary

    def __repr__(self) -> str:
        n = self.n_individuals
        return (f"<Result of the {self.model} model: {n} individual{'s' if n != 1 else ''}, "
                f"{len(self.time)} time points, series {', '.join(self.series)}>")
