"""The child page: a child's weight, BMI and weight status as they grow, with an intake change."""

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

from ..convert import plain
from ..dependencies import templates
from ..forms import Form, exact, one_decimal

router = APIRouter(tags=["pages"])

REFERENCE_NAMES = {"cdc": "CDC 2000", "uk-who": "UK-WHO"}
_FILTERS = threading.Lock()
BMI_AGES = {"cdc": "2 to 20 years", "uk-who": "2 weeks to 20 years"}

# Fields named like child's arguments; a new field is a line here and in child.html.
FIELDS = ("units", "age", "sex", "height", "reference", "weight", "fat_free_mass", "fat_mass",
          "intake_change", "days")
# The weight-status cut-offs, drawn under the child's BMI.
CENTILES = ((95, "solid"), (85, "dash"), (5, "dot"))


def _masses(form: Form, age: float, sex: str) -> tuple[float, float] | None:
    """Fat-free and fat mass as given, or split from the weight as the reference child's."""
    ffm = form.number("fat_free_mass", required=False)
    fm = form.number("fat_mass", required=False)
    if ffm is not None and fm is not None:
        return ffm, fm
    weight = form.number("weight", required=False)
    if weight is None:
        if not form.errors:
            form.errors["weight"] = "weight is required, or both fat_free_mass and fat_mass"
        return None
    try:
        ref = qel.mass_reference(age=age, sex=sex)
    except ValueError as e:
        form.refuse(str(e))
        return None
    share = float(ref["Fat_Free_Mass"][0] / (ref["Fat_Free_Mass"][0] + ref["Fat_Mass"][0]))
    return weight * share, weight - weight * share


@contextlib.contextmanager
def _quiet_reference() -> Iterator[None]:
    """The page says itself where the reference ends; the warning would only fill the log.

    The warning filters are global, so one request at a time changes them.
    """
    with _FILTERS, warnings.catch_warnings():
        warnings.simplefilter("ignore", growth.ReferenceAgeWarning)
        warnings.simplefilter("ignore", qel.UnderTwoWarning)
        yield


def _card(x: float, text: str | None = None) -> dict[str, str]:
    return {"text": one_decimal(x) if text is None else text, "value": exact(x)}


def compute(form: Form) -> dict[str, Any] | None:
    age = form.number("age")
    sex = form.text("sex")
    days = form.number("days", default=365.0)
    change = form.number("intake_change", default=0.0)
    height = form.number("height", required=False)
    reference = form.text("reference") or "cdc"
    if not form.ok or age is None or days is None or change is None:
        return None
    masses = _masses(form, age, sex)
    if masses is None:
        return None
    try:
        intake: Any = None
        if change != 0:
            intake = qel.intake_reference(age=age, sex=sex, days=days) + change
        with _quiet_reference():
            r = qel.child(age=age, sex=sex, fat_free_mass=masses[0], fat_mass=masses[1],
                          days=days, intake=intake, height=height, reference=reference)
    except ValueError as e:
        form.refuse(str(e))
        return None
    reference = growth.check_reference(reference)
    weight, bmi, centile = r.body_weight[0], r.body_mass_index[0], r.bmi_centile[0]
    status = r.weight_status[0]
    out: dict[str, Any] = {"start": _card(weight[0]), "end": _card(weight[-1]),
                           "height_start": _card(r.height[0, 0], f"{r.height[0, 0]:.3f}"),
                           "height_end": _card(r.height[0, -1], f"{r.height[0, -1]:.3f}"),
                           "bmi_start": _card(bmi[0]), "bmi_end": _card(bmi[-1]),
                           "centile_start": _card(centile[0]), "centile_end": _card(centile[-1]),
                           "status_start": str(status[0]), "status_end": str(status[-1])}
    out["chart"] = {"x": plain(r.time), "xtitle": "day", "ytitle": "mass ({mass})", "lines": [
        {"name": "weight", "y": plain(weight), "mass": True},
        {"name": "fat mass", "y": plain(r.fat_mass[0]), "mass": True, "dash": "dot"}]}
    ages = r.age[0]
    lines: list[dict[str, Any]] = []
    for c, dash in CENTILES:
        with _quiet_reference():
            curve = growth.value_for_z("bmi", growth.z_for_centile(c), ages, sex, reference)
        lines.append({"name": f"{c}th centile", "y": plain(curve), "dash": dash,
                      "color": "#777"})
    lines.append({"name": "BMI", "y": plain(bmi), "color": "#1f77b4",
                  "text": [str(s) for s in status]})
    out["bmi_chart"] = {"x": plain(ages), "xtitle": "age (years)",
                        "ytitle": "BMI (kg/m²)", "lines": lines}
    if not np.isfinite(centile).all():
        out["uncovered"] = (f"The {REFERENCE_NAMES[reference]} reference has no BMI centile "
                            f"at some of these ages (it covers {BMI_AGES[reference]}), so the "
                            "weight status there is Unknown.")
    out["result"] = r
    out["masses"] = {"fat_free_mass": exact(masses[0]), "fat_mass": exact(masses[1])}
    return out


@router.get("/child", response_class=HTMLResponse, include_in_schema=False)
def page(request: Request) -> HTMLResponse:
    form = Form(request.query_params, FIELDS)
    context: dict[str, Any] = {"page": "child", "form": form}
    if "age" in request.query_params:
        out = compute(form)
        if out is not None:
            context.update(out)
    return templates.TemplateResponse(request, "child.html", context)
