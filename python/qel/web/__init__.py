"""The web planner: a local web application on top of qel's Python API.

`create_app` builds the ASGI application; ``qel serve`` runs it under uvicorn. Nothing in
the rest of the package imports this one, and it needs the ``web`` extra only when used.
"""

from typing import Any


def create_app(**options: Any) -> Any:
    """The planner as an ASGI application; see `qel.web.app.create_app`."""
    from .app import create_app as make

    return make(**options)


__all__ = ["create_app"]
