"""The JSON API of qel's functions: keyword arguments in, the result's arrays out."""

from __future__ import annotations

from typing import Any

from fastapi import APIRouter

import qel

from ..convert import band_json, result_json, values_json
from ..dependencies import call
from ..schemas import (AdultRequest, ChildPlanRequest, ChildRequest, EstimateRequest,
                       PlanRequest, UncertaintyRequest)

router = APIRouter(prefix="/api", tags=["models"])


@router.post("/plan", summary="qel.plan: the intake that reaches a goal weight, and holds it")
def post_plan(body: PlanRequest) -> dict[str, Any]:
    return values_json(call(qel.plan, body, progress=False))


@router.post("/adult", summary="qel.adult: simulate adults")
def post_adult(body: AdultRequest) -> dict[str, Any]:
    return result_json(call(qel.adult, body))


@router.post("/child", summary="qel.child: simulate children")
def post_child(body: ChildRequest) -> dict[str, Any]:
    return result_json(call(qel.child, body))


@router.post("/child-plan",
             summary="qel.child_plan: the change from a child's baseline to a BMI centile")
def post_child_plan(body: ChildPlanRequest) -> dict[str, Any]:
    return values_json(call(qel.child_plan, body, progress=False))


@router.post("/estimate", summary="qel.estimate_intake: intake from measured weights")
def post_estimate(body: EstimateRequest) -> dict[str, Any]:
    return values_json(call(qel.estimate_intake, body, progress=False))


@router.post("/uncertainty", summary="qel.uncertainty: quantiles over draws of the inputs")
def post_uncertainty(body: UncertaintyRequest) -> dict[str, Any]:
    # One worker: the band runs in this process, beside the other requests.
    out = call(qel.uncertainty, body, workers=1, client=None, scheduler=None,
               progress=False)
    if isinstance(out, dict):
        return {name: band_json(band) for name, band in out.items()}
    return band_json(out)
