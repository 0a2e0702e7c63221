"""Checks every request passes before it reaches a page: its host, its origin, its size.

A server on 127.0.0.1 still meets hostile traffic: a page of another site can make the
browser send requests to it, and DNS rebinding gives such a page a name that resolves to
127.0.0.1. So a request must name this server in its Host header, must not come from
another origin, and may not be larger than the limits.
"""

from __future__ import annotations

import ipaddress
import json
import re
import socket
from collections.abc import Awaitable, Callable, MutableMapping
from typing import Any

Scope = MutableMapping[str, Any]
Message = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]
ASGIApp = Callable[[Scope, Receive, Send], Awaitable[None]]

_SIZE = re.compile(r"\s*([0-9]+(?:\.[0-9]+)?)\s*([kKmMgG]?)[bB]?\s*")
_FACTORS = {"": 1, "k": 10**3, "m": 10**6, "g": 10**9}

# Requests that are not uploads: JSON arguments and form fields are small.
BODY_LIMIT = 1_000_000


def parse_size(text: str) -> int:
    """A size such as 200MB, 2MB, 500kB or 1000 (bytes), in bytes."""
    m = _SIZE.fullmatch(text)
    if m is None:
        raise ValueError(f"max_upload must be a size such as 200MB, 2MB or 500kB, got {text!r}")
    size = int(float(m[1]) * _FACTORS[m[2].lower()])
    if size < 1:
        raise ValueError(f"max_upload must be at least 1 byte, got {text!r}")
    return size


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def _own_names() -> set[str]:
    """This machine's names and addresses, for a server listening on all of them."""
    names = {socket.gethostname().lower(), socket.getfqdn().lower()}
    for name in list(names):
        try:
            for *_, address in socket.getaddrinfo(name, None):
                names.add(str(address[0]).lower())
        except OSError:
            pass
    return {f"[{n}]" if ":" in n else n for n in names}


def allowed_hosts(host: str) -> frozenset[str]:
    """The names a Host header may give for a server listening on `host`."""
    names = {host.lower()}
    if host in ("0.0.0.0", "::", ""):
        names |= _own_names() | {"localhost", "127.0.0.1", "[::1]"}
    if ":" in host and not host.startswith("["):
        names.add(f"[{host.lower()}]")
    if is_loopback(host):
        names |= {"localhost", "127.0.0.1", "[::1]"}
    return frozenset(names)


def _split_host(value: str) -> tuple[str, str | None]:
    """"name:port" into the name and the port; IPv6 addresses keep their brackets."""
    value = value.strip().lower()
    if value.startswith("["):
        end = value.find("]")
        name, rest = value[:end + 1], value[end + 1:]
        return name, rest[1:] if rest.startswith(":") else None
    name, _, port = value.partition(":")
    return name, port or None


async def _answer(send: Send, status: int, detail: str) -> None:
    body = json.dumps({"detail": detail}).encode()
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-type", b"application/json"),
                            (b"content-length", str(len(body)).encode()),
                            (b"connection", b"close")]})
    await send({"type": "http.response.body", "body": body})


class Guard:
    """ASGI middleware: the host, origin and size checks, before anything is read.

    `hosts` are the names the server answers to and `port` its port; `upload_limit`
    bounds the multipart uploads of `upload_paths`, `BODY_LIMIT` every other body.
    """

    def __init__(self, app: ASGIApp, hosts: frozenset[str], port: int | None,
                 upload_limit: int, upload_paths: tuple[str, ...] = ("/api/jobs",)) -> None:
        self.app = app
        self.hosts = hosts
        self.port = None if port is None else str(port)
        self.upload_limit = upload_limit
        self.upload_paths = upload_paths

    def _host_ok(self, value: str) -> bool:
        name, port = _split_host(value)
        return name in self.hosts and (port is None or self.port is None or port == self.port)

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        headers = {k.decode("latin-1").lower(): v.decode("latin-1")
                   for k, v in scope.get("headers", [])}
        if not self._host_ok(headers.get("host", "")):
            await _answer(send, 400, "Invalid host header")
            return
        origin = headers.get("origin")
        foreign = headers.get("sec-fetch-site") == "cross-site" or origin == "null"
        if origin is not None and origin != "null":
            scheme, _, rest = origin.partition("://")
            foreign = scheme not in ("http", "https") or not self._host_ok(rest)
        # Following a link to a page (a shared plan) is a navigation, which reads and
        # changes nothing; anything else from another origin is refused.
        navigation = (scope.get("method") in ("GET", "HEAD") and origin is None
                      and headers.get("sec-fetch-mode", "navigate") == "navigate")
        if foreign and not navigation:
            await _answer(send, 403, "cross-origin requests are refused"
                          + (f", got Origin {origin}" if origin and origin != "null" else ""))
            return
        path = scope.get("path", "")
        limit = (self.upload_limit if scope.get("method") == "POST" and path in self.upload_paths
                 else BODY_LIMIT)
        length = headers.get("content-length")
        if length is not None:
            if not length.isdigit():
                await _answer(send, 400, f"Content-Length must be a whole number, got {length!r}")
                return
            if int(length) > limit:
                await _answer(send, 413, f"the request body of {int(length)} bytes is larger "
                              f"than the limit of {limit} bytes")
                return
        elif "chunked" in headers.get("transfer-encoding", "").lower():
            # With a length the server reads no more than it says, so the check above
            # bounds the body; without one the size is known only once it is stored.
            await _answer(send, 411, "Content-Length is required")
            return
        await self.app(scope, receive, send)
