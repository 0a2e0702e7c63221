"""The planner's pages in a real headless Chromium, against a real uvicorn server.

Needs Debian's chromium and chromium-driver (./dev test installs them when run as root);
nothing is downloaded at run time. Screenshots go to $QEL_SCREENSHOTS if set, else to a
temporary directory.
"""

import json
import os
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("fastapi")
pd = pytest.importorskip("pandas")
webdriver = pytest.importorskip("selenium.webdriver")

import qel  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions as EC  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

CHROMIUM, DRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"
pytestmark = pytest.mark.skipif(
    not (os.path.exists(CHROMIUM) and os.path.exists(DRIVER)),
    reason="needs Debian's chromium and chromium-driver (./dev test installs them as root)")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def server():
    """`qel serve` on a free port of 127.0.0.1, stopped at the end."""
    port = free_port()
    process = subprocess.Popen(
        [sys.executable, "-m", "qel", "serve", "--port", str(port), "--max-upload", "2MB"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    base = f"http://127.0.0.1:{port}"
    deadline = time.monotonic() + 60
    while True:
        try:
            urllib.request.urlopen(base + "/population", timeout=2).read()
            break
        except OSError:
            if process.poll() is not None or time.monotonic() > deadline:
                process.kill()
                process.wait()
                raise RuntimeError("qel serve did not start: "
                                   + process.stdout.read().decode(errors="replace"))
            time.sleep(0.2)
    yield base
    process.terminate()
    process.wait(timeout=30)
    process.stdout.close()


@pytest.fixture(scope="module")
def downloads(tmp_path_factory):
    return tmp_path_factory.mktemp("downloads")


@pytest.fixture(scope="module")
def browser(downloads):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--window-size=1100,1500", "--force-device-scale-factor=1"):
        options.add_argument(arg)
    options.add_experimental_option("prefs", {
        "download.default_directory": str(downloads), "download.prompt_for_download": False})
    # The sanitizer run preloads its runtime into every process; the browser is not built
    # for it and must not get it.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS",
                                                           "UBSAN_OPTIONS")}
    driver = webdriver.Chrome(service=Service(DRIVER, env=env), options=options)
    yield driver
    driver.quit()


@pytest.fixture(scope="module")
def shots(tmp_path_factory):
    where = os.environ.get("QEL_SCREENSHOTS")
    return Path(where) if where else tmp_path_factory.mktemp("screenshots")


def wait_for(browser, css, timeout=60):
    return WebDriverWait(browser, timeout).until(
        EC.presence_of_element_located((By.CSS_SELECTOR, css)))


def field(browser, name):
    return browser.find_element(By.CSS_SELECTOR, f'[data-field="{name}"]')


def fill(browser, values):
    for name, value in values.items():
        element = browser.find_element(By.NAME, name)
        if element.tag_name == "select":
            Select(element).select_by_value(value)
        else:
            element.clear()
            element.send_keys(value)


def screenshot(browser, path):
    browser.save_screenshot(str(path))
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


PERSON = {"weight": "95", "height": "1.75", "age": "45", "goal_weight": "85", "goal_day": "180"}


def test_plan_page(server, browser, shots):
    browser.get(server + "/")
    fill(browser, {**PERSON, "sex": "female", "pal": "1.6"})
    browser.find_element(By.NAME, "band").click()
    browser.find_element(By.ID, "submit").click()
    wait_for(browser, "#chart .main-svg")
    p = qel.plan(weight=95, height=1.75, age=45, sex="female", pal=1.6, goal_weight=85,
                 goal_day=180)
    numbers = {name: float(getattr(p, name)[0])
               for name in ("intake", "maintenance_intake", "baseline_intake")}

    def shown():
        return {name: (field(browser, name).get_attribute("data-value"),
                       field(browser, name).text) for name in numbers}

    expected = {name: (repr(v), f"{v:,.0f}") for name, v in numbers.items()}
    assert shown() == expected
    assert field(browser, "feasible").text == "Feasible"
    screenshot(browser, shots / "web-plan.png")

    browser.find_element(By.CSS_SELECTOR, 'input[name="units"][value="imperial"]').click()
    assert browser.find_element(By.NAME, "weight").get_attribute("value") == "209.4"
    assert browser.find_element(By.NAME, "height").get_attribute("value") == "68.9"
    assert field(browser, "goal_weight").text == f"{85 / 0.45359237:.1f}"
    browser.find_element(By.CSS_SELECTOR, 'input[name="units"][value="metric"]').click()
    assert browser.find_element(By.NAME, "weight").get_attribute("value") == "95"
    assert browser.find_element(By.NAME, "height").get_attribute("value") == "1.75"
    assert field(browser, "goal_weight").text == "85.0"
    browser.find_element(By.ID, "submit").click()
    wait_for(browser, "#chart .main-svg")
    assert shown() == expected

    fill(browser, {"goal_weight": "50"})
    browser.find_element(By.ID, "submit").click()
    wait_for(browser, '[data-field="reason"]')
    assert field(browser, "feasible").text == "Not feasible"
    assert field(browser, "reason").text == qel.plan(
        weight=95, height=1.75, age=45, sex="female", pal=1.6, goal_weight=50,
        goal_day=180).reason[0]
    assert "underweight" in field(browser, "reason_words").text


