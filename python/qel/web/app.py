"""The application: the routers, the static files, the checks and the job manager."""

from __future__ import annotations

import asyncio
import contextlib
import logging
from collections.abc import AsyncIterator
from pathlib import Path
from typing import Any

from fastapi import FastAPI, Request
from fastapi.exceptions import RequestValidationError
from fastapi.responses import FileResponse, JSONResponse
from fastapi.staticfiles import StaticFiles
from starlette.exceptions import HTTPException as StarletteHTTPException

from ..extras import MissingExtra
from .dependencies import HERE
from .jobs import JobManager
from .routers import api, child, docs, estimate, jobs, plan, population
from .security import Guard, allowed_hosts, parse_size

log = logging.getLogger("qel.web")
SWEEP_SECONDS = 600.0


def _plotly_js() -> Path:
    """plotly.min.js as the installed plotly package ships it."""
    import plotly

    return Path(plotly.__file__).parent / "package_data" / "plotly.min.js"


async def _sweep(manager: JobManager) -> None:
    """Remove expired jobs now and then, also when nobody asks for any."""
    while True:
        await asyncio.sleep(SWEEP_SECONDS)
        await asyncio.to_thread(manager.expire)


def _error_place(loc: Any) -> str:
    """Where an error is, by field names and positions, without pydantic's type tags."""
    parts = []
    for p in loc[1:] if loc and loc[0] in ("body", "query", "form") else loc:
        if isinstance(p, str) and (p in _TYPE_TAGS or "[" in p or "-" in p):
            break
        parts.append(str(p))
    return ".".join(parts) or "the request"


_TYPE_TAGS = {"float", "int", "str", "bool", "list", "dict", "none", "LogisticIntake"}


def create_app(host: str = "127.0.0.1", port: int | None = 8000,
               max_upload: int | str = "200MB", max_jobs: int = 2,
               jobs_dir: str | Path | None = None, keep_seconds: float = 86400.0) -> Any:
    """The planner as an ASGI application, answering only requests for `host`:`port`.

    `max_upload` bounds an uploaded table (a size such as "200MB" or bytes); `max_jobs`
    population jobs run at once and the others wait. Jobs live in a private directory
    under `jobs_dir` (the system's temporary directory by default), which is removed when
    the application stops; a finished job is removed after `keep_seconds`.
    """
    limit = parse_size(max_upload) if isinstance(max_upload, str) else int(max_upload)
    manager = JobManager(max_jobs=max_jobs, parent=jobs_dir, keep_seconds=keep_seconds)

    @contextlib.asynccontextmanager
    async def lifespan(app: FastAPI) -> AsyncIterator[None]:
        # The first plan imports the root finders and starts the engine, which takes most
        # of a second: pay it now, not in the first person's request.
        import qel

        qel.plan(weight=80, height=1.8, age=40, sex="male", goal_weight=75, goal_day=30,
                 progress=False)
        sweeper = asyncio.create_task(_sweep(manager))
        try:
            yield
        finally:
            sweeper.cancel()
            manager.close()

    # /docs is our own page: the stock ones load their scripts from a CDN.
    app = FastAPI(title="qel planner", version="1", lifespan=lifespan, docs_url=None,
                  redoc_url=None,
                  description="Plans, estimates, children and populations from qel's models. "
                              "Each POST takes the keyword arguments of the Python function of "
                              "the same name and answers the result's arrays.")
    app.state.jobs = manager
    app.state.max_upload = limit

    @app.exception_handler(RequestValidationError)
    async def invalid(request: Request, exc: RequestValidationError) -> JSONResponse:
        errors = exc.errors()
        first = errors[0] if errors else {"loc": (), "msg": "invalid request"}
        detail = f"{_error_place(first['loc'])}: {first['msg']}"
        return JSONResponse({"detail": detail,
                             "errors": [{"loc": list(map(str, e["loc"])), "msg": e["msg"]}
                                        for e in errors]}, status_code=422)

    @app.exception_handler(StarletteHTTPException)
    async def http_error(request: Request, exc: StarletteHTTPException) -> JSONResponse:
        return JSONResponse({"detail": exc.detail}, status_code=exc.status_code,
                            headers=getattr(exc, "headers", None))

    @app.exception_handler(MissingExtra)
    async def not_installed(request: Request, exc: MissingExtra) -> JSONResponse:
        # A feature of qel that this installation lacks, such as UK-WHO without its extra.
        return JSONResponse({"detail": str(exc)}, status_code=501)

    @app.exception_handler(Exception)
    async def failed(request: Request, exc: Exception) -> JSONResponse:
        # The traceback goes to the server's log, never to the browser.
        log.exception("%s %s failed", request.method, request.url.path)
        return JSONResponse({"detail": f"the server failed on this request "
                                       f"({type(exc).__name__}); see the server's log"},
                            status_code=500)

    @app.get("/static/plotly.min.js", include_in_schema=False)
    def plotly_js() -> FileResponse:
        return FileResponse(_plotly_js(), media_type="text/javascript",
                            headers={"Cache-Control": "max-age=86400"})

    app.mount("/static", StaticFiles(directory=str(HERE / "static")), name="static")
    for router in (plan.router, estimate.router, child.router, population.router, jobs.router,
                   api.router, docs.router):
        app.include_router(router)
    return Guard(app, allowed_hosts(host), port, limit)
