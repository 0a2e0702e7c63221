"""The population page: upload a table and follow its job (see `jobs` for the API)."""

from __future__ import annotations

from fastapi import APIRouter, Request
from fastapi.responses import HTMLResponse

from ..dependencies import templates

router = APIRouter(tags=["population"])


@router.get("/population", response_class=HTMLResponse, include_in_schema=False)
def page(request: Request) -> HTMLResponse:
    return templates.TemplateResponse(request, "population.html",
                                      {"page": "population",
                                       "max_upload": request.app.state.max_upload})