def test_plan_page_with_an_activity_change(server, browser):
    browser.get(server + "/")
    fill(browser, {**PERSON, "sex": "male", "pal": "1.4", "activity_change": "0.2"})
    browser.find_element(By.ID, "submit").click()
    wait_for(browser, "#chart .main-svg")
    p = qel.plan(weight=95, height=1.75, age=45, sex="male", pal=1.4, goal_weight=85,
                 goal_day=180, activity_change=0.2)
    for name in ("intake", "maintenance_intake"):
        assert field(browser, name).get_attribute("data-value") == repr(
            float(getattr(p, name)[0]))
    assert browser.find_element(By.NAME, "activity_change").get_attribute("value") == "0.2"


def test_plan_page_in_imperial_units(server, browser):
    browser.get(server + "/?units=imperial&weight=209.4&height=68.9&age=45&sex=female"
                "&pal=1.6&goal_weight=187.4&given=goal_day&goal_day=180")
    wait_for(browser, "#chart .main-svg")
    p = qel.plan(weight=209.4 * 0.45359237, height=68.9 * 0.0254, age=45, sex="female",
                 pal=1.6, goal_weight=187.4 * 0.45359237, goal_day=180)
    assert field(browser, "intake").get_attribute("data-value") == repr(float(p.intake[0]))
    assert field(browser, "goal_weight").text == "187.4"


def test_population_page(server, browser, shots, downloads, tmp_path):
    rng = np.random.default_rng(3)
    n = 300
    table = pd.DataFrame({"id": [f"p{i}" for i in range(n)],
                          "weight": rng.uniform(55, 120, n).round(1),
                          "height": rng.uniform(1.5, 1.95, n).round(2),
                          "age": rng.integers(20, 75, n),
                          "sex": rng.choice(["male", "female"], n)})
    path = tmp_path / "people.csv"
    table.to_csv(path, index=False)
    browser.get(server + "/population")
    browser.find_element(By.ID, "file").send_keys(str(path))
    fill(browser, {"days": "365", "intake_change": "-150", "keep_days": "7",
                   "series": "Body_Weight,BMI_Category"})
    browser.find_element(By.ID, "run").click()
    WebDriverWait(browser, 240).until(
        lambda b: b.find_element(By.ID, "job-state").text in ("done", "failed"))
    assert browser.find_element(By.ID, "job-state").text == "done"
    bar = browser.find_element(By.ID, "progress")
    assert bar.get_attribute("value") == bar.get_attribute("max") == str(n)
    wait_for(browser, "#summary-chart .main-svg")
    wait_for(browser, "#shares-chart .main-svg")
    screenshot(browser, shots / "web-population.png")
    browser.find_element(By.ID, "download-csv").click()
    target = downloads / "result.csv"
    deadline = time.monotonic() + 60
    while not target.exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    got = pd.read_csv(target, dtype={"id": str})
    want = qel.population(str(path), days=365, intake_change=-150, keep_days=7,
                          series=["Body_Weight", "BMI_Category"], workers=1).to_frame()
    want["BMI_Category"] = want["BMI_Category"].astype(str)
    pd.testing.assert_frame_equal(got, want, check_dtype=False)


def test_child_population_charts_weight_status(server, browser, tmp_path):
    path = tmp_path / "children.csv"
    pd.DataFrame({"age": [6, 9, 12, 14], "sex": ["male", "female", "male", "female"],
                  "fat_free_mass": [18, 24, 32, 38], "fat_mass": [4, 9, 9, 20]}).to_csv(
        path, index=False)
    browser.get(server + "/population")
    browser.find_element(By.ID, "file").send_keys(str(path))
    fill(browser, {"model": "child", "days": "365", "keep_days": "30"})
    browser.find_element(By.ID, "run").click()
    wait_for(browser, "#shares-chart .main-svg", timeout=240)
    summary = qel.population(str(path), model="child", days=365, keep_days=30, workers=1,
                             output=str(tmp_path / "out.parquet"))
    shown = browser.execute_script(
        "const c = document.getElementById('shares-chart');"
        "return [c.layout.title.text, c.data.map(t => t.name), c.layout.yaxis.title.text]")
    assert shown == ["Weight status", [c for c in summary.categories if c != "Unknown"],
                     "% of all 4 people"]
    # By default children run on their own baseline: the shares stay where they start.
    job = browser.find_element(By.ID, "job-id").text
    with urllib.request.urlopen(f"{server}/api/jobs/{job}/summary") as answer:
        shares = json.load(answer)["scenarios"][""]["shares"]
    baseline = qel.population(str(path), model="child", days=365, keep_days=30, workers=1,
                              intake="maintenance", output=str(tmp_path / "base.parquet"))
    for status, count in baseline.categories.items():
        np.testing.assert_allclose(shares[status], 100 * count / 4)
        assert (count == count[0]).all()


