"""The library's notes are kept for the thread that asks, and only there: a server
answering requests on threads shows each request its own."""

import threading

import pytest

import qel
from qel import notices


def test_a_capture_keeps_its_own_threads_notes_only():
    def other() -> None:
        qel.child(age=4, sex="female", weight=16, days=7)

    with pytest.warns(qel.YoungChildWarning) as outside:
        with notices.captured() as kept:
            qel.child(age=3, sex="male", weight=15, days=7)
            thread = threading.Thread(target=other)
            thread.start()
            thread.join()
    assert [type(w) for w in kept] == [qel.YoungChildWarning]
    assert "the child who starts at 3 years" in str(kept[0])
    assert len(outside) == 1
    assert "the child who starts at 4 years" in str(outside[0].message)


def test_notes_warn_again_after_a_capture():
    with notices.captured() as kept:
        qel.child(age=1.5, sex="male", weight=11, days=7, intake="reference")
    assert [type(w) for w in kept] == [qel.UnderTwoWarning, qel.growth.ReferenceAgeWarning]
    with pytest.warns(qel.UnderTwoWarning), pytest.warns(qel.growth.ReferenceAgeWarning):
        qel.child(age=1.5, sex="male", weight=11, days=7, intake="reference")
