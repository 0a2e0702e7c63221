"""The child page: a child's weight, BMI and weight status as they grow, on what keeps them on
their centile or a change from it, and a plan to reach another centile."""

from __future__ import annotations

import contextlib
import threading
import warnings
from collections.abc import Iterator
from typing import Any

import numpy as np

from fastapi import APIRouter, Request
from fastapi.responses import HTMLResponse

import qel
from qel import growth

from ...extras import MissingExtra
from ..convert import plain
from ..dependencies import templates
from ..forms import Form, exact, kcal_text, one_decimal

router = APIRouter(tags=["pages"])

_FILTERS = threading.Lock()
BMI_AGES = {"cdc": "2 to 20 years", "uk-who": "2 weeks to 20 years"}

# Fields named like child's and child_plan's arguments; a new field is a line here and in
# child.html.
FIELDS = ("units", "age", "sex", "height", "reference", "weight", "fat_free_mass", "fat_mass",
          "intake", "intake_change", "days", "goal_centile", "goal_day")
# What a child eats, by `intake`: the page's default is each child's own baseline.
INTAKES = (("maintenance", "What keeps the child on their centile"),
           ("reference", "The reference intake for age and sex"))
CHANGE_LABELS = {"maintenance": "Change from what keeps the child on their centile",
                 "reference": "Change from the reference intake"}
# How the weight-status cut-offs are drawn under the child's BMI, highest first.
DASHES = ("solid", "dash", "dot")
# The page judges one child, so by the cut-offs for one child (UK-WHO: 91st and 98th).
CUTOFFS = "clinical"


@contextlib.contextmanager
def _caught() -> Iterator[list[warnings.WarningMessage]]:
    """The warnings of a run, for the page to say in words; none reaches the log.

    The warning filters are global, so one request at a time changes them.
    """
    with _FILTERS, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield caught


def _card(x: float, text: str | None = None) -> dict[str, str]:
    return {"text": one_decimal(x) if text is None else text, "value": exact(x)}


def _body(form: Form) -> dict[str, float] | None:
    """The child's body as given: weight, or fat-free and fat mass."""
    weight = form.number("weight", required=False)
    ffm = form.number("fat_free_mass", required=False)
    fm = form.number("fat_mass", required=False)
    if weight is None and (ffm is None or fm is None):
        if not form.errors:
            form.errors["weight"] = "weight is required, or both fat_free_mass and fat_mass"
        return None
    given = {"weight": weight, "fat_free_mass": ffm, "fat_mass": fm}
    return {k: v for k, v in given.items() if v is not None}


def _plan(form: Form, person: dict[str, Any], days: float) -> dict[str, Any] | None:
    """A child plan, when a goal centile is given."""
    goal = form.number("goal_centile", required=False)
    if goal is None:
        return None
    goal_day = form.number("goal_day", default=365.0)
    if not form.ok or goal_day is None:
        return None
    body = dict(person)
    if "weight" not in body:
        body["weight"] = body.pop("fat_free_mass") + body.pop("fat_mass")
    try:
        with _caught():
            p = qel.child_plan(**body, goal_centile=goal, goal_day=goal_day)
            r = p.simulate(days=max(days, goal_day))
    except (ValueError, MissingExtra) as e:
        form.refuse(str(e))
        return None
    feasible = bool(p.feasible[0])
    change = float(p.intake_change[0])
    return {"goal": _card(p.goal_centile[0]), "goal_day": f"{p.goal_day[0]:g}",
            "goal_weight": _card(p.goal_weight[0]),
            "change": {"text": kcal_text(change), "value": exact(change)},
            "intake": {"text": kcal_text(p.intake[0]), "value": exact(p.intake[0])},
            "then": {"text": kcal_text(p.maintenance_intake[0]),
                     "value": exact(p.maintenance_intake[0])},
            "loss": {"text": f"{p.weekly_loss[0]:.2f}", "value": exact(p.weekly_loss[0])},
            "max_loss": f"{p.max_loss[0]:.2f}",
            "feasible": "Feasible" if feasible else "Not feasible",
            "reason": str(p.reason[0]), "bmi": r.body_mass_index[0], "ages": r.age[0]}