@pytest.mark.parametrize(("page", "ready"), [
    ("/estimate?measurements=0+95%0A28+93.1%0A91+91.4&height=1.75&age=45&sex=female&pal=1.6",
     "#chart .main-svg"),
], ids=["estimate"])
def test_other_pages_draw(server, browser, shots, page, ready):
    browser.get(server + page)
    wait_for(browser, ready)
    screenshot(browser, shots / f"web-{page.split('?')[0].strip('/')}.png")


def test_child_page_keeps_a_child_on_their_centile_by_default(server, browser, shots):
    # A boy of 8, 30 kg and 1.30 m, eating as he does now: what keeps him on his centile.
    browser.get(server + "/child")
    fill(browser, {"age": "8", "sex": "male", "height": "1.30", "weight": "30",
                   "days": "365"})
    browser.find_element(By.CSS_SELECTOR, "#child-form button[type=submit]").click()
    wait_for(browser, "#bmi-chart .main-svg")
    assert Select(browser.find_element(By.NAME, "intake")).first_selected_option.text == (
        "What keeps the child on their centile")
    r = qel.child(age=8, sex="male", weight=30, height=1.30, days=365, intake="maintenance")
    centiles = [float(field(browser, f"bmi_centile_{end}").get_attribute("data-value"))
                for end in ("start", "end")]
    assert centiles == [float(r.bmi_centile[0, 0]), float(r.bmi_centile[0, -1])]
    assert abs(centiles[1] - centiles[0]) < 0.1
    assert field(browser, "body_weight_end").get_attribute("data-value") == repr(
        float(r.body_weight[0, -1]))
    assert field(browser, "weight_status_end").text == field(
        browser, "weight_status_start").text == "Healthy weight"
    traces = browser.execute_script(
        "return document.getElementById('bmi-chart').data.map(t => t.name)")
    assert traces == ["95th centile", "85th centile", "5th centile", "BMI"]
    browser.find_element(By.CSS_SELECTOR, 'input[name="units"][value="imperial"]').click()
    assert field(browser, "height_end").text == f"{r.height[0, -1] / 0.0254:.1f}"
    browser.find_element(By.CSS_SELECTOR, 'input[name="units"][value="metric"]').click()
    assert field(browser, "height_end").text == f"{r.height[0, -1]:.3f}"


def test_child_page_with_a_change_and_a_plan(server, browser, shots):
    browser.get(server + "/child")
    fill(browser, {"age": "8", "sex": "female", "height": "1.28", "reference": "uk-who",
                   "weight": "33", "intake_change": "100", "days": "730",
                   "goal_centile": "91", "goal_day": "365"})
    browser.find_element(By.CSS_SELECTOR, "#child-form button[type=submit]").click()
    wait_for(browser, "#bmi-chart .main-svg")
    # The page judges one child: by the UK clinical cut-offs (91st and 98th centiles).
    r = qel.child(age=8, sex="female", weight=33, height=1.28, days=730, reference="uk-who",
                  intake="maintenance", intake_change=100, cutoffs="clinical")
    assert [field(browser, f"weight_status_{end}").text for end in ("start", "end")] == [
        r.weight_status[0, 0], r.weight_status[0, -1]]
    assert field(browser, "bmi_centile_end").get_attribute("data-value") == repr(
        float(r.bmi_centile[0, -1]))
    p = qel.child_plan(age=8, sex="female", weight=33, height=1.28, reference="uk-who",
                       goal_centile=91, goal_day=365)
    assert field(browser, "plan_intake_change").get_attribute("data-value") == repr(
        float(p.intake_change[0]))
    assert field(browser, "plan_feasible").text == "Feasible"
    # The plan's centile on the goal day with its range, and what the child eats against now.
    lo, hi = p.centile_range[0]
    assert (lo, hi) == pytest.approx((54.1, 98.6), abs=0.05)
    assert field(browser, "plan_centile_range").text == "between the 54.1st and 98.6th centile"
    assert field(browser, "plan_intake_change").text == "about 100 kcal/day less than now"
    assert field(browser, "plan_stage").text == "lose at most 1 lb (0.45 kg) a month"
    assert field(browser, "plan_fat_free_mass_change").text == "+1.2"
    traces = browser.execute_script(
        "return document.getElementById('bmi-chart').data.map(t => t.name)")
    band = ["BMI with the plan: lower edge", "BMI with the plan: 5–95 % range"]
    assert traces == ["98th centile", "91st centile", "2nd centile", "BMI", *band,
                      "BMI with the plan"]
    # Both charts draw the plan beside the baseline, its range as a shaded band.
    for chart in ("chart", "bmi-chart"):
        fills = browser.execute_script(
            f"return document.getElementById('{chart}').querySelectorAll('.fills path')"
            ".length")
        assert fills == 1
    weights = browser.execute_script(
        "return Object.fromEntries(document.getElementById('chart').data.map("
        "t => [t.name, t.y[365]]))")
    assert weights["weight with the plan"] == pytest.approx(p.simulate(days=730).body_weight[
        0, 365])
    assert weights["weight with the plan: lower edge"] < weights["weight with the plan"] < (
        weights["weight with the plan: 5–95 % range"])
    browser.execute_script("document.querySelector('.results h3').scrollIntoView()")
    screenshot(browser, shots / "web-child.png")


