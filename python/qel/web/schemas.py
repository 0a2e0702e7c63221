"""Request bodies of the JSON API: the keyword arguments of qel's functions, by name.

Each model lists the arguments of one function with its defaults, so the OpenAPI page
documents the API. The values are passed on as given (only those given), and qel's own
checks judge them: its messages name the argument. The models' own arguments come from
their declarations in qel.parameters; another function's new argument is one more line
here.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Literal

from pydantic import BaseModel, ConfigDict, Field, create_model

from .. import Logistic, child_plans, parameters, plans

Numbers = float | list[float]
Sex = str | float | list[str | float]
# A constant, one value per day, one row per individual, or {day: value} points.
OverTime = float | list[float] | list[list[float]] | dict[str, float | list[float]]


class Arguments(BaseModel):
    """Keyword arguments: unknown names are refused, unset ones keep the function's default."""

    model_config = ConfigDict(extra="forbid")

    def arguments(self) -> dict[str, Any]:
        out = self.model_dump(exclude_unset=True)
        for name, value in out.items():
            if isinstance(getattr(self, name, None), BaseModel):
                continue
            if isinstance(value, dict) and name not in ("vary", "scenarios"):
                out[name] = {_day(name, k): v for k, v in value.items()}
        return out


def _day(name: str, key: str) -> float:
    try:
        return float(key)
    except ValueError:
        raise ValueError(f"{name} points must be keyed by day, got {key!r}") from None


def _request_field(a: parameters.Argument, constant: bool = False) -> tuple[Any, Any]:
    """The type and field of the model argument `a` (held constant where plans hold it)."""
    kind: Any = {"individual": Numbers, "time": Numbers if constant else OverTime,
                 "run": float if isinstance(a.default, float) else str}[a.kind]
    kind = Sex if a.name == "sex" else kind
    help = a.text(constant=constant)
    if a.required:
        return kind, Field(description=help)
    return kind if a.default is not None else kind | None, Field(a.default, description=help)


def _request_fields(model: str, *names: str, constant: bool = False) -> dict[str, Any]:
    return {name: _request_field(parameters.argument(model, name), constant) for name in names}


_BODY = ("weight", "height", "age", "sex")
_STATE = (*(n for n in parameters.held("adult") if parameters.argument("adult", n).kind != "time"), "dt")
_CONSTANTS = tuple(n for n in parameters.held("adult") if parameters.argument("adult", n).kind == "time")


class _Estimate(Arguments):
    days: list[float] = Field(description="measurement days, whole days from 0")
    weight: list[float | None] | list[list[float | None]] = Field(
        description="measured weights, kg, one per day (null where missing), or one row "
                    "per individual")

    def arguments(self) -> dict[str, Any]:
        out = super().arguments()
        # JSON has no NaN: a missing weight is null.
        out["weight"] = _nan(out["weight"])
        return out


def _nan(value: Any) -> Any:
    if isinstance(value, list):
        return [_nan(v) for v in value]
    return float("nan") if value is None else value


# A logistic intake curve's coefficients, named as qel.Logistic names them.
_COEFFICIENTS: dict[str, Any] = {name: (float, ...) for name in Logistic._fields}
LogisticIntake = create_model("LogisticIntake", __config__=ConfigDict(extra="forbid"),
                              **_COEFFICIENTS)


class _Child(Arguments):
    def arguments(self) -> dict[str, Any]:
        import qel

        out = super().arguments()
        # The status quo unless another intake is asked for, whatever the library's default.
        if out.get("intake") is None:
            out["intake"] = "maintenance"
        intake = getattr(self, "intake", None)
        if isinstance(intake, LogisticIntake):
            out["intake"] = qel.Logistic(**intake.model_dump())
        return out


