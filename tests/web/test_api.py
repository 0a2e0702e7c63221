"""The web planner's JSON API and pages through the ASGI test client."""

import io
import json
import math
import socket
import time

import numpy as np
import pytest

pytest.importorskip("fastapi")
pd = pytest.importorskip("pandas")
pq = pytest.importorskip("pyarrow.parquet")

import qel  # noqa: E402
from fastapi.testclient import TestClient  # noqa: E402
from qel.web.app import create_app  # noqa: E402
from qel.web.convert import plain  # noqa: E402
from qel.web.security import allowed_hosts, parse_size  # noqa: E402

BASE = "http://127.0.0.1:8000"
PERSON = {"weight": 95, "height": 1.75, "age": 45, "sex": "female"}


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    app = create_app(host="127.0.0.1", port=8000, max_upload="20kB",
                     jobs_dir=tmp_path_factory.mktemp("jobs"))
    with TestClient(app, base_url=BASE) as c:
        c.manager = app.app.state.jobs
        yield c


def adults_csv(n=6, ids=None):
    rng = np.random.default_rng(1)
    frame = pd.DataFrame({
        "id": ids if ids is not None else [f"p{i}" for i in range(n)],
        "weight": rng.uniform(60, 110, n).round(1), "height": rng.uniform(1.55, 1.95, n).round(2),
        "age": rng.integers(25, 70, n), "sex": rng.choice(["male", "female"], n)})
    return frame, frame.to_csv(index=False).encode()


@pytest.mark.parametrize(("endpoint", "body", "expected"), [
    ("plan", {**PERSON, "goal_weight": [85, 60], "goal_day": [180, 30]},
     lambda: qel.plan(**PERSON, goal_weight=[85, 60], goal_day=[180, 30])),
    ("plan", {**PERSON, "goal_weight": 85, "intake": 1900},
     lambda: qel.plan(**PERSON, goal_weight=85, intake=1900)),
    ("adult", {**PERSON, "days": 60, "intake_change": {"0": 0, "30": -300}},
     lambda: qel.adult(**PERSON, days=60, intake_change={0: 0, 30: -300})),
    # Without an intake the API runs the status quo: what keeps the child on their centile.
    ("child", {"age": 10, "sex": "female", "fat_free_mass": 27, "fat_mass": 7, "days": 30},
     lambda: qel.child(age=10, sex="female", fat_free_mass=27, fat_mass=7, days=30,
                       intake="maintenance")),
    ("child", {"age": 10, "sex": "male", "fat_free_mass": 27, "fat_mass": 7, "days": 30,
               "intake": {"k": 2700, "q": 1, "a": 1400, "b": 0.3, "nu": 1, "c": 1}},
     lambda: qel.child(age=10, sex="male", fat_free_mass=27, fat_mass=7, days=30,
                       intake=qel.Logistic(k=2700, q=1, a=1400, b=0.3, nu=1, c=1))),
    ("estimate", {"days": [0, 28, 91], "weight": [[95, 93.1, 91.4], [80, None, 78.2]],
                  "height": [1.75, 1.8], "age": [45, 50], "sex": ["female", "male"]},
     lambda: qel.estimate_intake(days=[0, 28, 91], weight=[[95, 93.1, 91.4], [80, np.nan, 78.2]],
                                 height=[1.75, 1.8], age=[45, 50], sex=["female", "male"])),
    ("uncertainty", {**PERSON, "days": 30, "intake_change": -300, "draws": 20,
                     "vary": {"pal": 0.1}, "series": "Body_Weight"},
     lambda: qel.uncertainty(**PERSON, days=30, intake_change=-300, draws=20,
                             vary={"pal": 0.1}, series="Body_Weight", workers=1)),
    ("plan", {**PERSON, "goal_weight": 85, "goal_day": 180, "activity_change": [0.2]},
     lambda: qel.plan(**PERSON, goal_weight=85, goal_day=180, activity_change=[0.2])),
    ("adult", {**PERSON, "days": 60, "activity_change": {"0": 0, "30": 0.3}},
     lambda: qel.adult(**PERSON, days=60, activity_change={0: 0, 30: 0.3})),
    ("child", {"age": 8, "sex": "female", "fat_free_mass": 20, "fat_mass": 6, "days": 30,
               "height": 1.28, "reference": "uk-who"},
     lambda: qel.child(age=8, sex="female", fat_free_mass=20, fat_mass=6, days=30,
                       height=1.28, reference="uk-who", intake="maintenance")),
    ("child", {"age": 10, "sex": "female", "fat_free_mass": 27, "fat_mass": 7, "days": 30,
               "intake": None},
     lambda: qel.child(age=10, sex="female", fat_free_mass=27, fat_mass=7, days=30,
                       intake="maintenance")),
    ("child", {"age": 10, "sex": "female", "fat_free_mass": 27, "fat_mass": 7, "days": 30,
               "intake": "reference"},
     lambda: qel.child(age=10, sex="female", fat_free_mass=27, fat_mass=7, days=30,
                       intake="reference")),
    ("estimate", {"days": [0, 28], "weight": [95, 93.1], "height": 1.75, "age": 45,
                  "sex": "female", "activity_change": 0.1},
     lambda: qel.estimate_intake(days=[0, 28], weight=[95, 93.1], height=1.75, age=45,
                                 sex="female", activity_change=0.1)),
    ("uncertainty", {**PERSON, "days": 30, "activity_change": 0.2, "draws": 20,
                     "vary": {"activity_change": 0.5}, "series": "Body_Weight"},
     lambda: qel.uncertainty(**PERSON, days=30, activity_change=0.2, draws=20,
                             vary={"activity_change": 0.5}, series="Body_Weight", workers=1)),
    ("child", {"age": [8, 9], "sex": "male", "weight": [30, 33], "height": 1.3, "days": 60,
               "intake": "maintenance", "intake_change": {"0": 0, "30": 200}},
     lambda: qel.child(age=[8, 9], sex="male", weight=[30, 33], height=1.3, days=60,
                       intake="maintenance", intake_change={0: 0, 30: 200})),
    ("child-plan", {"age": [9, 12], "sex": "male", "weight": [38, 55], "goal_centile": 85,
                    "goal_day": 365, "reference": "uk-who"},
     lambda: qel.child_plan(age=[9, 12], sex="male", weight=[38, 55], goal_centile=85,
                            goal_day=365, reference="uk-who")),
    # A girl of 10 just below the 98th centile (97.95): "Obesity" for populations,
    # "Overweight" for one child by the UK clinical cut-offs.
    pytest.param("child", {"age": 10, "sex": "female", "weight": 44.7, "height": 1.39,
                           "days": 30, "intake": "maintenance", "reference": "uk-who",
                           "cutoffs": "clinical"},
                 lambda: qel.child(age=10, sex="female", weight=44.7, height=1.39, days=30,
                                   intake="maintenance", reference="uk-who",
                                   cutoffs="clinical"), marks=pytest.mark.extra("uk-who")),
], ids=["plan-goal-day", "plan-intake", "adult", "child", "child-logistic", "estimate",
        "uncertainty", "plan-activity", "adult-activity", "child-height", "child-null",
        "child-reference", "estimate-activity", "uncertainty-activity", "child-baseline",
        "child-plan", "child-clinical"])
