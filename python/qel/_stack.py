"""Scenarios' runs: the same individuals run under several sets of arguments.

The table is read and prepared once per scenario (each scenario checked here), and
every chunk of individuals is run under each scenario in the same kernel job (a
`Stack`), so a file holds each chunk of every scenario together and the scenarios see
exactly the same people; `split` takes a chunk's result apart again.
"""

import dataclasses
from collections.abc import Mapping, Sequence
from typing import Any

from . import checks as check
from ._result import Result, Selection


def check_scenarios(model: str, scenarios: object, columns: Sequence[str],
                    arguments: Sequence[str]) -> dict[str, dict[str, Any]]:
    """Scenarios as a dict of name to overriding arguments, checked by name: each sets
    some of the model's `arguments`, none of the table's `columns`."""
    if not isinstance(scenarios, Mapping) or not scenarios:
        raise ValueError("scenarios must be a non-empty dict of scenario name to a dict of "
                         f"arguments, got {check.show(scenarios)}")
    out = {}
    for name, over in scenarios.items():
        if not isinstance(name, str) or not name:
            raise ValueError(f"scenarios must be named by non-empty text, got {check.show(name)}")
        if not isinstance(over, Mapping):
            raise ValueError(f"scenarios[{name!r}] must be a dict of arguments, got "
                             f"{check.show(over)}")
        for key in over:
            if key in columns:
                raise ValueError(f"scenarios[{name!r}] sets {key}, which is a column of the "
                                 "table; a scenario may only set shared arguments")
            if key not in arguments:
                raise ValueError(f"scenarios[{name!r}] sets {check.show(key)}, which is not an "
                                 f"argument of the {model} model ({', '.join(arguments)})")
        out[name] = dict(over)
    return out


def reference_of(names: Mapping[str, Any], reference: str | None) -> str:
    """The reference scenario: the one named, else "baseline" if present, else the first."""
    if reference is None:
        return "baseline" if "baseline" in names else next(iter(names))
    if reference not in names:
        raise ValueError(f"reference must name a scenario ({', '.join(names)}), got "
                         f"{check.show(reference)}")
    return reference


def same_time(runs: Mapping[str, Any]) -> None:
    """Check that every scenario's run has the same time points as the first."""
    names = list(runs)
    first = runs[names[0]]
    for name in names[1:]:
        if (runs[name].steps, runs[name].dt) != (first.steps, first.dt):
            raise ValueError(f"scenarios[{name!r}] runs over other time points than "
                             f"{names[0]!r} ({runs[name].steps} steps of {runs[name].dt:g} "
                             f"days, not {first.steps} of {first.dt:g}); scenarios must share "
                             "days and dt")


@dataclasses.dataclass(frozen=True)
class Stack:
    """Several prepared runs of the same individuals, run together chunk by chunk.

    A chunk's result holds the rows of each run in turn; `split` takes them apart.
    """

    runs: tuple[Any, ...]
    drops: tuple[bool, ...] = ()

    @property
    def model(self) -> str:
        return str(self.runs[0].model)

    @property
    def n(self) -> int:
        return int(self.runs[0].n)

    @property
    def steps(self) -> int:
        return int(self.runs[0].steps)

    @property
    def dt(self) -> float:
        return float(self.runs[0].dt)

    def bytes_per_individual(self, selection: Selection) -> int:
        """A chunk holds each individual once per run."""
        return sum(int(r.bytes_per_individual(selection)) for r in self.runs)

    def take(self, index: Any) -> "Stack":
        return Stack(tuple(r.take(index) for r in self.runs))

    def chunk(self, index: Any) -> tuple["Stack", bool]:
        parts = [r.chunk(index) for r in self.runs]
        return Stack(tuple(p for p, _ in parts), tuple(d for _, d in parts)), False

    def run(self, selection: Selection | None = None, codes: bool = False) -> Result:
        results = []
        for r, drop in zip(self.runs, self.drops or (False,) * len(self.runs)):
            result = r.run(selection, codes=True) if codes else r.run(selection)
            results.append(result.take(slice(1, None)) if drop else result)
        stacked: Result = Result.concat(results)
        return stacked


def split(stacked: Result, parts: int, individuals: Any = None,
          ids: Any = None) -> list[Result]:
    """The results of each run of a `Stack`'s chunk: numbered as the chunk's
    individuals, or labelled with `individuals` (rows of the table) and `ids`."""
    rows = stacked.n_individuals // parts
    out = []
    for j in range(parts):
        piece = stacked if parts == 1 else stacked.take(slice(j * rows, (j + 1) * rows))
        if individuals is not None:
            piece.individuals = individuals
            piece.ids = ids
        else:
            piece.individuals = stacked.individuals[:rows]
        out.append(piece)
    return out
