"""The library's notes to the person (warnings such as a child younger than the model's
calibration), given as warnings, or kept for a caller that shows them in its own words.

Python's warning filters are one global state, and `warnings.catch_warnings` changes it
for every thread at once, so a server answering requests on threads cannot use it to
catch one request's warnings. `captured` instead keeps the notes in a context variable,
which each thread (and each task) has its own of.
"""

import contextlib
import contextvars
import warnings
from collections.abc import Iterator
from typing import Any

_KEPT: contextvars.ContextVar[list[Warning] | None] = contextvars.ContextVar(
    "qel_notes", default=None)


def warn(message: str, category: type[Warning], **options: Any) -> None:
    """`warnings.warn`, or, inside `captured`, the warning kept for the caller."""
    kept = _KEPT.get()
    if kept is None:
        warnings.warn(message, category, **options)
    else:
        kept.append(category(message))


@contextlib.contextmanager
def captured() -> Iterator[list[Warning]]:
    """Keep the library's notes given in this thread (or task) in the list yielded,
    instead of warning; other threads still warn."""
    kept: list[Warning] = []
    token = _KEPT.set(kept)
    try:
        yield kept
    finally:
        _KEPT.reset(token)