def test_api_answers_equal_the_functions(client, endpoint, body, expected):
    r = client.post(f"/api/{endpoint}", json=body)
    assert r.status_code == 200, r.text
    got, want = r.json(), expected()
    if hasattr(want, "series") and not hasattr(want, "quantiles"):  # a Result
        names = {"time": want.time, **{k.lower(): v for k, v in want.series.items()}}
    elif hasattr(want, "quantiles"):
        names = {"time": want.time, "series": want.series}
    else:
        # A plan or estimate answers with its values, every one, in its order.
        assert list(got) == list(want.values())
        names = want.values()
    assert set(names) <= set(got)
    for name, value in names.items():
        assert got[name] == plain(value), name


def test_child_plan_api_answers_with_the_plan_s_range_stage_and_reasons(client):
    body = {"age": [14, 16], "sex": "male", "weight": [80, 107.4], "goal_centile": [95, 50],
            "goal_day": 365}
    got = client.post("/api/child-plan", json=body).json()
    p = qel.child_plan(age=[14, 16], sex="male", weight=[80, 107.4], goal_centile=[95, 50],
                       goal_day=365)
    # Each column of the plan's table, with the range as one pair per child.
    columns = set(p.columns()) - {"Individual", "centile_low", "centile_high"}
    assert columns | {"centile_range", "min_intake", "reference"} == set(got)
    assert got["centile_range"] == plain(p.centile_range)
    assert [len(pair) for pair in got["centile_range"]] == [2, 2]
    assert got["stage"] == ["2 lb a week", "2 lb a week"]
    assert got["feasible"] == [True, False]
    assert got["reason"] == ["", "weight loss faster than max_loss"]
    assert got["fat_free_mass_change"] == plain(p.fat_free_mass_change)
    assert got["max_window_loss"] == plain(p.max_window_loss)


@pytest.mark.parametrize(("endpoint", "body"), [
    ("child", {"age": 1, "sex": "male", "weight": 10, "reference": "uk-who"}),
    ("child-plan", {"age": 1, "sex": "female", "weight": 9, "goal_centile": 50,
                    "goal_day": 365, "reference": "uk-who"})])
def test_api_refuses_an_infant_s_own_baseline_and_plan(client, endpoint, body):
    r = client.post(f"/api/{endpoint}", json=body)
    assert r.status_code == 422
    assert "needs an age of at least 2 years" in r.json()["detail"]
    # The reference intake still runs an infant, when asked for.
    if endpoint == "child":
        with pytest.warns(qel.UnderTwoWarning):
            r = client.post("/api/child", json={**body, "intake": "reference", "days": 30})
        assert r.status_code == 200

def test_nan_is_sent_as_null(client):
    r = client.post("/api/plan", json={**PERSON, "goal_weight": 40, "goal_day": 10})
    body = r.json()
    assert body["intake"] == [None] and body["feasible"] == [False]
    assert body["reason"] == ["goal not reachable; goal BMI below 18.5"]


@pytest.mark.parametrize(("endpoint", "body", "message"), [
    ("plan", {**PERSON, "weight": -95, "goal_weight": 85, "goal_day": 180},
     "weight must be more than 0 kg, got -95.0"),
    ("plan", {**PERSON, "goal_weight": 85},
     "plan needs one of goal_day (the day to reach the goal) and intake (kcal/day eaten "
     "from day 0), got neither"),
    ("plan", {**PERSON, "goal_weight": 85, "goal_day": 180, "progress": True},
     "progress: Extra inputs are not permitted"),
    ("adult", {**PERSON, "height": 175}, "height must be in metres, above 0 and at most 3 "
     "(not centimetres), got 175.0"),
    ("adult", {**PERSON, "weight": "heavy"}, "weight: Input should be a valid number, unable "
     "to parse string as a number"),
    ("adult", {**PERSON, "intake_change": {"soon": -200}},
     "intake_change points must be keyed by day, got 'soon'"),
    ("child", {"age": 30, "sex": "male", "fat_free_mass": 27, "fat_mass": 7},
     "age must be an age from 0 to 18 years, got 30.0"),
    ("uncertainty", {**PERSON, "draws": 5, "scheduler": "tcp://10.0.0.5:8786"},
     "the web API sets scheduler itself; leave it out"),
    ("plan", {**PERSON, "goal_weight": 85, "goal_day": 180, "activity_change": -2},
     "activity_change must be a constant relative change of at least -1, one for everybody "
     "or one per individual, got -2.0"),
    ("adult", {**PERSON, "activity_change": {"0": 0, "10": -1.5}},
     "activity_change must be a relative change of at least -1 (0.2 is 20 % more activity), "
     "got -1.05 for row 0, day 7"),
    ("child", {"age": 8, "sex": "male", "fat_free_mass": 20, "fat_mass": 5, "height": 140},
     "height must be in metres, above 0 and at most 3 (not centimetres), got 140.0"),
    ("child", {"age": 8, "sex": "male", "fat_free_mass": 20, "fat_mass": 5,
               "reference": "who"}, 'reference must be "cdc" or "uk-who", got \'who\''),
], ids=["plan-weight", "plan-neither", "plan-unknown", "adult-height", "adult-type",
        "adult-points", "child-age", "uncertainty-scheduler", "plan-activity",
        "adult-activity", "child-height", "child-reference"])
