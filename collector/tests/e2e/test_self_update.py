"""Self-update: the standalone copy (installed in dry run, then started directly) checks a manifest
served by the test on loopback, downloads the payload it names, verifies its minisign signature and
continues as the payload in the same process; every refusal leaves the copy byte-identical and the
collector serving. Any other collector reports `supported` false and sends no request."""

from __future__ import annotations

import base64
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from bvtest import collector as bvc
from bvtest import netns

BAD_SIGNATURE = "Signatur des Updates ungültig – Update verworfen"
NOT_SELF = "Dieser Collector aktualisiert sich nicht selbst (App, Docker oder Home Assistant aktualisieren ihn)."
PLATFORM = "linux-x86_64"
FOREIGN = "10.77.8.1"  # an address of this test's namespace that is not loopback


def build_key() -> Path:
    """The development key the build made (configure: minisign -G -W into <build>/update-key/)."""
    key = Path(os.environ["BV_BUILD_DIR"]) / "update-key" / "minisign.key"
    if not key.is_file():
        pytest.skip("the build carries a release key (BV_UPDATE_PUBKEY): no development key to sign with")
    return key


class Served:
    """HTTP on an address of this namespace: path -> (status, body, options). Options: `cut` sends
    only half of the body under the full Content-Length; `delay` waits before answering."""

    def __init__(self, host: str = "127.0.0.1"):
        self.routes: dict[str, tuple[int, bytes, dict]] = {}
        self.requests: list[str] = []
        served = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802 (http.server's name)
                served.requests.append(self.path)
                status, body, opts = served.routes.get(self.path, (404, b"not here", {}))
                time.sleep(opts.get("delay", 0))
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body[: len(body) // 2] if opts.get("cut") else body)
                self.wfile.flush()
                if opts.get("cut"):
                    self.close_connection = True

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer((host, 0), Handler)
        self.base = f"http://{host}:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def put(self, path: str, body: bytes | str, status: int = 200, **opts) -> str:
        self.routes[path] = (status, body.encode() if isinstance(body, str) else body, opts)
        return self.base + path

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def served():
    s = Served()
    yield s
    s.close()


@pytest.fixture(scope="module")
def keys(tmp_path_factory) -> dict[str, Path]:
    d = tmp_path_factory.mktemp("keys")
    other = d / "other.key"
    subprocess.run(["minisign", "-G", "-f", "-W", "-p", str(d / "other.pub"), "-s", str(other)], check=True,
                   capture_output=True)
    return {"build": build_key(), "other": other}


def sign(key: Path, payload: bytes, comment: str, tmp: Path, legacy: bool = False) -> str:
    """Base64 of the signature file, as the manifest carries it."""
    f = tmp / f"signed-{time.monotonic_ns()}"
    f.write_bytes(payload)
    args = ["minisign", "-S", *(["-l"] if legacy else []), "-s", str(key), "-m", str(f), "-x", f"{f}.minisig",
            "-t", comment]
    subprocess.run(args, check=True, capture_output=True)
    return base64.b64encode(Path(f"{f}.minisig").read_bytes()).decode() + "\n"


def manifest(version: str, url: str | None = None, signature: str = "", platform: str = PLATFORM) -> str:
    platforms = {} if url is None else {platform: {"url": url, "signature": signature}}
    return json.dumps({"version": version, "platforms": platforms, "notes": "ignored"})


class Copy:
    """The standalone copy, installed (dry run) from the built program under `root`."""

    def __init__(self, root: Path):
        self.root = root
        env = bvc.base_env(root)
        env.update(BV_SETUP_PASSWORD="geheim-123")
        cp = subprocess.run([bvc.binary(), "--install-standalone", "--no-lock-local"], env=env, cwd=root,
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        assert (cp.returncode, cp.stdout) == (0, "OK\n"), cp.stderr
        self.exe = Path(env["XDG_DATA_HOME"]) / "Busvane-Service" / "bv-collector"
        self.original = self.exe.read_bytes()

    def start(self, start_collector, manifest_url: str, args: tuple[str, ...] = ()) -> bvc.Collector:
        return start_collector({"BV_UPDATE_MANIFEST": manifest_url}, root=self.root, exe=str(self.exe), args=args)


@pytest.fixture
def copy(tmp_path) -> Copy:
    return Copy(tmp_path / "user")


def wait_idle(c: bvc.Collector) -> dict:
    """The state once no installation runs any more."""
    def done():
        s = c.get("/api/self-update").json()["state"]
        return s if not s["busy"] else None
    return bvc.wait_until(done, timeout=60, what="the installation to end")


def test_good_payload_replaces_the_copy_and_continues_in_the_same_process(copy, served, keys, tmp_path,
                                                                         start_collector):
    record = tmp_path / "payload-record"
    payload = f"#!/bin/sh\necho \"$$ $*\" > '{record}'\nexec sleep 300\n".encode()
    new = bvc.next_version()
    url = served.put("/bv-collector", payload)
    m = served.put("/m.json", manifest(new, url, sign(keys["build"], payload, f"version:{new}", tmp_path)))
    c = copy.start(start_collector, m, args=("--autostart",))

    # The first GET starts the first check.
    first = c.get("/api/self-update").json()
    assert first["auto"] is True and first["state"]["supported"] is True
    state = bvc.wait_until(lambda: c.get("/api/self-update").json()["state"]["checked"] and
                           c.get("/api/self-update").json()["state"], what="the first check")
    assert (state["available"], state["current"], state["error"]) == (new, bvc.version(), None)

    assert c.post("/api/self-update", json={"action": "now"}).json() == {"ok": True}
    line = bvc.wait_until(lambda: record.exists() and record.read_text().strip(), timeout=60, what="the payload")
    pid, *args = line.split(" ")
    assert (int(pid), args) == (c.proc.pid, ["--autostart"])
    assert c.running()
    assert copy.exe.read_bytes() == payload
    assert Path(f"{copy.exe}.old").read_bytes() == copy.original
    assert not Path(f"{copy.exe}.download").exists()
    # The listening socket did not pass to the new program: the port is free.
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", c.port), timeout=5)
    with sqlite3.connect(c.db) as db:
        assert ("service", "Aktualisierung auf Wunsch gestartet") in db.execute("SELECT kind, text FROM events").fetchall()


def test_refusals_leave_the_copy_untouched_and_the_collector_serving(copy, served, keys, tmp_path, start_collector):
    new = bvc.next_version()
    payload = b"#!/bin/sh\nexit 0\n" + os.urandom(4096)
    good = sign(keys["build"], payload, f"version:{new}", tmp_path)
    netns.add_lo_addr(f"{FOREIGN}/32")
    foreign = Served(FOREIGN)
    garbage = os.urandom(2048)  # signed, but no program: running it fails

    def at(path: str, body: bytes, **opts) -> str:
        return served.put(path, body, **opts)

    # name, manifest text (or a status), expected error, expected `available`, expected `checked` set
    cases = [
        ("other bytes", manifest(new, at("/p1", b"X" + payload[1:]), good), BAD_SIGNATURE, new, True),
        ("another key", manifest(new, at("/p2", payload), sign(keys["other"], payload, f"version:{new}", tmp_path)),
         BAD_SIGNATURE, new, True),
        ("the legacy form", manifest(new, at("/p3", payload),
                                     sign(keys["build"], payload, f"version:{new}", tmp_path, legacy=True)),
         BAD_SIGNATURE, new, True),
        ("another version in the trusted comment",
         manifest(new, at("/p4", payload), sign(keys["build"], payload, "version:9.9.9", tmp_path)),
         BAD_SIGNATURE, new, True),
        ("one byte more", manifest(new, at("/p5", payload + b"\0"), good), BAD_SIGNATURE, new, True),
        ("one byte less", manifest(new, at("/p6", payload[:-1]), good), BAD_SIGNATURE, new, True),
        ("cut off before its Content-Length", manifest(new, at("/p7", payload, cut=True), good), "client", new, True),
        ("a signature that is no signature file",
         manifest(new, at("/p10", payload), base64.b64encode(b"untrusted comment: x\n").decode()),
         "Signatur: Vier Zeilen mit Kommentaren und Signaturen erwartet", new, True),
        ("a signature that is no Base64", manifest(new, at("/p11", payload), "kein*Base64"), "Ungültiges Base64",
         new, True),
        ("manifest 404", None, "HTTP-Status 404", None, False),
        ("no platforms", json.dumps({"version": new}), "Ungültiges Manifest: platforms fehlt", None, False),
        ("the same version", manifest(bvc.version(), at("/p8", payload), good), None, None, True),
        ("plain HTTP to another address",
         manifest(new, foreign.put("/payload", payload), good), f"Update nur über HTTPS erlaubt: {foreign.base}/payload",
         new, True),
        ("a payload that cannot run", manifest(new, at("/p9", garbage), sign(keys["build"], garbage, f"version:{new}",
                                                                              tmp_path)),
         "Neustart nach dem Update fehlgeschlagen", new, True),
    ]
    try:
        for i, (name, text, error, available, checked) in enumerate(cases):
            path = f"/m{i}.json"
            if text is not None:
                served.put(path, text)
            c = copy.start(start_collector, served.base + path)
            # The first GET starts the first check; its outcome settles before the request.
            first = bvc.wait_until(lambda: (lambda s: s if s["checked"] or s["error"] else None)(
                c.get("/api/self-update").json()["state"]), what="the first check")
            if not checked:
                assert first["error"] == f"Prüfen fehlgeschlagen: {error}", (name, first)
            assert c.post("/api/self-update", json={"action": "now"}).json() == {"ok": True}, name
            state = wait_idle(c)
            if error == "client":  # curl's own words for a body shorter than its Content-Length
                assert "bytes remaining" in (state["error"] or ""), (name, state)
            else:
                assert state["error"] == error, (name, state)
            assert state["available"] == available, (name, state)
            assert (state["checked"] is not None) == checked, (name, state)
            assert copy.exe.read_bytes() == copy.original, name
            assert not Path(f"{copy.exe}.download").exists(), name
            assert c.get("/api/status").status == 200, name
            c.stop()
        assert foreign.requests == [], "nothing went to the other address"
    finally:
        foreign.close()


def test_available_is_kept_when_the_newer_version_lacks_this_platform(copy, served, keys, tmp_path,
                                                                      start_collector):
    new = bvc.next_version()
    payload = b"#!/bin/sh\nexit 0\n"
    served.put("/m.json", manifest(new, served.put("/p", payload, delay=0),
                                   sign(keys["build"], payload, f"version:{new}", tmp_path)))
    c = copy.start(start_collector, served.base + "/m.json")
    c.get("/api/self-update")
    bvc.wait_until(lambda: c.get("/api/self-update").json()["state"]["available"] == new, what="the first check")
    served.put("/m.json", manifest(new + ".1", served.base + "/p", "", platform="macos-universal"))
    assert c.post("/api/self-update", json={"action": "now"}).json() == {"ok": True}
    state = wait_idle(c)
    assert (state["available"], state["error"]) == (new, None)
    assert copy.exe.read_bytes() == copy.original


def test_a_second_quick_request_is_refused(copy, served, keys, tmp_path, start_collector):
    new = bvc.next_version()
    payload = b"#!/bin/sh\nexit 0\n"
    served.put("/m.json", manifest(new, served.put("/slow", b"Z" + payload, delay=3),
                                   sign(keys["build"], payload, f"version:{new}", tmp_path)))
    c = copy.start(start_collector, served.base + "/m.json")
    assert c.post("/api/self-update", json={"action": "now"}).json() == {"ok": True}
    second = c.post("/api/self-update", json={"action": "now"})
    assert (second.status, second.json()) == (400, {"error": "Aktualisierung läuft bereits"})
    assert wait_idle(c)["error"] == BAD_SIGNATURE


def test_other_collectors_do_not_update_and_the_setting(served, start_collector):
    served.put("/m.json", manifest("9.9.9"))
    c = start_collector({"BV_UPDATE_MANIFEST": served.base + "/m.json"})
    got = c.get("/api/self-update").json()
    assert got == {"auto": True, "state": {"available": None, "busy": False, "checked": None,
                                           "current": bvc.version(), "error": None, "supported": False}}
    r = c.post("/api/self-update", json={"action": "now"})
    assert (r.status, r.json()) == (400, {"error": NOT_SELF})
    assert served.requests == [], "no request goes out"

    def upd_auto():
        with sqlite3.connect(f"file:{c.db}?mode=ro", uri=True) as db:
            row = db.execute("SELECT value FROM meta WHERE key = 'upd_auto'").fetchone()
        return row[0] if row else None

    cases = [({"action": "auto"}, {"auto": True, "ok": True}, "1", True),
             ({"action": "auto", "auto": False}, {"auto": False, "ok": True}, "0", False),
             ({"action": "auto", "auto": True}, {"auto": True, "ok": True}, "1", True)]
    for body, answer, stored, shown in cases:
        assert c.post("/api/self-update", json=body).json() == answer, body
        assert upd_auto() == stored, body
        assert c.get("/api/self-update").json()["auto"] is shown, body
    for value in ("false", "", "off"):
        with sqlite3.connect(c.db) as db:
            db.execute("UPDATE meta SET value = ? WHERE key = 'upd_auto'", (value,))
        assert c.get("/api/self-update").json()["auto"] is True, value

    r = c.post("/api/self-update", json={"action": "NOW"})
    assert (r.status, r.json()) == (400, {"error": "Unbekannte Aktion"})

    # A peer of another address, neither local nor logged in: the collector lets it read, not act.
    netns.add_lo_addr("10.77.7.1/32")
    r = bvc.request("127.0.0.1", c.port, "POST", "/api/self-update", json={"action": "auto", "auto": False},
                    source="10.77.7.1")
    assert (r.status, r.json()) == (403, {"error": "nicht erlaubt"})
    assert upd_auto() == "off", "unchanged"
