"""The API's reference page at /docs, drawn from the OpenAPI document by the server.

The usual interactive pages load their scripts from a CDN; this one needs nothing but the
server, like every other page.
"""

from __future__ import annotations

from typing import Any

from fastapi import APIRouter, Request
from fastapi.responses import HTMLResponse

from ..dependencies import templates

router = APIRouter(include_in_schema=False)


def _type(schema: dict[str, Any], components: dict[str, Any]) -> str:
    if "$ref" in schema:
        return str(schema["$ref"]).rsplit("/", 1)[-1]
    if "anyOf" in schema:
        return " | ".join(_type(s, components) for s in schema["anyOf"])
    kind = schema.get("type", "any")
    if kind == "array":
        return f"list of {_type(schema.get('items', {}), components)}"
    if kind == "object" and "additionalProperties" in schema:
        extra = schema["additionalProperties"]
        return "object of " + (_type(extra, components) if isinstance(extra, dict) else "any")
    if "enum" in schema:
        return " | ".join(repr(v) for v in schema["enum"])
    if "const" in schema:
        return repr(schema["const"])
    return str(kind)


def _fields(schema: dict[str, Any], components: dict[str, Any]) -> list[dict[str, str]]:
    if "$ref" in schema:
        schema = components.get(schema["$ref"].rsplit("/", 1)[-1], {})
    required = set(schema.get("required", []))
    out = []
    for name, prop in schema.get("properties", {}).items():
        out.append({"name": name, "type": _type(prop, components),
                    "default": "required" if name in required else repr(prop.get("default")),
                    "description": prop.get("description", "")})
    return out


def operations(openapi: dict[str, Any]) -> list[dict[str, Any]]:
    components = openapi.get("components", {}).get("schemas", {})
    out = []
    for path, methods in openapi.get("paths", {}).items():
        for method, op in methods.items():
            body = op.get("requestBody", {}).get("content", {})
            fields: list[dict[str, str]] = []
            for content in body.values():
                fields = _fields(content.get("schema", {}), components)
            params = [{"name": p["name"], "type": _type(p.get("schema", {}), components),
                       "default": "required" if p.get("required") else
                       repr(p.get("schema", {}).get("default")), "description": p.get("in", "")}
                      for p in op.get("parameters", [])]
            out.append({"method": method.upper(), "path": path, "summary": op.get("summary", ""),
                        "description": op.get("description", ""), "fields": params + fields})
    return out


@router.get("/docs", response_class=HTMLResponse)
def docs(request: Request) -> HTMLResponse:
    openapi = request.app.openapi()
    return templates.TemplateResponse(request, "docs.html", {
        "page": "docs", "info": openapi.get("info", {}), "operations": operations(openapi)})
