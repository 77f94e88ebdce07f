"""Small request checks, from loopback and from a LAN peer of a headless collector: WebSocket keys
that are no key, a byte-order mark before a project document, plant ids longer than any the
collector makes."""

from __future__ import annotations

import pytest

import guardkit as gk
from bvtest import netns

LAN = "10.77.0.1"
LONG_ID = "a" + "0123456789abcdef" * 8
NOT_FOUND = {"error": "Anlage nicht gefunden"}


@pytest.fixture(scope="module", autouse=True)
def peers():
    netns.add_lo_addr(LAN + "/32")


BAD_KEY = b"`Sec-WebSocket-Key` header is not the base64 form of 16 bytes"
BOM = b"\xef\xbb\xbf"
PROJECT = b'{"version": 1, "savedAt": 1, "project": {"plantName": "Halle"}}'

# (what, request, expected status, expected body)
CASES = [
    ("upgrade, empty key", ("upgrade", ""), 400, BAD_KEY),
    ("upgrade, key not base64", ("upgrade", "kein base64, sondern Text!"), 400, BAD_KEY),
    ("upgrade, key of 12 bytes", ("upgrade", "AAAAAAAAAAAAAAAA"), 400, BAD_KEY),
    ("upgrade, no key", ("upgrade", None), 400, b"`Sec-WebSocket-Key` header missing"),
    ("upgrade, right key", ("upgrade", "dGhlIHNhbXBsZSBub25jZQ=="), 101, None),
    ("PUT /api/project with a byte-order mark", ("PUT", "/api/project", BOM + PROJECT), 400,
     {"error": "Ungültige Anlagendaten"}),
    ("PUT /api/project, a mark inside a string", ("PUT", "/api/project", b'{"a": "\xef\xbb\xbf"}'), 200, {"ok": True}),
    ("PUT /api/project nested past the depth limit", ("PUT", "/api/project", b"[" * 200 + b"]" * 200), 400,
     {"error": "Ungültige Anlagendaten"}),
    ("PUT /api/project", ("PUT", "/api/project", PROJECT), 200, {"ok": True}),
    ("GET under an over-long plant id", ("GET", f"/p/{LONG_ID}/api/status", None), 404, b"Anlage nicht gefunden"),
    ("GET under an unknown plant id", ("GET", "/p/a123/api/status", None), 404, b"Anlage nicht gefunden"),
    ("DELETE an over-long plant id", ("DELETE", f"/api/plants/{LONG_ID}", None), 404, NOT_FOUND),
    ("DELETE an unknown plant id", ("DELETE", "/api/plants/a7fffffffffffffff", None), 200, {"ok": True}),
]


@pytest.mark.parametrize("src", ["127.0.0.1", LAN])
def test_small_refusals(start_collector, src):
    c = start_collector({"BV_HEADLESS": "1"})
    rows = []
    for what, req, status, body in CASES:
        if req[0] == "upgrade":
            got_status, got_body = gk.upgrade_from(src, c.port, key=req[1])
        else:
            r = gk.request_from(src, c.port, req[0], req[1], body=req[2])
            got_status, got_body = r.status, (r.json() if isinstance(body, dict) else r.body)
        rows.append((src, what, got_status))
        assert got_status == status, what
        if body is not None:
            assert got_body == body, what
    # The project file holds the last document accepted, never the one with the mark.
    assert (c.data_dir / "project.json").read_bytes() == PROJECT
    assert LONG_ID not in c.output
    print("\npeer | request | status")
    for row in rows:
        print(" | ".join(row[:2]) + f" | {row[2]}")
    assert c.running()
