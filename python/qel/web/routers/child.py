"""The child page: a child's weight, BMI and weight status as they grow, on what keeps them on
their centile or a change from it, and a plan to reach another centile."""

from __future__ import annotations

import contextlib
from typing import Any

import numpy as np

from fastapi import APIRouter, Request
from fastapi.responses import HTMLResponse

import qel
from qel import checks as check
from qel import child_plans, growth, notices

from ...extras import MissingExtra
from ..convert import plain
from ..dependencies import templates
from ..forms import (Form, centile_range_text, exact, kcal_about, kcal_change_text,
                     loss_text, one_decimal, ordinal, signed_kg)

router = APIRouter(tags=["pages"])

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
# Said to a parent beside the library's refusal of an infant's own baseline.
INFANTS = ("Below 2 years this page cannot say what keeps a child on their centile, nor plan "
           "a change: the child model was not built for infants. To see how an infant grows "
           "on the model's average intake, choose \"The reference intake for age and sex\".")
# How the weight-status cut-offs are drawn under the child's BMI, highest first.
DASHES = ("solid", "dash", "dot")
# The page judges one child, so by the cut-offs for one child (UK-WHO: 91st and 98th).
CUTOFFS = "clinical"


def _caught() -> contextlib.AbstractContextManager[list[Warning]]:
    """The library's notes of a run, for the page to say in words; none reaches the log.

    They are kept for this request's thread alone: the warning filters are global, and
    changing them would catch (or lose) other requests' warnings.
    """
    return notices.captured()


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


# The Expert Committee's stages, as ChildPlan.stage names them, in words for a parent.
STAGES = {"maintenance": "no net weight loss",
          "1 lb a month": "lose at most 1 lb (0.45 kg) a month",
          "2 lb a week": "lose at most 2 lb (0.9 kg) a week"}
# Why a plan is not feasible, as ChildPlan.reason names it, in words for a parent.
REASONS = {
    child_plans.TOO_FAST: "the child would lose weight faster than the guidance for their "
                          "age and centile allows",
    child_plans.NO_LOSS: "the child would lose weight, where the guidance for their age and "
                         "centile asks to keep it steady",
    child_plans.BELOW_MINIMUM: f"on some days the child would eat less than "
                               f"{child_plans.MIN_INTAKE:,.0f} kcal, a very-low-energy diet "
                               "that needs close medical supervision",
    child_plans.UNREACHABLE: "no intake reaches the goal by that day, even eating nothing",
    child_plans.UNDERWEIGHT: "the goal centile is underweight",
    child_plans.GOAL_UP: "the goal is above the child's centile, in overweight or obesity: "
                         "a plan does not aim higher there",
    child_plans.FAT_FREE_LOST: "the child would end with less fat-free mass (muscle, bone "
                               "and organs) than now: a growing child should not lose it"}


def _reasons(reason: str) -> list[str]:
    """The plan's reasons, each in words where the page knows it, else as qel says it."""
    return [REASONS.get(r.strip(), r.strip()) for r in reason.split(";") if r.strip()]


