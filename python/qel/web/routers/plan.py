"""The plan page (the start page): a goal weight and the intake to reach and keep it."""

from __future__ import annotations

import datetime
import math
from typing import Any

import numpy as np
from fastapi import APIRouter, Request
from fastapi.responses import HTMLResponse, Response

import qel

from ..convert import csv_text, plain
from ..dependencies import templates
from ...plans import BELOW_MINIMUM, LOW_BMI, UNHELD, UNREACHABLE
from ..forms import ACTIVITY, ADULT_DEFAULTS, Form, defaults, exact, kcal_text, one_decimal

router = APIRouter(tags=["pages"])

# Form fields, named like plan's arguments. A new argument of plan is a field here, a line
# in `_arguments` and an input in plan.html.
FIELDS = ("units", "weight", "height", "age", "sex", "pal", "activity_change", "goal_weight",
          "given", "goal_day", "goal_date", "intake", "min_intake", "band", "table")
# The spread of the inputs drawn for the 5-95 % band.
BAND_VARY = {"pal": 0.1, "baseline_fat": 0.1, "intake_change": 0.2}
BAND_DRAWS = 100
REASONS = {
    BELOW_MINIMUM: "the plan needs an intake below the minimum of {min} kcal/day, too "
                   "little to eat safely without medical care",
    UNREACHABLE: "no intake of at least 0 kcal/day reaches the goal by then",
    UNHELD: "no intake keeps the weight at the goal",
    LOW_BMI: "the goal weight gives a body mass index below 18.5, which is underweight",
}
# What an empty field means: plan's own defaults, and the adult model's for what plan
# passes on to it.
DEFAULTS = {**ADULT_DEFAULTS, **defaults(qel.plan)}


def _arguments(form: Form, today: datetime.date) -> dict[str, Any]:
    """plan's keyword arguments from the form, in qel's units; messages go to the form."""
    args: dict[str, Any] = {
        "weight": form.number("weight"), "height": form.number("height"),
        "age": form.number("age"), "pal": form.number("pal", default=DEFAULTS["pal"]),
        # A fraction, as plan takes it: 0.2 is 20 % more energy spent on activity.
        "activity_change": form.number("activity_change",
                                       default=DEFAULTS["activity_change"]),
        "goal_weight": form.number("goal_weight"),
        "min_intake": form.number("min_intake", default=DEFAULTS["min_intake"])}
    sex = form.text("sex")
    if sex not in ("male", "female"):
        form.errors["sex"] = f"sex must be male or female, got {sex!r}"
    args["sex"] = sex
    # Without the switch (a link written by hand), an intake alone asks for the day.
    given = form.text("given") or ("intake" if form.text("intake") and not (
        form.text("goal_day") or form.text("goal_date")) else "goal_day")
    if given == "intake":
        args["intake"] = form.number("intake")
    elif form.text("goal_date") and not form.text("goal_day"):
        try:
            date = datetime.date.fromisoformat(form.text("goal_date"))
        except ValueError:
            form.errors["goal_date"] = (f"goal_date must be a date such as 2027-06-30, got "
                                        f"{form.text('goal_date')!r}")
        else:
            args["goal_day"] = float((date - today).days)
    else:
        args["goal_day"] = form.number("goal_day")
    return args


def _changes(p: Any, end: float) -> Any:
    """The plan's intake change per day up to `end`, as `Plan.simulate` runs it."""
    day = np.arange(math.floor(end) + 1, dtype=np.float64)
    switch = p.goal_day[0] if math.isfinite(p.goal_day[0]) else np.inf
    return np.where(day <= switch, p.intake_change[0],
                    p.maintenance_intake[0] - p.baseline_intake[0])[None, :]