def test_bad_input_gets_422_with_the_message(client, endpoint, body, message):
    r = client.post(f"/api/{endpoint}", json=body)
    assert r.status_code == 422
    assert r.json()["detail"] == message


@pytest.mark.parametrize(("headers", "status", "detail"), [
    ({"host": "evil.example:8000"}, 400, "Invalid host header"),
    ({"host": "127.0.0.1:9999"}, 400, "Invalid host header"),
    ({"origin": "http://evil.example"}, 403,
     "cross-origin requests are refused, got Origin http://evil.example"),
    ({"sec-fetch-site": "cross-site"}, 403, "cross-origin requests are refused"),
    # What a sandboxed frame or a page opened from a file sends.
    ({"origin": "null"}, 403, "cross-origin requests are refused"),
], ids=["rebinding", "other-port", "origin", "fetch-site", "null-origin"])
def test_foreign_requests_are_refused(client, headers, status, detail):
    r = client.post("/api/plan", json={**PERSON, "goal_weight": 85, "goal_day": 180},
                    headers=headers)
    assert (r.status_code, r.json()["detail"]) == (status, detail)


@pytest.mark.parametrize(("text", "size"), [
    ("200MB", 200_000_000), ("2MB", 2_000_000), ("500kB", 500_000), ("1.5GB", 1_500_000_000),
    ("1000", 1000)])
def test_parse_size(text, size):
    assert parse_size(text) == size


@pytest.mark.parametrize("text", ["2XB", "", "-5MB", "0"], ids=repr)
def test_parse_size_refuses(text):
    with pytest.raises(ValueError, match="max_upload must be"):
        parse_size(text)


@pytest.mark.parametrize(("method", "headers", "status"), [
    ("GET", {"sec-fetch-site": "cross-site", "sec-fetch-mode": "navigate"}, 200),
    ("GET", {"sec-fetch-site": "cross-site", "sec-fetch-mode": "no-cors"}, 403),
    ("GET", {"origin": "http://evil.example"}, 403),
    ("GET", {"origin": "http://127.0.0.1:8000"}, 200),
], ids=["followed-link", "embedded", "fetch", "own-origin"])
def test_links_from_elsewhere_open_pages(client, method, headers, status):
    assert client.request(method, f"/?{PLAN_QUERY}", headers=headers).status_code == status


@pytest.mark.parametrize("host", ["127.0.0.1:8000", "localhost:8000", "localhost"])
def test_own_names_are_served(client, host):
    assert client.get("/", headers={"host": host}).status_code == 200


@pytest.mark.parametrize(("host", "accepted", "refused"), [
    ("127.0.0.1", ["127.0.0.1", "localhost", "[::1]"], ["evil.example", "0.0.0.0"]),
    ("0.0.0.0", ["127.0.0.1", "localhost", socket.gethostname().lower()], ["evil.example"]),
    ("10.1.2.3", ["10.1.2.3"], ["localhost", "127.0.0.1", "evil.example"]),
], ids=["loopback", "every-address", "one-address"])
def test_allowed_hosts(host, accepted, refused):
    names = allowed_hosts(host)
    assert set(accepted) <= names and not set(refused) & names


def wait(client, job_id, states=("done", "failed")):
    # A job is a new process: under the sanitizers on a loaded machine its imports alone
    # can take minutes. The wait ends as soon as the job does.
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        status = client.get(f"/api/jobs/{job_id}").json()
        if status["state"] in states:
            return status
        time.sleep(0.05)
    raise AssertionError(f"job {job_id} did not finish: {status}")


def submit(client, data, options, name="people.csv"):
    return client.post("/api/jobs", files={"file": (name, data)},
                       data={"options": options})


