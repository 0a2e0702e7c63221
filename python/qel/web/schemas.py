"""Request bodies of the JSON API: the keyword arguments of qel's functions, by name.

Each model lists the arguments of one function with its defaults, so the OpenAPI page
documents the API. The values are passed on as given (only those given), and qel's own
checks judge them: its messages name the argument. A new argument of a function is one
more line here.
"""

from __future__ import annotations

from typing import Any, Literal

from pydantic import BaseModel, ConfigDict, Field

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


class AdultShared(Arguments):
    pal: Numbers = Field(1.5, description="physical activity level, 1 to 5")
    carb_fraction: Numbers = Field(0.5, description="carbohydrate share during the run")
    baseline_carb_fraction: Numbers | None = Field(None, description="share before the run")
    baseline_intake: Numbers | None = Field(None, description="intake before the run, kcal/day")
    baseline_fat: Numbers | None = Field(None, description="fat mass at the start, kg")
    dt: float = Field(1.0, description="integration step, days")


class Person(AdultShared):
    weight: Numbers = Field(description="body weight at the start, kg")
    height: Numbers = Field(description="height, m")
    age: Numbers = Field(description="age, years")
    sex: Sex = Field(description='"male", "female", or 0 or 1')


class AdultRequest(Person):
    """`qel.adult`."""

    days: float = 365
    intake_change: OverTime = Field(0.0, description="change of intake, kcal/day")
    sodium_change: OverTime = Field(0.0, description="change of sodium intake, mg/day")
    activity_change: OverTime = Field(
        0.0, description="relative change of the energy spent on physical activity "
                         "(0.2: 20 % more)")
    interpolation: str = "Linear"


class PlanRequest(Person):
    """`qel.plan`: give goal_day or intake."""

    goal_weight: Numbers = Field(description="the weight to reach, kg")
    goal_day: Numbers | None = Field(None, description="the day to reach it on")
    intake: Numbers | None = Field(None, description="instead of goal_day: intake, kcal/day")
    min_intake: float = 1000.0
    max_days: float = 3650.0
    sodium_change: Numbers = Field(0.0, description="a constant, mg/day")
    activity_change: Numbers = Field(
        0.0, description="a constant relative change of the energy spent on physical "
                         "activity (0.2: 20 % more)")


class EstimateRequest(AdultShared):
    """`qel.estimate_intake`."""

    days: list[float] = Field(description="measurement days, whole days from 0")
    weight: list[float | None] | list[list[float | None]] = Field(
        description="measured weights, kg, one per day (null where missing), or one row "
                    "per individual")
    height: Numbers
    age: Numbers
    sex: Sex
    sodium_change: Numbers = Field(0.0, description="a constant, mg/day")
    activity_change: Numbers = Field(
        0.0, description="a constant relative change of the energy spent on physical "
                         "activity (0.2: 20 % more)")

    def arguments(self) -> dict[str, Any]:
        out = super().arguments()
        # JSON has no NaN: a missing weight is null.
        out["weight"] = _nan(out["weight"])
        return out


def _nan(value: Any) -> Any:
    if isinstance(value, list):
        return [_nan(v) for v in value]
    return float("nan") if value is None else value


class LogisticIntake(BaseModel):
    model_config = ConfigDict(extra="forbid")
    k: float
    q: float
    a: float
    b: float
    nu: float
    c: float


class ChildRequest(Arguments):
    """`qel.child`."""

    age: Numbers = Field(description="age, years, 0 to 18")
    sex: Sex
    weight: Numbers | None = Field(None, description="kg; or fat_free_mass and fat_mass")
    fat_free_mass: Numbers | None = Field(None, description="kg")
    fat_mass: Numbers | None = Field(None, description="kg")
    days: float = 365
    dt: float = 1.0
    # The curve first: its six keys would also pass as {day: value} points.
    intake: LogisticIntake | OverTime | str | None = Field(
        "maintenance", union_mode="left_to_right",
        description='kcal/day, "maintenance" (the default: what keeps each child on their '
                    'BMI centile, the status quo), "reference" (the reference intake for '
                    'age and sex), or a logistic curve; null is the default')
    intake_change: OverTime = Field(0.0, description="added to the intake, kcal/day")
    interpolation: str = "Linear"
    height: Numbers | None = Field(None, description="height at the start, m; the reference "
                                                     "median for age and sex if not given")
    reference: str = Field("cdc", description='growth reference: "cdc" or "uk-who"')
    cutoffs: str = Field("population", description='weight-status cut-offs: "population" or '
                                                   '"clinical" (one child)')

    def arguments(self) -> dict[str, Any]:
        import qel

        out = super().arguments()
        # The status quo unless another intake is asked for, whatever the library's default.
        if out.get("intake") is None:
            out["intake"] = "maintenance"
        if isinstance(self.intake, LogisticIntake):
            out["intake"] = qel.Logistic(**self.intake.model_dump())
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
    reference: str = Field("cdc", description='growth reference: "cdc" or "uk-who"')
    max_loss: Numbers | None = Field(None, description="fastest average loss, kg/week; by "
                                                       "default the Expert Committee's")
    min_intake: float = 800.0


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
    days: float = 365
    series: str | list[str] | None = None
    keep_days: Any = "all"
    scenarios: dict[str, dict[str, Any]] | None = None
