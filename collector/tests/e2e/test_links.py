"""The links to other collectors and the companion address: stored in the main database whichever
plant is asked, written from this machine only. The companion check meets a second collector on
8780, one on another port, a small HTTP server that is no collector, and a peer that never answers."""

import http.server
import socket
import sqlite3
import threading

import pytest

from bvtest import collector as bvc
from bvtest import netns

NOT_LOCAL = {"error": "Nur am Rechner des Collectors selbst möglich"}
NO_BUSVANE = {"error": "Unter dieser Adresse antwortet kein Busvane. Rechner eingeschaltet und im selben Netz?",
              "ok": False}
BAD_ADDRESS = {"error": "Ungültige Adresse", "ok": False}


@pytest.fixture(scope="module")
def lan():
    return netns.add_lo_addr("192.168.78.10/32")


def meta(db, key):
    with sqlite3.connect(db) as con:
        row = con.execute("SELECT value FROM meta WHERE key=?", (key,)).fetchone()
    return row and row[0]


def link(name, url):
    return {"name": name, "url": url}


def put_links(c, remotes, path="/api/remotes", **kw):
    return c.request("PUT", path, json={"remotes": remotes}, **kw)


def lock_meta(db, key):
    """Make every later write of the key fail inside the database."""
    with sqlite3.connect(db) as con:
        for when in ("INSERT", "UPDATE"):
            con.execute(f"CREATE TRIGGER lock_{key}_{when.lower()} BEFORE {when} ON meta WHEN NEW.key='{key}' "
                        f"BEGIN SELECT RAISE(ABORT, 'gesperrt'); END")


# ---- links ----

def test_links_keep_what_is_usable(collector):
    c = collector
    assert c.get("/api/remotes").json() == {"remotes": []}
    many = [link(f"Kunde {i}", f"10.8.0.{i % 250}:8780") for i in range(250)]
    cases = [
        # (what, given, stored)
        ("250 valid: the first 200", many, many[:200]),
        ("only the first 200 elements count",
         [link("leer", "")] * 199 + [link("200.", "a:1"), link("201.", "b:1")], [link("200.", "a:1")]),
        ("empty url dropped, empty name kept, other members dropped",
         [link("ohne", ""), {"url": "c:1"}, {"name": 5, "url": "d:1"}, "e:1", {"name": "", "url": "f:1", "x": 1}],
         [link("", "f:1")]),
        ("name to 80 characters, url to 200",
         [link("Grüße " + "ä" * 94, "http://" + "h" * 300)], [link(("Grüße " + "ä" * 94)[:80], "http://" + "h" * 193)]),
        ("an empty list replaces the stored one", [], []),
    ]
    for what, given, stored in cases:
        r = put_links(c, given)
        assert (r.status, r.json()) == (200, {"ok": True, "remotes": stored}), what
        assert c.get("/api/remotes").json() == {"remotes": stored}, what
    for body in [{}, {"remotes": None}, {"remotes": {"a": 1}}, [link("a", "b")], "remotes"]:
        r = c.request("PUT", "/api/remotes", json=body)
        assert (r.status, r.header("content-type"), r.text) == (400, "text/plain; charset=utf-8", "remotes fehlt"), body


def test_links_live_in_the_main_database_and_change_only_from_this_machine(collector, lan):
    c = collector
    plant = c.post("/api/plants", {}).json()
    base = plant["base"]
    r = put_links(c, [link("Halle", "10.0.0.7:8780")], path=base + "/api/remotes")
    assert r.json() == {"ok": True, "remotes": [link("Halle", "10.0.0.7:8780")]}
    assert meta(c.db, "remotes") == '[{"name":"Halle","url":"10.0.0.7:8780"}]'
    assert meta(c.data_dir / "anlagen" / plant["id"] / "collector.db", "remotes") is None
    assert c.get("/api/remotes").json() == c.get(base + "/api/remotes").json()

    r = bvc.request(lan, c.port, "PUT", "/api/remotes", json={"remotes": []})
    assert (r.status, r.json()) == (403, NOT_LOCAL)
    assert bvc.request(lan, c.port, "GET", "/api/remotes").json()["remotes"] == [link("Halle", "10.0.0.7:8780")]

    lock_meta(c.db, "remotes")
    r = put_links(c, [link("neu", "x:1")])
    assert (r.status, r.json()) == (500, {"error": "gesperrt"})
    assert c.get("/api/remotes").json()["remotes"] == [link("Halle", "10.0.0.7:8780")]


# ---- companion ----