def compute(form: Form, today: datetime.date) -> dict[str, Any] | None:
    """The plan and its path for the page, or None with the messages in `form`."""
    args = _arguments(form, today)
    if not form.ok:
        return None
    try:
        p = qel.plan(**args, progress=False)
    except ValueError as e:
        form.refuse(str(e))
        return None
    out: dict[str, Any] = {"plan": p, "today": today}
    if not math.isfinite(p.intake[0]):
        return out
    result = p.simulate()
    out["result"] = result
    days = result.time
    chart: dict[str, Any] = {
        "day": plain(days), "weight": plain(result.body_weight[0]),
        "goal_day": plain(p.goal_day[0]), "goal_weight": plain(p.goal_weight[0]),
        "start": today.isoformat()}
    if form.text("band"):
        band: Any = qel.uncertainty(
            model="adult", draws=BAND_DRAWS, seed=0, vary=BAND_VARY, series="Body_Weight",
            workers=1, weight=args["weight"], height=args["height"], age=args["age"],
            sex=args["sex"], pal=args["pal"], activity_change=args["activity_change"],
            days=float(days[-1]),
            intake_change=_changes(p, float(days[-1])))
        quantiles = list(band.quantiles)
        weights = band["Body_Weight"]
        chart["low"] = plain(weights[quantiles.index(0.05), 0])
        chart["high"] = plain(weights[quantiles.index(0.95), 0])
        out["band"] = (weights[quantiles.index(0.05), 0], weights[quantiles.index(0.95), 0])
    out["chart"] = chart
    step = 30 if form.text("table") == "month" else 7
    rows = []
    for j in range(0, len(days), step):
        rows.append({"day": f"{days[j]:g}",
                     "date": (today + datetime.timedelta(days=float(days[j]))).isoformat(),
                     "weight": float(result.body_weight[0, j]),
                     "bmi": f"{result.body_mass_index[0, j]:.1f}",
                     "intake": kcal_text(float(result.energy_intake[0, j]))})
    out["rows"] = rows
    return out


def _view(p: Any) -> dict[str, Any]:
    """The plan's numbers as the page shows them: text, and the exact value for scripts."""
    def item(name: str, text: str) -> dict[str, str]:
        return {"text": text, "value": exact(getattr(p, name)[0])}

    reason = str(p.reason[0])
    words = "; ".join(REASONS.get(r, r).format(min=kcal_text(p.min_intake))
                      for r in reason.split("; ") if r)
    return {
        "baseline_intake": item("baseline_intake", kcal_text(p.baseline_intake[0])),
        "intake": item("intake", kcal_text(p.intake[0])),
        "intake_change": item("intake_change", kcal_text(p.intake_change[0])),
        "maintenance_intake": item("maintenance_intake", kcal_text(p.maintenance_intake[0])),
        "goal_day": item("goal_day", f"{p.goal_day[0]:g}" if math.isfinite(p.goal_day[0])
                         else "not within " + f"{p.max_days:g} days"),
        "goal_weight": item("goal_weight", one_decimal(p.goal_weight[0])),
        "weight": item("weight", one_decimal(p.weight[0])),
        "feasible": bool(p.feasible[0]), "reason": reason, "reason_words": words,
        "given": p.given}


@router.get("/", response_class=HTMLResponse, include_in_schema=False)
def page(request: Request) -> HTMLResponse:
    form = Form(request.query_params, FIELDS)
    context: dict[str, Any] = {"page": "plan", "form": form, "activity": ACTIVITY,
                               "defaults": DEFAULTS}
    if "weight" in request.query_params:
        out = compute(form, datetime.date.today())
        if out is not None:
            context["view"] = _view(out["plan"])
            context["chart"] = out.get("chart")
            context["rows"] = out.get("rows", [])
            context["query"] = str(request.query_params)
    return templates.TemplateResponse(request, "plan.html", context)


@router.get("/plan.csv", include_in_schema=False)
def path_csv(request: Request) -> Response:
    """The plan's path, day by day: what the chart shows."""
    form = Form(request.query_params, FIELDS)
    out = compute(form, datetime.date.today())
    if out is None or "result" not in out:
        message = "; ".join([*form.errors.values(), *form.general]) or (
            "the goal cannot be reached, so the plan has no path")
        return Response(message, status_code=422, media_type="text/plain")
    result, today = out["result"], out["today"]
    header = ["day", "date", "weight_kg", "body_mass_index", "energy_intake_kcal_per_day"]
    columns = [result.body_weight[0], result.body_mass_index[0], result.energy_intake[0]]
    if "band" in out:
        header += ["weight_kg_5_percent", "weight_kg_95_percent"]
        columns += list(out["band"])
    rows = ([f"{d:g}", (today + datetime.timedelta(days=float(d))).isoformat(),
             *(float(c[j]) for c in columns)] for j, d in enumerate(result.time))
    return Response(csv_text(header, rows), media_type="text/csv",
                    headers={"Content-Disposition": 'attachment; filename="plan.csv"'})