def test_job_results_equal_population(client, tmp_path):
    frame, data = adults_csv(ids=["p0", "=1+1", "-x", "@y", "+z", "p5"])
    r = submit(client, data, '{"days": 20, "intake_change": -200}')
    assert r.status_code == 201, r.text
    job_id = r.json()["id"]
    assert len(job_id) >= 20
    status = wait(client, job_id)
    assert status == {"id": job_id, "state": "done", "done": 6, "total": 6,
                      "message": "6 individuals simulated"}
    (tmp_path / "people.csv").write_bytes(data)
    want = qel.population(str(tmp_path / "people.csv"), days=20, intake_change=-200,
                          workers=1).to_frame()
    got = pq.read_table(io.BytesIO(client.get(f"/api/jobs/{job_id}/result").content)).to_pandas()
    pd.testing.assert_frame_equal(got, want)
    text = client.get(f"/api/jobs/{job_id}/result?format=csv").text
    got_csv = pd.read_csv(io.StringIO(text), dtype={"id": str})
    # Text cells that a spreadsheet would run as formulas start with an apostrophe.
    assert list(got_csv["id"].unique()) == ["p0", "'=1+1", "'-x", "'@y", "'+z", "p5"]
    pd.testing.assert_frame_equal(got_csv.drop(columns=["id", "BMI_Category"]),
                                  want.drop(columns=["id", "BMI_Category"]), check_dtype=False)
    summary = client.get(f"/api/jobs/{job_id}/summary").json()
    expected = qel.population(str(tmp_path / "people.csv"), days=20, intake_change=-200,
                              workers=1, output=str(tmp_path / "out.parquet"))
    assert summary["scenarios"][""]["series"]["Body_Weight"]["mean"] == plain(
        expected.mean["Body_Weight"])
    assert summary["count"] == 6
    assert client.get(f"/api/jobs/{job_id}/summary?format=csv").text.startswith(
        "scenario,day,statistic,")


def test_job_with_scenarios_compares_them(client):
    _, data = adults_csv()
    options = ('{"days": 10, "series": ["Body_Weight", "BMI_Category"], "scenarios": '
               '{"baseline": {}, "tax": {"intake_change": -40}}}')
    job_id = submit(client, data, options).json()["id"]
    assert wait(client, job_id)["state"] == "done"
    summary = client.get(f"/api/jobs/{job_id}/summary").json()
    assert summary["reference"] == "baseline"
    assert set(summary["scenarios"]) == {"baseline", "tax"}
    assert summary["differences"]["tax"]["mean"]["Body_Weight"][-1] < 0


@pytest.mark.parametrize(("data", "options", "state", "message"), [
    (b"weight,height,age\n80,1.8,40\n", '{"days": 5}', "failed",
     "table.csv has no column sex and no sex= argument was given; an adult population "
     "needs weight, height, age and sex"),
    (None, '{"days": 5, "workers": 4}', "failed",
     "the web planner sets workers itself; leave it out"),
], ids=["missing-column", "fixed-option"])
def test_failed_job_says_why(client, data, options, state, message):
    data = data if data is not None else adults_csv()[1]
    job_id = submit(client, data, options).json()["id"]
    assert wait(client, job_id)["state"] == state
    assert client.get(f"/api/jobs/{job_id}").json()["message"] == message


@pytest.mark.parametrize(("options", "message"), [
    ("[1]", "options must be a JSON object, got list"),
    ('{"model": "cat"}', "options.model: Input should be 'adult' or 'child'"),
], ids=["not-object", "model"])
def test_bad_job_options_get_422(client, options, message):
    r = submit(client, adults_csv()[1], options)
    assert (r.status_code, r.json()["detail"]) == (422, message)


def test_large_json_body_gets_413(client):
    r = client.post("/api/adult", json={**PERSON, "intake_change": [0.0] * 400_000})
    assert r.status_code == 413


def test_body_without_length_gets_411(client):
    r = client.post("/api/plan", content=iter([b'{"weight": 95}']),
                    headers={"content-type": "application/json"})
    assert (r.status_code, r.json()["detail"]) == (411, "Content-Length is required")


def test_parquet_upload_runs(client, tmp_path):
    frame, _ = adults_csv()
    frame.to_parquet(tmp_path / "people.parquet")
    job_id = submit(client, (tmp_path / "people.parquet").read_bytes(), '{"days": 5}',
                    name="whatever.csv").json()["id"]
    assert wait(client, job_id)["state"] == "done"
    assert sorted(p.name for p in (client.manager.root / job_id).glob("table.*")) == [
        "table.parquet"]


def test_jobs_queue_and_a_full_queue_refuses(tmp_path, monkeypatch):
    monkeypatch.setattr("qel.web.jobs.MAX_WAITING", 1)
    app = create_app(host="127.0.0.1", port=8000, max_jobs=1, jobs_dir=tmp_path)
    with TestClient(app, base_url=BASE) as c:
        _, data = adults_csv(n=50)
        first = submit(c, data, '{"days": 20000}').json()["id"]
        second = submit(c, data, '{"days": 5}').json()["id"]
        assert c.get(f"/api/jobs/{second}").json()["state"] == "queued"
        r = submit(c, data, '{"days": 5}')
        assert (r.status_code, r.json()["detail"]) == (
            429, "1 jobs are waiting to run; try again when one has finished")
        c.delete(f"/api/jobs/{first}")
        assert wait(c, second)["state"] == "done"
        assert oct(app.app.state.jobs.root.stat().st_mode & 0o777) == "0o700"


def test_oversized_upload_gets_413_and_stores_nothing(client):
    before = sorted(p.name for p in client.manager.root.iterdir())
    r = submit(client, b"weight,height,age,sex\n" + b"80,1.8,40,male\n" * 2000, "{}")
    assert r.status_code == 413
    assert r.json()["detail"].startswith("the request body of ")
    assert sorted(p.name for p in client.manager.root.iterdir()) == before


def test_cancelled_job_leaves_no_files(client):
    _, data = adults_csv(n=50)
    job_id = submit(client, data, '{"days": 20000}').json()["id"]
    wait(client, job_id, states=("running", "done", "failed"))
    assert (client.manager.root / job_id).is_dir()
    assert client.delete(f"/api/jobs/{job_id}").json() == {"id": job_id, "state": "cancelled"}
    assert not (client.manager.root / job_id).exists()
    assert client.get(f"/api/jobs/{job_id}").status_code == 404


def test_finished_jobs_expire(client):
    job_id = submit(client, adults_csv()[1], '{"days": 5}').json()["id"]
    wait(client, job_id)
    client.manager.expire(time.time() + client.manager.keep_seconds + 1)
    assert not (client.manager.root / job_id).exists()
    assert client.get(f"/api/jobs/{job_id}/summary").status_code == 404


