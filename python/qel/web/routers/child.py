"""The child page: a child's weight, fat mass and BMI as they grow, with an intake change."""

from __future__ import annotations

from typing import Any

from fastapi import APIRouter, Request
from fastapi.responses import HTMLResponse

import qel

from ..convert import plain
from ..dependencies import templates
from ..forms import Form, exact, one_decimal

router = APIRouter(tags=["pages"])

# Fields named like child's arguments. With height series from growth references, the
# BMI and its centile curves come from those; a new field is a line here and in child.html.
FIELDS = ("units", "age", "sex", "height", "weight", "fat_free_mass", "fat_mass",
          "intake_change", "days")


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


def compute(form: Form) -> dict[str, Any] | None:
    age = form.number("age")
    sex = form.text("sex")
    days = form.number("days", default=365.0)
    change = form.number("intake_change", default=0.0)
    height = form.number("height", required=False)
    if not form.ok or age is None or days is None or change is None:
        return None
    masses = _masses(form, age, sex)
    if masses is None:
        return None
    try:
        intake: Any = None
        if change != 0:
            intake = qel.intake_reference(age=age, sex=sex, days=days) + change
        r = qel.child(age=age, sex=sex, fat_free_mass=masses[0], fat_mass=masses[1],
                      days=days, intake=intake)
    except ValueError as e:
        form.refuse(str(e))
        return None
    weight = r.body_weight[0]
    lines: list[dict[str, Any]] = [
        {"name": "weight", "y": plain(weight), "mass": True},
        {"name": "fat mass", "y": plain(r.fat_mass[0]), "mass": True, "dash": "dot"}]
    out: dict[str, Any] = {"start": {"text": one_decimal(weight[0]), "value": exact(weight[0])},
                           "end": {"text": one_decimal(weight[-1]), "value": exact(weight[-1])}}
    if height is not None:
        # The height given is held: the BMI shows what the weight does at that height.
        bmi = weight / (height * height)
        lines.append({"name": "BMI at this height", "y": plain(bmi), "yaxis": "y2",
                      "dash": "dash"})
        out["bmi_start"] = {"text": one_decimal(bmi[0]), "value": exact(bmi[0])}
        out["bmi_end"] = {"text": one_decimal(bmi[-1]), "value": exact(bmi[-1])}
    out["chart"] = {"x": plain(r.time), "xtitle": "day", "ytitle": "mass ({mass})",
                    "y2title": "BMI (kg/m²)" if height is not None else None, "lines": lines}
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