class ChildPlanRequest(Arguments):
    """`qel.child_plan`: give goal_centile or goal_bmi_z."""

    age: Numbers = Field(description="age, years")
    sex: Sex
    weight: Numbers = Field(description="kg")
    height: Numbers | None = Field(None, description="m; the reference median if not given")
    goal_centile: Numbers | None = Field(None, description="the BMI centile to reach")
    goal_bmi_z: Numbers | None = Field(None, description="or the BMI z-score to reach")
    goal_day: Numbers = Field(description="the day to reach it on")
    reference: str = Field(parameters.argument("child", "reference").default,
                           description='growth reference: "cdc" or "uk-who"')
    max_loss: Numbers | None = Field(None, description="fastest average loss, kg/week; by "
                                                       "default the Expert Committee's")
    min_intake: float = child_plans.MIN_INTAKE


class UncertaintyRequest(Arguments):
    """`qel.uncertainty`: the arguments of `adult` or `child`, and the draws."""

    model_config = ConfigDict(extra="allow")

    model: Literal["adult", "child"] = "adult"
    draws: int = 200
    vary: dict[str, float] | None = None
    seed: int = 0
    quantiles: list[float] = [0.05, 0.25, 0.5, 0.75, 0.95]
    scenarios: dict[str, dict[str, Any]] | None = None
    reference: str | None = None
    series: str | list[str] | None = None
    keep_days: Any = "all"

    def arguments(self) -> dict[str, Any]:
        out = super().arguments()
        # The model's own arguments come as extra fields: a missing measured value is null.
        for name, value in out.items():
            if name not in type(self).model_fields and isinstance(value, list):
                out[name] = _nan(value)
        return out


class JobOptions(Arguments):
    """Options of a population job, beside the uploaded table."""

    model_config = ConfigDict(extra="allow")

    model: Literal["adult", "child"] = "adult"
    days: float = parameters.argument("adult", "days").default
    series: str | list[str] | None = None
    keep_days: Any = "all"
    scenarios: dict[str, dict[str, Any]] | None = None


if TYPE_CHECKING:
    AdultShared = Arguments
    Person = Arguments
    AdultRequest = Arguments
    PlanRequest = Arguments
    EstimateRequest = _Estimate
    ChildRequest = _Child
else:
    AdultShared = create_model("AdultShared", __base__=Arguments, **_request_fields("adult", *_STATE))
    Person = create_model("Person", __base__=AdultShared, **_request_fields("adult", *_BODY))
    AdultRequest = create_model(
        "AdultRequest", __base__=Person, __doc__="`qel.adult`.",
        **_request_fields("adult", "days", *parameters.changing("adult"), "interpolation"))
    PlanRequest = create_model(
        "PlanRequest", __base__=Person, __doc__="`qel.plan`: give goal_day or intake.",
        goal_weight=(Numbers, Field(description="the weight to reach, kg")),
        goal_day=(Numbers | None, Field(None, description="the day to reach it on")),
        intake=(Numbers | None, Field(None, description="instead of goal_day: intake, "
                                                        "kcal/day")),
        min_intake=(float, plans.MIN_INTAKE), max_days=(float, 3650.0),
        **_request_fields("adult", *_CONSTANTS, constant=True))
    EstimateRequest = create_model(
        "EstimateRequest", __base__=(_Estimate, AdultShared),
        __doc__="`qel.estimate_intake`.",
        **_request_fields("adult", *_BODY[1:]), **_request_fields("adult", *_CONSTANTS, constant=True))
    _CHILD = _request_fields("child", *(a.name for a in parameters.CHILD))
    # The curve first: its six keys would also pass as {day: value} points.
    _CHILD["intake"] = (LogisticIntake | OverTime | str | None,
                        Field("maintenance", union_mode="left_to_right",
                              description='kcal/day, "maintenance" (the default: what keeps '
                              'each child on their BMI centile, the status quo), "reference" '
                              '(the reference intake for age and sex), or a logistic curve; '
                              'null is the default'))
    ChildRequest = create_model("ChildRequest", __base__=_Child, __doc__="`qel.child`.",
                                **_CHILD)
