"""A data folder that cannot be written, or a disk that runs full: requests that store a setting
answer 500 with the reason and change nothing; capture shows the fault in the status while it
lasts, keeps its memory bounded, and afterwards every telegram is stored or an event names how
many were not. Both in a mount namespace of the test's own."""

from __future__ import annotations

import re
import socket
import time

from bvtest import frames as F
from bvtest import knxclient, mountns
from bvtest import plantdb as db
from bvtest.collector import wait_until

GA = F.ga("1/2/3")
FAILED = "Speichern fehlgeschlagen: "


def iface_host(s):
    return s["iface"].get("host") if isinstance(s["iface"], dict) else None


# Each request once with the data folder read-only (500, setting unchanged), then once writable.
# In this order: later requests build on the earlier ones (the password before server mode).
CASES = [
    ("lang", "/api/lang", {"lang": "en"}, lambda s: s["lang"], "en"),
    ("send-config", "/api/send-config", {"enabled": True}, lambda s: s["sendEnabled"], True),
    ("connect", "/api/connect", {"host": "127.0.0.2", "mode": "tunnel"}, iface_host, "127.0.0.2"),
    ("disconnect", "/api/disconnect", None, iface_host, None),
    ("access-password", "/api/access-password", {"password": "geheim-123"}, lambda s: s["accessPw"], True),
    ("server-mode", "/api/server-mode", {"enabled": True}, lambda s: s["serverMode"], None),
]


def test_settings_that_cannot_be_stored_answer_500_and_change_nothing(start_collector, tmp_path):
    mountns.enter_private()  # before the start, so that the collector sees what the test mounts
    c = start_collector(root=tmp_path / "c")
    for name, path, body, seen, after in CASES:
        before = seen(c.get("/api/status").json())
        with mountns.read_only(c.data_dir):
            r = c.post(path, body)
            assert r.status == 500, (name, r)
            assert r.json()["error"], name
            assert seen(c.get("/api/status").json()) == before, name
        if after is None and name == "server-mode":
            continue  # a stored server mode hands over to the service and ends this process
        r = c.post(path, body)
        assert r.status == 200, (name, r)
        assert seen(c.get("/api/status").json()) == after, name
    assert c.running()


def rss_peak_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M).group(1))


def status(c):
    return c.get("/api/status").json()["connection"]


def test_full_disk_is_shown_and_afterwards_every_telegram_is_stored_or_counted(start_collector, tmp_path):
    root = tmp_path / "c"
    with mountns.tmpfs(root / "data", "64m") as data:
        db.store_iface(data / "collector.db", "127.0.0.1", 3671, "routing")
        c = start_collector(root=root)
        db.wait_event(c.db, "connect")
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

        def feed(n: int) -> None:
            for i in range(n):
                knxclient.multicast_send(F.routing_indication(F.group_write_ind(0x1101, GA, i % 64)), sock=sock)

        with sock:
            feed(200)
            wait_until(lambda: db.count(c.db) == status(c)["received"] > 0, what="the first telegrams stored")
            filler = mountns.fill(data)
            feed(20_000)
            st = wait_until(lambda: (s := status(c))["message"].startswith(FAILED) and s, timeout=60,
                            what="the fault in the status")
            assert st["message"] == FAILED + "database or disk is full"
            assert st["state"] == "connected"  # the connection itself goes on
            feed(20_000)  # arrives while the fault is shown
            received = settled_received(c)
            # The capture channel holds at most 256 MiB, whatever arrives.
            assert rss_peak_kib(c.proc.pid) < (256 + 160) * 1024

            filler.unlink()
            recovered = db.wait_event(c.db, "info", "Speichern wieder möglich", timeout=60)
            assert re.fullmatch(r"Speichern wieder möglich – \d+ s lang fehlgeschlagen: database or disk is full",
                                recovered[0])
            wait_until(lambda: status(c)["message"] == "", what="the fault cleared in the status")
            wait_until(lambda: db.count(c.db) >= received - refused_count(c.db), timeout=60,
                       what="the backlog stored")
            assert db.count(c.db) + refused_count(c.db) == received
            assert c.running()
        c.stop()


def settled_received(c) -> int:
    """The collector's count of received telegrams once it no longer grows (all datagrams read)."""
    last = -1
    while True:
        now = status(c)["received"]
        if now == last:
            return now
        last = now
        time.sleep(0.5)


def refused_count(path) -> int:
    """Telegrams the gap events of a full queue name (0 without one)."""
    n = 0
    for t in (t for _, t in db.events(path, "gap")):
        m = re.fullmatch(r"Aufzeichnungslücke: (\d+) Telegramme und \d+ weitere Einträge nicht gespeichert "
                         r"\(Warteschlange voll\)", t)
        assert m, t
        n += int(m.group(1))
    return n