def _plan(form: Form, person: dict[str, Any], days: float,
          notes: list[str]) -> dict[str, Any] | None:
    """A child plan, when a goal centile is given: its numbers in words, and its path with
    the range the uncertain intake gives, to the end of the page's run."""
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
        with _caught() as caught:
            p = qel.child_plan(**body, goal_centile=goal, goal_day=goal_day)
            end = max(days, goal_day)
            paths = [p.simulate(days=end, intake_shift=s) for s in _shifts(body["sex"])]
    except (ValueError, MissingExtra) as e:
        # A refusal of the plan as a whole goes with its goal.
        if str(e).startswith("child_plan "):
            form.errors.setdefault("goal_centile", str(e))
        else:
            form.refuse(str(e))
        return None
    notes += _young(caught)
    feasible = bool(p.feasible[0])
    change, intake, base = p.intake_change[0], p.intake[0], p.baseline_intake[0]
    then = p.maintenance_intake[0]
    lo, hi = p.centile_range[0]
    stage = str(p.stage[0])
    ffm = float(p.fat_free_mass_change[0])
    window = float(p.max_window_loss[0])
    return {"goal": _card(p.goal_centile[0], ordinal(p.goal_centile[0])),
            "goal_day": f"{p.goal_day[0]:g}", "goal_weight": _card(p.goal_weight[0]),
            "range": {"text": centile_range_text(lo, hi), "low": exact(lo), "high": exact(hi)},
            "change": {"text": kcal_change_text(change), "value": exact(change)},
            "intake": {"text": kcal_about(intake), "value": exact(intake)},
            "baseline": {"text": kcal_about(base), "value": exact(base)},
            "then_change": {"text": kcal_change_text(then - base), "value": exact(then - base)},
            "then": {"text": kcal_about(then), "value": exact(then)},
            "loss": {"text": loss_text(p.weekly_loss[0]), "value": exact(p.weekly_loss[0])},
            "window": {"text": _window_text(window), "value": exact(window)},
            "max_loss": (f"no net loss, and dips of at most {child_plans.SLOW_LOSS:.2f} kg a "
                         "week" if p.max_loss[0] == 0 else
                         f"a loss of at most {p.max_loss[0]:.2f} kg a week"),
            "stage": {"text": STAGES.get(stage, stage), "value": stage},
            "ffm": {"text": signed_kg(ffm), "value": exact(ffm)},
            "reachable": bool(np.isfinite(change)),
            "ok": feasible, "feasible": "Feasible" if feasible else "Not feasible",
            "reasons": _reasons(str(p.reason[0])),
            "paths": paths}


def _window_text(kg_per_week: float) -> str:
    """The fastest loss of any 4 weeks of a plan in words."""
    if kg_per_week > 0:
        return f"fastest loss over any 4 weeks: {kg_per_week:.2f} kg a week"
    return "no loss over any 4 weeks"


def _shifts(sex: str) -> tuple[float, float, float]:
    """Intake shifts (kcal/day) of the plan's lower edge, the plan and its upper edge: the
    5 % and 95 % points of what a child of `sex` eats around the model's estimate, as the
    plan's `centile_range` takes them."""
    # The sex code runs from 0 (male) to 1 (female), and the SD with it.
    male, female = child_plans.INTAKE_SD["male"], child_plans.INTAKE_SD["female"]
    spread = child_plans.Z95 * (male + (female - male) * float(check.sex(sex)[0]))
    return (-spread, 0.0, spread)


def _young(caught: list[Warning]) -> list[str]:
    return [str(w) for w in caught
            if isinstance(w, (qel.UnderTwoWarning, qel.YoungChildWarning))]


def _cards(r: qel.Result) -> dict[str, Any]:
    """The page's cards of a child's run: its start and end, and the share of fat."""
    weight, bmi, centile = r.body_weight[0], r.body_mass_index[0], r.bmi_centile[0]
    status, eats = r.weight_status[0], r.energy_intake[0]
    return {"start": _card(weight[0]), "end": _card(weight[-1]),
            "height_start": _card(r.height[0, 0], f"{r.height[0, 0]:.3f}"),
            "height_end": _card(r.height[0, -1], f"{r.height[0, -1]:.3f}"),
            "bmi_start": _card(bmi[0]), "bmi_end": _card(bmi[-1]),
            "centile_start": _card(centile[0]), "centile_end": _card(centile[-1]),
            "status_start": str(status[0]), "status_end": str(status[-1]),
            "eats_start": {"text": kcal_about(eats[0]), "value": exact(eats[0])},
            "eats_end": {"text": kcal_about(eats[-1]), "value": exact(eats[-1])},
            "fat_share": _card(100 * r.fat_mass[0, 0] / weight[0])}


