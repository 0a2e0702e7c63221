"""The web planner: a local web application on top of qel's Python API.

`create_app` builds the ASGI application, and `serve` runs it under uvicorn, as
``qel serve`` does; `parse_size` reads a size such as "200MB" for its upload limit.
Nothing in the rest of the package but the command line imports this one, and it needs
the ``web`` extra only when used.
"""

from typing import Any

from .. import extras
from .security import parse_size as parse_size
from .server import serve as serve


def __getattr__(name: str) -> Any:
    # The application is imported on first use, so that importing the package needs no
    # web framework.
    if name == "create_app":
        extras.need_extra("web")
        from .app import create_app

        return create_app
    raise AttributeError(f"module 'qel.web' has no attribute {name!r}")


__all__ = ["create_app", "parse_size", "serve"]