def test_expired_jobs_are_swept_without_requests(tmp_path, monkeypatch):
    monkeypatch.setattr("qel.web.app.SWEEP_SECONDS", 0.05)
    app = create_app(host="127.0.0.1", port=8000, jobs_dir=tmp_path, keep_seconds=0.0)
    with TestClient(app, base_url=BASE) as c:
        job_id = submit(c, adults_csv()[1], '{"days": 5}').json()["id"]
        job = app.app.state.jobs.jobs[job_id]
        deadline = time.monotonic() + 60
        while job.dir.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not job.dir.exists() and job.state == "done"


def test_server_stop_removes_every_job(tmp_path):
    app = create_app(host="127.0.0.1", port=8000, jobs_dir=tmp_path)
    with TestClient(app, base_url=BASE) as c:
        submit(c, adults_csv()[1], '{"days": 20000}')
    assert list(tmp_path.iterdir()) == []


PLAN_QUERY = ("weight=95&height=1.75&age=45&sex=female&pal=1.6&goal_weight=85&given=goal_day"
              "&goal_day=180")


def test_plan_page_shows_the_plan(client):
    page = client.get(f"/?{PLAN_QUERY}").text
    p = qel.plan(**PERSON, pal=1.6, goal_weight=85, goal_day=180)
    for name in ("intake", "maintenance_intake", "baseline_intake"):
        value = float(getattr(p, name)[0])
        assert f'data-field="{name}" data-value="{value!r}">{value:,.0f}<' in page


@pytest.mark.parametrize(("query", "field", "message"), [
    ("weight=abc&height=1.75&age=45&sex=female&goal_weight=85&goal_day=180", "weight",
     "weight must be a number, got &#39;abc&#39;"),
    ("weight=95&height=175&age=45&sex=female&goal_weight=85&goal_day=180", "height",
     "height must be in metres, above 0 and at most 3 (not centimetres), got 175.0"),
    ("weight=95&height=1.75&age=45&sex=female&goal_weight=85&goal_day=0", "goal_day",
     "goal_day must be more than 0 where goal_weight differs from weight (95 kg), got 0 "
     "with a goal of 85 kg"),
], ids=["not-a-number", "centimetres", "day-0"])
def test_plan_page_puts_messages_by_their_field(client, query, field, message):
    page = client.get(f"/?{query}").text
    assert f'data-error="{field}">{message}<' in page


def test_plan_csv_is_the_path(client):
    text = client.get(f"/plan.csv?{PLAN_QUERY}").text
    frame = pd.read_csv(io.StringIO(text))
    result = qel.plan(**PERSON, pal=1.6, goal_weight=85, goal_day=180).simulate()
    np.testing.assert_array_equal(frame["weight_kg"], result.body_weight[0])
    assert math.isclose(frame["weight_kg"][180], 85, abs_tol=1e-3)


@pytest.mark.parametrize("path", [
    "/estimate?measurements=0+95%0A28+93.1%0A91+91.4&height=1.75&age=45&sex=female&pal=1.5",
    "/child?age=10&sex=female&weight=34&height=1.4&intake_change=-100&days=365",
    "/population", "/docs", "/openapi.json", "/static/plotly.min.js", "/static/qel.js"])
def test_pages_answer(client, path):
    assert client.get(path).status_code == 200


def test_estimate_page_shows_the_estimate(client):
    page = client.get("/estimate?measurements=0+95%0A28+93.1%0A91+91.4&height=1.75&age=45"
                      "&sex=female&pal=1.5").text
    e = qel.estimate_intake(days=[0, 28, 91], weight=[95, 93.1, 91.4], height=1.75, age=45,
                            sex="female")
    for value in e.intake[0].tolist():
        assert f'data-value="{value!r}"' in page


def test_small_load_has_no_errors():
    import sys
    from pathlib import Path

    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
    try:
        import web_load
    finally:
        sys.path.pop(0)
    out = web_load.run(requests=12, clients=4, jobs=2, people=20, days=30)
    assert out["errors"] == []
    assert len(out["job_seconds"]) == 2


@pytest.mark.parametrize("given", ["&given=intake", "", "&given=intake&goal_day=20"],
                         ids=["switch", "intake-alone", "switch-over-day"])
def test_plan_page_with_an_intake_gives_the_day(client, given):
    page = client.get("/?weight=95&height=1.75&age=45&sex=female&pal=1.6&goal_weight=85"
                      f"&intake=1900{given}").text
    day = float(qel.plan(**PERSON, pal=1.6, goal_weight=85, intake=1900).goal_day[0])
    assert f'data-field="goal_day" data-value="{day!r}">{day:g}<' in page


def test_goal_date_counts_from_today(client):
    import datetime

    date = (datetime.date.today() + datetime.timedelta(days=180)).isoformat()
    by_date = client.get(f"/plan.csv?{PLAN_QUERY.replace('goal_day=180', 'goal_date=' + date)}")
    assert by_date.text == client.get(f"/plan.csv?{PLAN_QUERY}").text


def test_plan_page_takes_an_activity_change(client):
    query = PLAN_QUERY + "&activity_change=0.2"
    page = client.get(f"/?{query}").text
    p = qel.plan(**PERSON, pal=1.6, goal_weight=85, goal_day=180, activity_change=0.2)
    for name in ("intake", "maintenance_intake"):
        assert f'data-field="{name}" data-value="{float(getattr(p, name)[0])!r}"' in page
    frame = pd.read_csv(io.StringIO(client.get(f"/plan.csv?{query}").text))
    np.testing.assert_array_equal(frame["weight_kg"], p.simulate().body_weight[0])
    page = client.get(f"/?{PLAN_QUERY}&activity_change=-2").text
    assert ('data-error="activity_change">activity_change must be a constant relative change '
            'of at least -1, one for everybody or one per individual, got -2.0<') in page


