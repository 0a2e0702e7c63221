"""The estimate page: dated weights in, the intake of each interval out."""

from __future__ import annotations

import datetime
import re
from typing import Any

from fastapi import APIRouter, Request
from fastapi.responses import HTMLResponse

import qel

from ..convert import plain
from ..dependencies import templates
from ...units import KG_PER_LB
from ..forms import ACTIVITY, ADULT_DEFAULTS, Form, exact, kcal_text, shown_mass

router = APIRouter(tags=["pages"])

FIELDS = ("units", "measurements", "days", "weight", "height", "age", "sex", "pal")


def measurements(form: Form) -> tuple[list[float], list[float]] | None:
    """Days and weights (kg) from lines of "day weight" or "date weight"."""
    days: list[float] = []
    weights: list[float] = []
    first: datetime.date | None = None
    for k, line in enumerate(form.text("measurements").splitlines(), start=1):
        parts = [p for p in re.split(r"[\s,;]+", line.strip()) if p]
        if not parts:
            continue
        if len(parts) != 2:
            form.errors["measurements"] = (f"measurements line {k} must hold a day (or date) "
                                           f"and a weight, got {line.strip()!r}")
            return None
        try:
            if "-" in parts[0][1:]:
                date = datetime.date.fromisoformat(parts[0])
                first = first or date
                day = float((date - first).days)
            else:
                day = float(parts[0])
            weight = float(parts[1])
        except ValueError:
            form.errors["measurements"] = (f"measurements line {k} must hold a day (or date "
                                           f"such as 2027-01-31) and a weight, got "
                                           f"{line.strip()!r}")
            return None
        days.append(day)
        weights.append(weight * (KG_PER_LB if form.units == "imperial" else 1.0))
    if len(days) < 2:
        form.errors["measurements"] = ("measurements must hold at least two lines: day 0 and "
                                       "a later day")
        return None
    return days, weights


def compute(form: Form) -> dict[str, Any] | None:
    got = measurements(form)
    args = {"height": form.number("height"), "age": form.number("age"),
            "pal": form.number("pal", default=ADULT_DEFAULTS["pal"]), "sex": form.text("sex")}
    if got is None or not form.ok:
        return None
    try:
        e = qel.estimate_intake(days=got[0], weight=got[1], progress=False, **args)
    except ValueError as exc:
        form.refuse(str(exc))
        return None
    result = e.simulate()
    intervals = [{"from": f"{a:g}", "to": f"{b:g}",
                  "intake": {"text": kcal_text(v), "value": exact(v)},
                  "intake_change": {"text": kcal_text(c), "value": exact(c)}}
                 for a, b, v, c in zip(e.days[:-1], e.days[1:], e.intake[0], e.intake_change[0])]
    chart = {"x": plain(result.time), "xtitle": "day", "ytitle": "weight ({mass})",
             "lines": [{"name": "fitted path", "y": plain(result.body_weight[0]), "mass": True},
                       {"name": "measured", "x": plain(e.days), "y": plain(e.weight[0]),
                        "mass": True, "mode": "markers"}]}
    return {"estimate": e, "intervals": intervals, "chart": chart,
            "baseline": {"text": kcal_text(e.baseline_intake[0]), "value": exact(e.baseline_intake[0])}}


@router.get("/estimate", response_class=HTMLResponse, include_in_schema=False)
def page(request: Request) -> HTMLResponse:
    form = Form(request.query_params, FIELDS)
    context: dict[str, Any] = {"page": "estimate", "form": form, "activity": ACTIVITY,
                               "shown_mass": shown_mass, "defaults": ADULT_DEFAULTS}
    if "measurements" in request.query_params:
        out = compute(form)
        if out is not None:
            context.update(out)
    return templates.TemplateResponse(request, "estimate.html", context)