@pytest.mark.parametrize(("values", "reason"), [
    ({"age": "16", "sex": "male", "weight": "107.4", "goal_centile": "50"},
     "the child would lose weight faster than the guidance for their age and centile allows"),
    ({"age": "10", "sex": "female", "weight": "33", "goal_centile": "97"},
     "the goal is above the child's centile, in overweight or obesity: a plan does not aim "
     "higher there")], ids=["boy-16-too-fast", "girl-10-upward"])
def test_child_page_says_why_a_plan_is_not_feasible(server, browser, shots, values, reason):
    browser.get(server + "/child")
    fill(browser, {**values, "days": "365", "goal_day": "365"})
    browser.find_element(By.CSS_SELECTOR, "#child-form button[type=submit]").click()
    wait_for(browser, "#bmi-chart .main-svg")
    assert field(browser, "plan_feasible").text == "Not feasible"
    assert [e.text for e in browser.find_elements(
        By.CSS_SELECTOR, '[data-field="plan_reason"]')] == [reason]
    # The chart shows where the plan would take the child, against the baseline.
    ends = browser.execute_script(
        "return Object.fromEntries(document.getElementById('chart').data.map("
        "t => [t.name, t.y[t.y.length - 1]]))")
    p = qel.child_plan(**{k: v if k == "sex" else float(v) for k, v in values.items()},
                       goal_day=365)
    assert ends["weight with the plan"] == pytest.approx(p.goal_weight[0], abs=0.05)
    browser.execute_script("document.querySelector('.results h3').scrollIntoView()")
    screenshot(browser, shots / f"web-child-not-feasible-{values['age']}.png")


def test_child_page_refuses_an_infant(server, browser, shots):
    browser.get(server + "/child")
    fill(browser, {"age": "0.5", "sex": "male", "weight": "8", "reference": "uk-who",
                   "goal_centile": "50"})
    browser.find_element(By.CSS_SELECTOR, "#child-form button[type=submit]").click()
    error = wait_for(browser, '[data-error="intake"]')
    assert "needs an age of at least 2 years" in error.text
    assert wait_for(browser, '[data-error="form"]').text.startswith(
        "Below 2 years this page cannot say what keeps a child on their centile")
    assert not browser.find_elements(By.CSS_SELECTOR, ".results")
    screenshot(browser, shots / "web-child-infant.png")


def test_no_request_leaves_the_machine(server, browser):
    # Every script, style and font the pages load comes from the server itself.
    browser.get(server + "/?" + "&".join(f"{k}={v}" for k, v in PERSON.items())
                + "&sex=male&pal=1.4")
    wait_for(browser, "#chart .main-svg")
    urls = browser.execute_script(
        "return performance.getEntriesByType('resource').map(e => e.name)")
    assert urls and all(u.startswith(server) for u in urls)


def test_population_message_goes_by_its_field(server, browser, tmp_path):
    path = tmp_path / "people.csv"
    path.write_text("weight,height,age,sex\n80,1.8,40,male\n")
    browser.get(server + "/population")
    browser.find_element(By.ID, "file").send_keys(str(path))
    fill(browser, {"days": "-5"})
    browser.find_element(By.ID, "run").click()
    error = wait_for(browser, '[data-error="days"]')
    assert error.text.startswith("days must be")
    assert error.find_element(By.XPATH, "..").get_attribute("for") == "days"
