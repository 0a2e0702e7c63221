"""What the routers share: templates, the job manager, and calls that answer in words."""

from __future__ import annotations

from collections.abc import Callable
from pathlib import Path
from typing import Any, TypeVar

from fastapi import HTTPException, Request
from fastapi.templating import Jinja2Templates

HERE = Path(__file__).parent
templates = Jinja2Templates(directory=str(HERE / "templates"))

T = TypeVar("T")


def checked(call: Callable[..., T], **arguments: Any) -> T:
    """`call(**arguments)`, with qel's refusal of an argument as a 422 carrying its message."""
    try:
        return call(**arguments)
    except (ValueError, TypeError) as e:
        raise HTTPException(status_code=422, detail=str(e)) from None


def call(function: Callable[..., T], body: Any, **fixed: Any) -> T:
    """`function` with the arguments of a request `body` and the server's `fixed` ones."""
    def run() -> T:
        arguments = body.arguments()
        for name in fixed:
            if name in arguments:
                raise ValueError(f"the web API sets {name} itself; leave it out")
        return function(**arguments, **fixed)

    return checked(run)


def jobs(request: Request) -> Any:
    return request.app.state.jobs