def compute(form: Form) -> dict[str, Any] | None:
    age = form.number("age")
    sex = form.text("sex")
    days = form.number("days", default=365.0)
    change = form.number("intake_change", default=0.0)
    height = form.number("height", required=False)
    reference = form.text("reference") or "cdc"
    intake = form.text("intake") or "maintenance"
    if not form.ok or age is None or days is None or change is None:
        return None
    body = _body(form)
    if body is None:
        return None
    person: dict[str, Any] = {"age": age, "sex": sex, "height": height,
                              "reference": reference, **body}
    try:
        with _caught() as caught:
            r = qel.child(**person, days=days, intake=intake, intake_change=change,
                          cutoffs=CUTOFFS)
    except (ValueError, MissingExtra) as e:
        # A reference whose package is not installed is said on the form, as bad input is.
        form.refuse(str(e))
        return None
    reference = growth.check_reference(reference)
    weight, bmi, centile = r.body_weight[0], r.body_mass_index[0], r.bmi_centile[0]
    status, eats = r.weight_status[0], r.energy_intake[0]
    out: dict[str, Any] = {"start": _card(weight[0]), "end": _card(weight[-1]),
                           "height_start": _card(r.height[0, 0], f"{r.height[0, 0]:.3f}"),
                           "height_end": _card(r.height[0, -1], f"{r.height[0, -1]:.3f}"),
                           "bmi_start": _card(bmi[0]), "bmi_end": _card(bmi[-1]),
                           "centile_start": _card(centile[0]), "centile_end": _card(centile[-1]),
                           "status_start": str(status[0]), "status_end": str(status[-1]),
                           "eats_start": {"text": kcal_text(eats[0]), "value": exact(eats[0])},
                           "eats_end": {"text": kcal_text(eats[-1]), "value": exact(eats[-1])},
                           "fat_share": _card(100 * r.fat_mass[0, 0] / weight[0])}
    out["chart"] = {"x": plain(r.time), "xtitle": "day", "ytitle": "mass ({mass})", "lines": [
        {"name": "weight", "y": plain(weight), "mass": True},
        {"name": "fat mass", "y": plain(r.fat_mass[0]), "mass": True, "dash": "dot"}]}
    ages = r.age[0]
    lines: list[dict[str, Any]] = []
    with _caught():
        for c, dash in zip(growth.status_centiles(reference, CUTOFFS), DASHES):
            curve = growth.value_for_z("bmi", growth.z_for_centile(c), ages, sex, reference)
            lines.append({"name": growth.centile_name(c), "y": plain(curve), "dash": dash,
                          "color": "#777"})
    lines.append({"name": "BMI", "y": plain(bmi), "color": "#1f77b4",
                  "text": [str(s) for s in status]})
    plan = _plan(form, person, days)
    if plan is not None:
        shown = plan.pop("ages") <= ages[-1] + 1e-9
        lines.append({"name": "BMI with the plan", "y": plain(plan.pop("bmi")[shown]),
                      "color": "#d62728", "dash": "dashdot"})
        out["plan"] = plan
    out["bmi_chart"] = {"x": plain(ages), "xtitle": "age (years)",
                        "ytitle": "BMI (kg/m²)", "lines": lines}
    out["reference_label"] = growth.REFERENCE_LABELS[reference]
    out["cutoffs_label"] = growth.CUTOFF_LABELS[reference, CUTOFFS]
    notes = [str(w.message) for w in caught if issubclass(w.category, qel.UnderTwoWarning)]
    if not np.isfinite(centile).all():
        notes.append(f"The {growth.REFERENCE_NAMES[reference]} reference has no BMI centile "
                     f"at some of these ages (it covers {BMI_AGES[reference]}); there is "
                     "no weight status by BMI below 2 years, and from 20 years the adult "
                     "cut-offs apply.")
    out["notes"] = [n[0].upper() + n[1:] + ("" if n.endswith(".") else ".") for n in notes]
    out["result"] = r
    out["masses"] = {"fat_free_mass": exact(r.fat_free_mass[0, 0]),
                     "fat_mass": exact(r.fat_mass[0, 0])}
    return out


@router.get("/child", response_class=HTMLResponse, include_in_schema=False)
def page(request: Request) -> HTMLResponse:
    form = Form(request.query_params, FIELDS)
    intake = form.values.get("intake", "maintenance")
    context: dict[str, Any] = {"page": "child", "form": form, "intakes": INTAKES,
                               "change_label": CHANGE_LABELS.get(intake,
                                                                 CHANGE_LABELS["maintenance"])}
    if "age" in request.query_params:
        out = compute(form)
        if out is not None:
            context.update(out)
    return templates.TemplateResponse(request, "child.html", context)