class NotACollector(http.server.ThreadingHTTPServer):
    """Answers GET {prefix}/api/ident in the ways a wrong address can; /moved sends the asker
    on to `moved_to`."""
    daemon_threads = True

    def __init__(self, moved_to: str):
        self.answers = {
            "/other": (200, {}, b'{"product":"some-router"}'),
            "/named": (200, {}, b"<html>busvane-collector</html>"),  # names the product: accepted
            "/error": (404, {}, b'{"product":"busvane-collector"}'),
            "/moved": (302, {"Location": moved_to}, b""),
            "/big": (200, {}, b" " * (64 * 1024) + b'{"product":"busvane-collector"}'),
        }
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                outer.paths.append(self.path)
                status, headers, body = outer.answers.get(self.path.removesuffix("/api/ident"), (404, {}, b""))
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.paths = []
        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def __exit__(self, *exc):
        self.shutdown()
        self.server_close()

    @property
    def address(self):
        return f"127.0.0.1:{self.server_address[1]}"


def test_companion_is_checked_completed_and_stored(start_collector):
    c = start_collector()
    start_collector(port=8780)
    other = start_collector()
    assert c.get("/api/companion").json() == {"url": None}
    cases = [
        # (what, body, answer, stored afterwards)
        ("a bare address gets scheme and port", {"url": " 127.0.0.1 "},
         {"ok": True, "url": "http://127.0.0.1:8780"}, "http://127.0.0.1:8780"),
        ("a given port stays, the slash goes", {"url": f"http://127.0.0.1:{other.port}/"},
         {"ok": True, "url": f"http://127.0.0.1:{other.port}"}, f"http://127.0.0.1:{other.port}"),
        ("a check stores nothing", {"url": "127.0.0.1", "check": True},
         {"ok": True, "url": "http://127.0.0.1:8780"}, f"http://127.0.0.1:{other.port}"),
        ("a blank", {"url": "a b"}, BAD_ADDRESS, f"http://127.0.0.1:{other.port}"),
        ("a percent sign", {"url": "127.0.0.1/%2e"}, BAD_ADDRESS, f"http://127.0.0.1:{other.port}"),
        ("https is kept and no port added: no TLS there", {"url": f"https://127.0.0.1:{other.port}/"},
         NO_BUSVANE, f"http://127.0.0.1:{other.port}"),
        ("spaces and slashes forget it, even as a check", {"url": " / // ", "check": True},
         {"ok": True, "url": None}, ""),
    ]
    for what, body, answer, stored in cases:
        r = c.post("/api/companion", body)
        assert (r.status, r.json()) == (200, answer), what
        assert meta(c.db, "companion") == stored, what
    assert c.get("/api/companion").json() == {"url": None}
    assert c.post("/api/companion", {"adresse": "127.0.0.1"}).status == 422


def test_only_a_collector_passes_the_check(collector):
    c = collector
    prefixes = [("/named", True), ("/other", False), ("/error", False), ("/moved", False), ("/big", False),
                ("/nothing", False)]
    with NotACollector(moved_to=c.url + "/api/ident") as s:  # a collector, were the redirect followed
        for prefix, passes in prefixes:
            r = c.post("/api/companion", {"url": f"http://{s.address}{prefix}", "check": True})
            want = {"ok": True, "url": f"http://{s.address}{prefix}"} if passes else NO_BUSVANE
            assert (r.status, r.json()) == (200, want), prefix
        assert s.paths == [f"{p}/api/ident" for p, _ in prefixes]  # each asked once
    with socket.socket() as free:
        free.bind(("127.0.0.1", 0))
        closed = free.getsockname()[1]
    assert c.post("/api/companion", {"url": f"127.0.0.1:{closed}"}).json() == NO_BUSVANE
    assert meta(c.db, "companion") is None


def test_a_silent_peer_fails_the_check_without_holding_the_collector(collector):
    c = collector
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)  # connections complete, nothing is ever answered
        port = silent.getsockname()[1]
        answer = {}
        t = threading.Thread(target=lambda: answer.update(
            r=c.post("/api/companion", {"url": f"127.0.0.1:{port}"}, timeout=10)))
        t.start()
        # While the check waits, the collector goes on answering.
        for _ in range(5):
            assert c.get("/api/companion").json() == {"url": None}
        t.join()
    assert (answer["r"].status, answer["r"].json()) == (200, NO_BUSVANE)


def test_companion_changes_only_from_this_machine_and_reports_a_failed_write(start_collector, lan):
    c = start_collector()
    start_collector(port=8780)
    r = bvc.request(lan, c.port, "POST", "/api/companion", json={"url": "127.0.0.1"})
    assert (r.status, r.json()) == (403, NOT_LOCAL)
    assert meta(c.db, "companion") is None
    plant = c.post("/api/plants", {}).json()
    r = c.post(plant["base"] + "/api/companion", {"url": "127.0.0.1"})
    assert r.json() == {"ok": True, "url": "http://127.0.0.1:8780"}
    assert bvc.request(lan, c.port, "GET", "/api/companion").json() == {"url": "http://127.0.0.1:8780"}
    lock_meta(c.db, "companion")
    for body in [{"url": "127.0.0.1"}, {"url": ""}]:
        r = c.post("/api/companion", body)
        assert (r.status, r.json()) == (500, {"error": "gesperrt"}), body
    assert c.get("/api/companion").json() == {"url": "http://127.0.0.1:8780"}
