"""The web planner without the uk-who extra: its answer names the extra."""

import sys

import pytest

from qel import extras

pytestmark = pytest.mark.extra("web")


def test_uk_who_without_its_extra_is_a_message(tmp_path, monkeypatch):
    from fastapi.testclient import TestClient

    from qel.web.app import create_app

    app = create_app(host="127.0.0.1", port=8000, jobs_dir=tmp_path)
    monkeypatch.setitem(sys.modules, "rcpchgrowth", None)  # as if not installed
    with TestClient(app, base_url="http://127.0.0.1:8000") as client:
        body = {"age": 8, "sex": "female", "fat_free_mass": 20, "fat_mass": 8,
                "reference": "uk-who"}
        answer = client.post("/api/child", json=body)
        assert (answer.status_code, answer.json()) == (501, {"detail": extras.message("uk-who")})
        assert client.post("/api/child", json={**body, "reference": "cdc"}).status_code == 200


def test_uk_who_without_its_extra_is_said_on_the_child_page(tmp_path, monkeypatch):
    from fastapi.testclient import TestClient

    from qel.web.app import create_app

    app = create_app(host="127.0.0.1", port=8000, jobs_dir=tmp_path)
    monkeypatch.setitem(sys.modules, "rcpchgrowth", None)  # as if not installed
    with TestClient(app, base_url="http://127.0.0.1:8000") as client:
        page = client.get("/child?age=8&sex=female&weight=28&height=1.3&reference=uk-who")
        assert page.status_code == 200
        assert extras.message("uk-who").replace('"', "&#34;") in page.text