def _centile_lines(ages: Any, sex: str, reference: str) -> list[dict[str, Any]]:
    """The BMI chart's curves of the centiles that part the weight statuses."""
    lines: list[dict[str, Any]] = []
    with _caught():
        for c, dash in zip(growth.status_centiles(reference, CUTOFFS), DASHES):
            curve = growth.value_for_z("bmi", growth.z_for_centile(c), ages, sex, reference)
            lines.append({"name": growth.centile_name(c), "y": plain(curve), "dash": dash,
                          "color": "#777"})
    return lines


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
        if age < 2 and intake == "maintenance":
            form.general.append(INFANTS)
        return None
    reference = growth.check_reference(reference)
    weight, bmi, centile = r.body_weight[0], r.body_mass_index[0], r.bmi_centile[0]
    status = r.weight_status[0]
    out = _cards(r)
    masses: list[dict[str, Any]] = [
        {"name": "weight", "y": plain(weight), "mass": True},
        {"name": "fat mass", "y": plain(r.fat_mass[0]), "mass": True, "dash": "dot"}]
    out["chart"] = {"x": plain(r.time), "xtitle": "day", "ytitle": "mass ({mass})",
                    "lines": masses}
    ages = r.age[0]
    lines = _centile_lines(ages, sex, reference)
    lines.append({"name": "BMI", "y": plain(bmi), "color": "#1f77b4",
                  "text": [str(s) for s in status]})
    notes = _young(caught)
    plan = _plan(form, person, days, notes)
    if plan is not None:
        paths = plan.pop("paths")
        if plan["reachable"]:
            # The plan's path and its range over the page's run, beside the baseline.
            shown = paths[1].time <= r.time[-1]
            masses += _with_range("weight with the plan", paths[1].time[shown], [
                p.body_weight[0, shown] for p in paths], mass=True)
            lines += _with_range("BMI with the plan", paths[1].age[0, shown], [
                p.body_mass_index[0, shown] for p in paths])
        if paths[1].time[-1] > r.time[-1]:
            notes.append(f"The charts end on day {r.time[-1]:g}, before the plan's goal day "
                         f"{plan['goal_day']}: with Days at least {plan['goal_day']} they "
                         "show the whole plan.")
        out["plan"] = plan
    out["bmi_chart"] = {"x": plain(ages), "xtitle": "age (years)",
                        "ytitle": "BMI (kg/m²)", "lines": lines}
    out["reference_label"] = growth.REFERENCE_LABELS[reference]
    # An intake is the model's estimate of what this child eats, or the average child's.
    out["eats_source"] = ("on the reference intake" if intake == "reference" else
                          "by the model's estimate")
    out["cutoffs_label"] = growth.CUTOFF_LABELS[reference, CUTOFFS]
    if not np.isfinite(centile).all():
        notes.append(f"The {growth.REFERENCE_NAMES[reference]} reference has no BMI centile "
                     f"at some of these ages (it covers {BMI_AGES[reference]}); there is "
                     "no weight status by BMI below 2 years, and from 20 years the adult "
                     "cut-offs apply.")
    out["notes"] = [n[0].upper() + n[1:] + ("" if n.endswith(".") else ".")
                    for n in dict.fromkeys(notes)]
    out["result"] = r
    out["masses"] = {"fat_free_mass": exact(r.fat_free_mass[0, 0]),
                     "fat_mass": exact(r.fat_mass[0, 0])}
    return out


def _with_range(name: str, x: Any, paths: list[Any], mass: bool = False
                ) -> list[dict[str, Any]]:
    """Chart lines of a plan: its lower and upper edge (a shaded band), then its path."""
    low, path, high = (plain(p) for p in paths)
    x = plain(x)
    return [{"name": name + ": lower edge", "x": x, "y": low, "mass": mass,
             "color": "#d62728", "width": 0, "legend": False},
            {"name": name + ": 5–95 % range", "x": x, "y": high, "mass": mass,
             "color": "#d62728", "width": 0, "fill": "tonexty",
             "fillcolor": "rgba(214,39,40,0.15)"},
            {"name": name, "x": x, "y": path, "mass": mass, "color": "#d62728",
             "dash": "dashdot"}]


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