@pytest.mark.parametrize("activity", [0.0, 0.2])
def test_plan_band_is_uncertaintys(client, activity):
    frame = pd.read_csv(io.StringIO(client.get(
        f"/plan.csv?{PLAN_QUERY}&band=1&activity_change={activity}").text))
    p = qel.plan(**PERSON, pal=1.6, goal_weight=85, goal_day=180, activity_change=activity)
    days = 180 + 365
    change = np.where(np.arange(days + 1) <= 180, p.intake_change[0],
                      p.maintenance_intake[0] - p.baseline_intake[0])[None, :]
    band = qel.uncertainty(**PERSON, pal=1.6, activity_change=activity, days=days,
                           intake_change=change, draws=100,
                           seed=0, vary={"pal": 0.1, "baseline_fat": 0.1, "intake_change": 0.2},
                           series="Body_Weight", workers=1)
    np.testing.assert_array_equal(frame["weight_kg_5_percent"], band["Body_Weight"][0, 0])
    np.testing.assert_array_equal(frame["weight_kg_95_percent"], band["Body_Weight"][4, 0])


@pytest.mark.parametrize(("units", "height", "reference", "intake"), [
    ("metric", "1.4", "cdc", None), ("imperial", str(1.4 / 0.0254), "uk-who", "maintenance"),
    ("metric", "1.4", "cdc", "reference")])
def test_child_page_runs_the_child_on_their_baseline_by_default(client, units, height,
                                                                 reference, intake):
    weight = "34" if units == "metric" else str(34 / 0.45359237)
    page = client.get(f"/child?units={units}&age=10&sex=female&weight={weight}"
                      f"&height={height}&reference={reference}&intake_change=-100&days=365"
                      + (f"&intake={intake}" if intake else "")).text
    kg = float(weight) * (0.45359237 if units == "imperial" else 1)
    m = float(height) * (0.0254 if units == "imperial" else 1)
    # The weight is split as qel.child splits it, and the change is read against what
    # keeps the child on their centile unless the reference intake is chosen.
    r = qel.child(age=10, sex="female", weight=kg, height=m, days=365, intake_change=-100,
                  intake=intake or "maintenance", reference=reference)
    for field, value in [("body_weight_end", r.body_weight[0, -1]),
                         ("height_end", r.height[0, -1]),
                         ("body_mass_index_end", r.body_mass_index[0, -1]),
                         ("bmi_centile_end", r.bmi_centile[0, -1]),
                         ("energy_intake_start", r.energy_intake[0, 0])]:
        assert f'data-field="{field}" data-value="{float(value)!r}"' in page
    assert f'data-field="weight_status_end">{r.weight_status[0, -1]}<' in page
    assert "bmi-chart-data" in page
    label = ("Change from the reference intake" if intake == "reference" else
             "Change from what keeps the child on their centile")
    assert f'<span class="label">{label} <span class="unit"' in page
    # What the child eats is the model's estimate, to 10 kcal/day, or the reference intake.
    source = "on the reference intake" if intake == "reference" else "by the model&#39;s estimate"
    eats = r.energy_intake[0, 0]
    assert (f'<span class="label">Eats now, {source}</span><span class="value" '
            f'data-field="energy_intake_start" data-value="{float(eats)!r}">'
            f'{10 * round(eats / 10):,}<') in page


def test_child_page_says_where_the_reference_ends(client):
    page = client.get("/child?age=1&sex=male&weight=10&days=30&intake=reference").text
    assert 'data-field="weight_status_end">Unknown<' in page
    assert ("The CDC 2000 reference has no BMI centile at some of these ages (it covers 2 to "
            "20 years); there is no weight status by BMI below 2 years, and from 20 years the "
            "adult cut-offs apply.") in page
    # And why a child below 2 years is not on the model's reference curves.
    assert "The child model&#39;s reference body composition starts at 2 years" in page


@pytest.mark.parametrize("query", [
    # CDC has no centile to hold below 2 years; UK-WHO has, but the model has no infants.
    "age=1&sex=male&weight=10&days=30",
    "age=0.1&sex=male&weight=4.7&reference=uk-who&days=30",
    "age=1&sex=female&weight=9&days=30&goal_centile=50&goal_day=365"])
def test_child_page_refuses_an_infant_with_the_library_message(client, query):
    page = client.get("/child?" + query)
    assert page.status_code == 200
    given = dict(item.split("=") for item in query.split("&"))
    with pytest.raises(ValueError) as refusal:
        qel.child(age=float(given["age"]), sex=given["sex"], weight=float(given["weight"]),
                  reference=given.get("reference", "cdc"), days=30)
    # The library's words, next to the intake they are about, and no intake at all.
    message = str(refusal.value).replace('"', "&#34;").replace("'", "&#39;")
    assert "needs an age of at least 2 years" in message
    assert f'data-error="intake">{message}<' in page.text
    assert ('data-error="form">Below 2 years this page cannot say what keeps a child on '
            "their centile, nor plan a change") in page.text
    assert "kcal/day" not in page.text.split("</form>")[1]
    assert "Traceback" not in page.text


def test_child_page_refuses_an_infant_s_plan_but_shows_the_reference_intake(client):
    page = client.get("/child?age=1&sex=male&weight=10&days=30&intake=reference"
                      "&reference=uk-who&goal_centile=50&goal_day=365").text
    with pytest.raises(ValueError) as refusal:
        qel.child_plan(age=1, sex="male", weight=10, reference="uk-who", goal_centile=50,
                       goal_day=365)
    message = str(refusal.value).replace('"', "&#34;").replace("'", "&#39;")
    assert f'<span class="error" data-error="goal_centile">{message}<' in page
    assert 'data-field="energy_intake_start"' in page and "plan_intake" not in page


