"""What a user writes: every public function of qel, checked by mypy --strict.

tests/docs/test_typing.py also runs it, so that it stays a working script.
"""

import sys
import tempfile
from pathlib import Path

import numpy as np
import numpy.typing as npt
import pandas as pd
import xarray as xr

import _qel_cpp
import qel


def main(workdir: Path) -> None:
    r: qel.Result = qel.adult(weight=[80, 95], height=1.8, age=40, sex=["male", "female"],
                              days=30, intake_change={0: 0, 10: -250}, pal=1.6)
    final: npt.NDArray[np.float64] = r.body_weight[:, -1]
    text: str = r.summary()
    frame: pd.DataFrame = r.select(["Body_Weight"], keep_days=7).to_frame()
    data: xr.Dataset = r.to_xarray()
    r.plot("Body_Weight").savefig(workdir / "w.png")
    assert len(final) == 2 and text and len(frame) == 2 * 6 and "Body_Weight" in data

    c = qel.child(age=[6, 8], sex="female", fat_free_mass=[18, 22], fat_mass=[4, 5], days=30,
                  intake=qel.Logistic(k=2700, q=1, a=1400, b=0.3, nu=1, c=1))
    masses: dict[str, npt.NDArray[np.float64]] = qel.mass_reference(age=[6, 12], sex=0)
    intake = qel.intake_reference(age=6, sex="female", days=30)
    path = qel.energy_trajectory([0, 10, 30], [2400, 2000, 2200], method="Logarithmic")
    assert c.n_individuals == 2 and masses["Fat_Mass"].shape == (2,)
    assert intake.shape == (1, 31) and path.shape == (31,)

    # Children's height, BMI centiles and weight status against a growth reference.
    g = qel.child(age=[6, 8], sex=[0, 1], fat_free_mass=[18, 22], fat_mass=[4, 5], days=30,
                  height=[1.16, 1.28], reference="uk-who")
    z: npt.NDArray[np.float64] = qel.growth.z_score("bmi", g.body_mass_index, g.age,
                                                    np.array([[0.0], [1.0]]), "uk-who")
    status: npt.NDArray[np.str_] = qel.growth.weight_status([16.0, 21.0], [8.0, 8.0], 1)
    p95: npt.NDArray[np.float64] = qel.growth.value_for_z(
        "bmi", qel.growth.z_for_centile(95), np.linspace(2, 18, 5), "female")
    qel.growth.bmi_chart(g, sex=[0, 1]).savefig(workdir / "bmi.png")
    assert z.shape == (2, 31) and list(status) == ["Healthy weight", "Obesity"]
    assert np.isfinite(qel.growth.centile(z)).all() and p95.shape == (5,)

    table = {"weight": [70.0, 90.0], "height": [1.7, 1.8], "age": [30, 45], "sex": [1, 0]}
    everybody = qel.population(table, days=10, workers=1, progress=False)
    summary = qel.population(table, days=10, workers=1, progress=False,
                             output=workdir / "out.csv")
    assert isinstance(everybody, qel.Result) and isinstance(summary, qel.Summary)
    assert isinstance(summary.to_xarray(), xr.Dataset)
    kept = qel.Selection("adult", "Body_Weight", keep_days=4).columns(r.time)
    assert kept is not None and list(kept) == [0, 4, 8, 12, 16, 20, 24, 28, 30]

    # The kernel itself: positional float64 arrays in, typed dictionaries out.
    out = _qel_cpp.mass_reference(np.array([6.0]), np.array([1.0]))
    fm: np.ndarray[tuple[int], np.dtype[np.float64]] = out["FM"]
    days = _qel_cpp.energy_builder(np.array([[2000.0, 2500.0]]), np.array([0.0, 10.0]), "Linear")
    kid = _qel_cpp.child_classic(np.array([6.0]), np.array([1.0]), out["FFM"], fm,
                                 np.ascontiguousarray(days.T), 11.0, 1.0, False)
    labels: list[list[str]] = qel.adult(weight=80, height=1.8, age=40, sex=0, days=1)[
        "BMI_Category"].tolist()
    assert kid["Model_Type"] and kid["Body_Weight"].shape == (1, 11) and labels

    # Walking more: an activity change wherever an intake change goes.
    walk: qel.Result = qel.adult(weight=80, height=1.8, age=40, sex="male", days=30,
                                 intake_change=-300, activity_change={0: 0, 10: 0.2})
    active = qel.population({**table, "activity_change": [0.2, 0.0]}, days=10, workers=1,
                            progress=False, scenarios={"walk": {"intake_change": -200}})
    band = qel.uncertainty(weight=80, height=1.8, age=40, sex="male", days=10, draws=3,
                           activity_change=0.2, vary={"activity_change": 0.25})
    p: qel.Plan = qel.plan(weight=95, height=1.75, age=45, sex="female", goal_weight=90,
                           goal_day=60, activity_change=0.2)
    e: qel.Estimate = qel.estimate_intake(days=[0, 28], weight=[95, 94], height=1.75, age=45,
                                          sex="female", activity_change=[0.1])
    assert walk.n_individuals == 1 and "walk" in active and isinstance(band, qel.Band)
    assert p.feasible.all() and e.intake.shape == (1, 1)


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        main(Path(sys.argv[1] if len(sys.argv) > 1 else tmp))
