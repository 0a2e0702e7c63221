"""The web planner: a local web application on top of qel's Python API.

`create_app` (from `qel.web.app`) builds the ASGI application; ``qel serve`` runs it under
uvicorn (`qel.web.serve`). Nothing in the rest of the package imports this one, and it
needs the ``web`` extra only when used.
"""

from typing import Any

from .. import extras


def __getattr__(name: str) -> Any:
    # The application is imported on first use, so that importing the package needs no
    # web framework.
    if name == "create_app":
        extras.need_extra("web")
        from .app import create_app

        return create_app
    raise AttributeError(f"module 'qel.web' has no attribute {name!r}")


__all__ = ["create_app"]