def test_child_page_says_once_that_young_children_are_beyond_the_calibration(client):
    page = client.get("/child?age=3&sex=male&weight=16&days=365&goal_centile=80"
                      "&goal_day=365").text
    # Both the child and the plan warn; the page says it once.
    with pytest.warns(qel.YoungChildWarning) as caught:
        qel.child(age=3, sex="male", weight=16, days=1)
    message = str(caught[0].message)
    assert page.count('<p class="note" data-note>') == 1
    assert page.count(message[0].upper() + message[1:40]) == 1
    assert "Hall et al. 2013" in page


def _chart(page, name):
    start = page.index(f'<script type="application/json" id="{name}-data">')
    body = page[page.index(">", start) + 1:page.index("</script>", start)]
    return {line["name"]: line for line in json.loads(body)["lines"]}


def test_child_page_makes_a_plan_with_its_range(client):
    # A boy of 14 with obesity, aimed at the 95th centile in a year: up to 2 lb a week.
    page = client.get("/child?age=14&sex=male&weight=80&days=730&goal_centile=95"
                      "&goal_day=365").text
    p = qel.child_plan(age=14, sex="male", weight=80, goal_centile=95, goal_day=365)
    assert p.feasible[0] and p.stage[0] == "2 lb a week"
    for field, value in [("plan_intake_change", p.intake_change[0]),
                         ("plan_maintenance_intake", p.maintenance_intake[0]),
                         ("plan_goal_weight", p.goal_weight[0]),
                         ("plan_max_window_loss", p.max_window_loss[0]),
                         ("plan_fat_free_mass_change", p.fat_free_mass_change[0])]:
        assert f'data-field="{field}" data-value="{float(value)!r}"' in page
    lo, hi = p.centile_range[0]
    assert f'data-low="{float(lo)!r}" data-high="{float(hi)!r}"' in page
    # Said in words a parent reads, to 10 kcal/day against what the child eats now.
    assert round(p.intake_change[0]) == -480
    assert (lo, hi) == pytest.approx((91.4, 96.1), abs=0.05)
    for text in ['data-field="plan_feasible">Feasible<',
                 ">about 480 kcal/day less than now<",
                 ">between the 91.4th and 96.1st centile<",
                 ">lose at most 2 lb (0.9 kg) a week<",
                 "The model's estimate: <span"]:
        assert text in page
    # The charts draw the plan and its range, whose goal-day ends are the range's centiles.
    bmi, weight = _chart(page, "bmi-chart"), _chart(page, "chart")
    shift = qel.child_plans.Z95 * qel.child_plans.INTAKE_SD["male"]
    low, high = (p.simulate(days=730, intake_shift=s) for s in (-shift, shift))
    assert bmi["BMI with the plan: lower edge"]["y"] == plain(low.body_mass_index[0])
    assert bmi["BMI with the plan: 5–95 % range"]["y"] == plain(high.body_mass_index[0])
    assert weight["weight with the plan"]["y"] == plain(p.simulate(days=730).body_weight[0])
    assert [low.bmi_centile[0, 365], high.bmi_centile[0, 365]] == pytest.approx([lo, hi])
    assert weight["weight with the plan"]["y"][365] < weight["weight"]["y"][365] - 10


@pytest.mark.parametrize(("query", "stage", "allowed"), [
    # The docs' boy of 9 on the 94th, aimed at the 90th: he dips 21 g a week at first,
    # then gains; weight maintenance asks for no net loss.
    ("age=9&sex=male&weight=38&height=1.36&goal_centile=90", "no net weight loss",
     "no net loss, and dips of at most 0.10 kg a week"),
    ("age=10&sex=female&weight=45&height=1.4&goal_centile=95",
     "lose at most 1 lb (0.45 kg) a month", "a loss of at most 0.10 kg a week"),
    ("age=14&sex=male&weight=80&goal_centile=95", "lose at most 2 lb (0.9 kg) a week",
     "a loss of at most 0.91 kg a week")])
def test_child_page_says_the_stage_of_a_feasible_plan(client, query, stage, allowed):
    page = client.get(f"/child?{query}&days=365&goal_day=365").text
    assert 'data-field="plan_feasible">Feasible<' in page
    assert f">{stage}<" in page
    assert f"; the guidance allows {allowed}." in page


@pytest.mark.parametrize(("query", "words"), [
    # A boy of 16 on the 99th centile aimed at the 50th in a year: 66 kg from 107.
    ("age=16&sex=male&weight=107.4&goal_centile=50",
     "the child would lose weight faster than the guidance for their age and centile allows"),
    # A girl of 10 on the 58th aimed at the 97th: never a plan.
    ("age=10&sex=female&weight=33&goal_centile=97",
     "the goal is above the child&#39;s centile, in overweight or obesity: a plan does not "
     "aim higher there"),
    # A boy of 9 on the 94th aimed at the 80th: the guidance asks him to keep his weight,
    # and he would lose fat-free mass.
    ("age=9&sex=male&weight=38&height=1.36&goal_centile=80",
     "the child would lose weight, where the guidance for their age and centile asks to keep "
     "it steady</li><li data-field=\"plan_reason\">the child would end with less fat-free "
     "mass (muscle, bone and organs) than now: a growing child should not lose it")])
