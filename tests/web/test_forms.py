"""The pages' forms start where the library starts: every default a form shows, and every
value an empty field stands for, is the default of the function the page calls."""

import inspect
import re
from html.parser import HTMLParser

import pytest

pytest.importorskip("fastapi")

import qel  # noqa: E402
from fastapi.testclient import TestClient  # noqa: E402
from qel.web.app import create_app  # noqa: E402
from qel.web.routers import plan as plan_page  # noqa: E402

BASE = "http://127.0.0.1:8000"


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    app = create_app(host="127.0.0.1", port=8000, jobs_dir=tmp_path_factory.mktemp("jobs"))
    with TestClient(app, base_url=BASE) as c:
        yield c


class Fields(HTMLParser):
    """What a form shows before anybody types: the selected option of each select, and the
    placeholder of each input."""

    def __init__(self) -> None:
        super().__init__()
        self.shown: dict[str, str] = {}
        self.options: dict[str, list[str]] = {}
        self._select: str | None = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "select":
            self._select = a.get("name")
            self.options[self._select] = []
        elif tag == "option" and self._select:
            self.options[self._select].append(a.get("value"))
            if "selected" in a:
                self.shown[self._select] = a.get("value")
        elif tag == "input" and a.get("type", "text") in ("text", "number") and a.get("name"):
            if a.get("placeholder") not in (None, ""):
                self.shown[a["name"]] = a["placeholder"]

    def handle_endtag(self, tag):
        if tag == "select":
            self._select = None


def defaults(*functions):
    out = {}
    for f in reversed(functions):
        out.update({n: p.default for n, p in inspect.signature(f).parameters.items()
                    if p.default is not inspect.Parameter.empty})
    return out


# Placeholders that are examples of a person's measures, not defaults.
EXAMPLES = {"weight", "height", "age", "goal_weight", "goal_day", "intake", "days"}


@pytest.mark.parametrize(("path", "functions"), [
    ("/", (qel.plan, qel.adult)),
    ("/estimate", (qel.estimate_intake, qel.adult)),
    ("/child", (qel.child,)),
], ids=["plan", "estimate", "child"])
def test_what_a_form_shows_first_is_the_function_default(client, path, functions):
    fields = Fields()
    fields.feed(client.get(path).text)
    want = defaults(*functions)
    checked = {name: value for name, value in fields.shown.items()
               if name in want and name not in EXAMPLES}
    assert checked, f"no field of {path} shows a default"
    for name, value in checked.items():
        expected = want[name]
        if isinstance(expected, float):
            assert float(value) == expected, name
        else:
            assert value == str(expected), name


def test_plan_page_offers_and_starts_on_the_library_activity_level(client):
    fields = Fields()
    fields.feed(client.get("/").text)
    pal = inspect.signature(qel.adult).parameters["pal"].default
    assert float(fields.shown["pal"]) == pal == 1.5
    assert "1.5" in fields.options["pal"]


def test_an_empty_field_means_the_function_default(client):
    # The woman of the README: the page and qel.plan tell her the same intake.
    page = client.get("/?weight=95&height=1.75&age=45&sex=female&goal_weight=85"
                      "&goal_day=180").text
    shown = float(re.search(r'data-field="intake" data-value="([^"]+)"', page)[1])
    want = qel.plan(weight=95, height=1.75, age=45, sex="female", goal_weight=85,
                    goal_day=180)
    assert shown == want.intake[0]
    assert plan_page.DEFAULTS["pal"] == 1.5 and plan_page.DEFAULTS["min_intake"] == 1000.0
