"""Children's body mass index over the reference's centile curves (matplotlib).
"""

from collections.abc import Sequence
from typing import TYPE_CHECKING

import numpy as np

from .. import checks, extras, notices
from ..typing import Sex
from ._lms import value_for_z, z_for_centile
from ._status import CUTOFF_LABELS, centile_name, check_cutoffs, status_centiles
from ._tables import REFERENCE_LABELS, check_reference

if TYPE_CHECKING:
    from matplotlib.figure import Figure

    from .._result import Result


def bmi_chart(result: "Result", sex: Sex, reference: str = "cdc",
              individuals: Sequence[int] | None = None, cutoffs: str = "population") -> "Figure":
    """A figure of children's body mass index over age, drawn over the centile curves of
    the reference's weight-status cut-offs (`status_centiles` of `cutoffs`), one panel per
    sex, titled with the reference (for CDC, that above the 95th centile it follows CDC's
    2022 extended method) and the cut-offs.

    `result` is a child result holding "Age" and "Body_Mass_Index"; `sex` gives each
    child's sex as for `qel.child`; `individuals` picks rows by position (all by default).
    """
    extras.need("matplotlib")
    from matplotlib.figure import Figure

    reference = check_reference(reference)
    cutoffs = check_cutoffs(cutoffs)
    for name in ("Age", "Body_Mass_Index"):
        if name not in result:
            raise ValueError(f"result must hold the series Age and Body_Mass_Index, got "
                             f"{', '.join(result.series)}")
    n = result.n_individuals
    codes = checks.sex(sex)
    if len(codes) not in (1, n):
        raise ValueError(f"sex must give one value for everybody or one per individual "
                         f"({n}), got {len(codes)}")
    codes = np.broadcast_to(codes, (n,))
    rows = list(range(n)) if individuals is None else list(individuals)
    sexes = [c for c in (0.0, 1.0) if any(codes[i] == c for i in rows)]
    if not sexes:
        raise ValueError("sex must be male or female (0 or 1) for the charted individuals")
    fig = Figure(figsize=(7, 1.2 + 3.2 * len(sexes)), layout="constrained")
    axes = fig.subplots(len(sexes), 1, squeeze=False)[:, 0]
    age, bmi = result["Age"], result["Body_Mass_Index"]
    names_of = result.ids if result.ids is not None else result.individuals
    for ax, code in zip(axes, sexes):
        mine = [i for i in rows if codes[i] == code]
        span = np.linspace(age[mine].min(), age[mine].max(), 200)
        with notices.captured():
            # Ages the reference does not cover are simply left blank.
            for c, style in zip(status_centiles(reference, cutoffs), ("-", "--", ":")):
                ax.plot(span, value_for_z("bmi", z_for_centile(c), span, code, reference),
                        color="0.35", linestyle=style, linewidth=1, label=centile_name(c))
        for i in mine:
            ax.plot(age[i], bmi[i], linewidth=1.8 if len(mine) < 20 else 0.6,
                    label=f"individual {names_of[i]}" if len(mine) <= 10 else None)
        ax.set_title(f"{'Girls' if code else 'Boys'}: {REFERENCE_LABELS[reference]}\n"
                     f"{CUTOFF_LABELS[reference, cutoffs]}", fontsize="medium")
        ax.set_ylabel("Body mass index (kg/m²)")
        ax.set_xlabel("Age (years)")
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize="small")
    return fig