def test_child_page_says_why_a_plan_is_not_feasible(client, query, words):
    page = client.get(f"/child?{query}&days=365&goal_day=365").text
    assert 'data-field="plan_feasible">Not feasible<' in page
    assert f'<ul class="reasons"><li data-field="plan_reason">{words}</li></ul>' in page
    # Its intake is not said as advice.
    assert "Until day 365, the plan would need the child to eat" in page


@pytest.mark.parametrize(("days", "noted"), [(100, True), (365, False)])
def test_child_page_says_when_its_charts_end_before_the_goal_day(client, days, noted):
    page = client.get(f"/child?age=14&sex=male&weight=80&days={days}&goal_centile=95"
                      "&goal_day=365").text
    assert ("The charts end on day 100, before the plan&#39;s goal day 365: with Days at "
            "least 365 they show the whole plan." in page) == noted
    plan = _chart(page, "chart")["weight with the plan"]
    assert plan["x"][-1] == days


def test_child_page_draws_no_plan_that_cannot_be_reached(client):
    page = client.get("/child?age=16&sex=male&weight=107.4&days=365&goal_centile=5"
                      "&goal_day=14").text
    assert '<li data-field="plan_reason">no intake reaches the goal by that day' in page
    assert "BMI with the plan" not in page and "plan_intake_change" not in page


@pytest.mark.parametrize(("host", "warned"), [("127.0.0.1", False), ("0.0.0.0", True)])
def test_serve_prints_its_address_and_warns_off_loopback(monkeypatch, capsys, host, warned):
    import uvicorn
    from qel.cli import main

    calls = []
    monkeypatch.setattr(uvicorn, "run", lambda app, **kw: calls.append(kw))
    assert main(["serve", "--host", host, "--port", "8123", "--max-upload", "2MB"]) == 0
    out, err = capsys.readouterr()
    assert out == f"qel planner on http://{host}:8123/ (Ctrl-C to stop)\n"
    assert err == ("warning: listening on 0.0.0.0, not only on this machine: anybody who can "
                   "reach it can use the planner and run jobs on it\n" if warned else "")
    assert calls == [{"host": host, "port": 8123, "log_level": "warning"}]


def test_serve_refuses_a_bad_size(capsys):
    from qel.cli import main

    with pytest.raises(SystemExit):
        main(["serve", "--max-upload", "2XB"])
    assert capsys.readouterr().err.endswith(
        "qel serve: error: argument --max-upload: a size such as 200MB, 2MB or 500kB, got "
        "'2XB'\n")


def test_child_job_equals_population(client, tmp_path):
    frame = pd.DataFrame({"age": [6, 9, 12], "sex": ["male", "female", "male"],
                          "fat_free_mass": [18, 24, 32], "fat_mass": [4, 6, 9]})
    data = frame.to_csv(index=False).encode()
    job_id = submit(client, data, '{"model": "child", "days": 30}').json()["id"]
    assert wait(client, job_id)["state"] == "done"
    (tmp_path / "children.csv").write_bytes(data)
    # A job without an intake runs the status quo: each child's own baseline.
    want = qel.population(str(tmp_path / "children.csv"), model="child", days=30,
                          workers=1, intake="maintenance").to_frame()
    got = pq.read_table(io.BytesIO(client.get(f"/api/jobs/{job_id}/result").content)).to_pandas()
    pd.testing.assert_frame_equal(got, want)
    # Children are counted by weight status, as adults by BMI category.
    summary = qel.population(str(tmp_path / "children.csv"), model="child", days=30,
                             workers=1, output=str(tmp_path / "out.parquet"),
                             intake="maintenance")
    shares = client.get(f"/api/jobs/{job_id}/summary").json()["scenarios"][""]["shares"]
    assert set(shares) == set(summary.categories) >= {"Healthy weight", "Overweight"}
    for status, count in summary.categories.items():
        assert shares[status] == plain(100.0 * np.asarray(count) / 3)


def test_estimate_page_takes_dates(client):
    by_day = client.get("/estimate?measurements=0+95%0A28+93.1&height=1.75&age=45"
                        "&sex=female").text
    by_date = client.get("/estimate?measurements=2027-01-03+95%0A2027-01-31+93.1"
                         "&height=1.75&age=45&sex=female").text
    e = qel.estimate_intake(days=[0, 28], weight=[95, 93.1], height=1.75, age=45, sex="female")
    mark = f'data-field="intake" data-value="{float(e.intake[0, 0])!r}"'
    assert mark in by_day and mark in by_date


@pytest.mark.parametrize(("text", "message"), [
    ("0 95", "measurements must hold at least two lines: day 0 and a later day"),
    ("0 95%0A28", "measurements line 2 must hold a day (or date) and a weight, got &#39;28&#39;"),
    ("0 95%0A28 heavy", "measurements line 2 must hold a day (or date such as 2027-01-31) "
     "and a weight, got &#39;28 heavy&#39;"),
], ids=["one-line", "no-weight", "not-a-number"])
def test_estimate_page_messages(client, text, message):
    page = client.get(f"/estimate?measurements={text.replace(' ', '+')}&height=1.75&age=45"
                      "&sex=female").text
    assert f'data-error="measurements">{message}<' in page


def test_child_pages_at_once_each_say_their_own_notes(client):
    """Pages answered on several threads at once: the note of a young child's page is on
    that page alone, with no lock between the requests."""
    from concurrent.futures import ThreadPoolExecutor

    ages = [3, 8, 4, 9, 3, 10, 4, 8]
    with ThreadPoolExecutor(len(ages)) as pool:
        pages = list(pool.map(
            lambda age: client.get(f"/child?age={age}&sex=male&weight={4 * age + 4}"
                                   "&days=365").text, ages))
    for age, page in zip(ages, pages):
        assert page.count('<p class="note" data-note>') == (1 if age < 5 else 0), age
        assert (f"the child who starts at {age} years" in page) == (age < 5)
