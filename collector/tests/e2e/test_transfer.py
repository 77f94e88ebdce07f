"""Plant export archives and their import, between two real collectors recording from routing
multicast: what an archive holds (and what it never holds), the names it gets, a consistent copy
while the writer stores, the take-over into another collector, and a table of hostile archives
that each leave the plant as it was."""

from __future__ import annotations

import contextlib
import hashlib
import io
import json
import socket
import sqlite3
import subprocess
import threading
import time
import zipfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from bvtest import frames as F
from bvtest import knxclient, mountns
from bvtest import plantdb as db
from bvtest.collector import request, wait_until

NOT_EXPORT = "Die Datei ist keine Busvane-Exportdatei"
NO_DB = "In der Exportdatei fehlt die Datenbank"
DAMAGED = "Die Datenbank in der Exportdatei ist beschädigt"
NO_SPACE = "Nicht genug freier Speicherplatz für den Import"
MEMBERS = ["manifest.json", "collector.db", "project.json", "notes.json"]
MANIFEST_KEYS = ["collectorVersion", "exportedAt", "format", "plant", "telegrams", "version"]
OCTETS = {"Content-Type": "application/octet-stream"}


def record_routing(c) -> None:
    assert c.post("/api/connect", {"host": "127.0.0.1", "port": 3671, "mode": "routing"}).status == 200
    wait_until(lambda: c.get("/api/status").json()["connection"]["state"] == "connected", what="routing listener")


def feed(c, n: int, group: int) -> None:
    """n telegrams to main group `group`; waits until the collector stored them all."""
    before = db.count(c.db)
    knxclient.routing_burst(n, group)
    wait_until(lambda: db.count(c.db) >= before + n, timeout=20, what=f"{n} telegrams stored")


def rows(path: Path) -> list[tuple]:
    """What the page sees of every telegram: time, source, destination, payload."""
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as c:
        return c.execute("SELECT ts, src, dst, data FROM telegrams ORDER BY id").fetchall()


def meta(path: Path, key: str):
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as c:
        r = c.execute("SELECT value FROM meta WHERE key=?", (key,)).fetchone()
        return r[0] if r else None


def integrity(path: Path) -> str:
    return subprocess.run(["sqlite3", str(path), "PRAGMA integrity_check"], capture_output=True, text=True,
                          check=True).stdout.strip()


def open_archive(data: bytes, tmp: Path) -> tuple[zipfile.ZipFile, Path]:
    """The archive checked by `unzip -t`, and its database extracted to `tmp`."""
    tmp.mkdir(parents=True, exist_ok=True)
    (tmp / "a.bva").write_bytes(data)
    t = subprocess.run(["unzip", "-t", str(tmp / "a.bva")], capture_output=True, text=True)
    assert t.returncode == 0, t.stdout + t.stderr
    z = zipfile.ZipFile(io.BytesIO(data))
    (tmp / "collector.db").write_bytes(z.read("collector.db"))
    return z, tmp / "collector.db"


def extra_ids(extra: bytes) -> list[int]:
    """The header ids of a member's extra fields."""
    ids, i = [], 0
    while i + 4 <= len(extra):
        ids.append(int.from_bytes(extra[i:i + 2], "little"))
        i += 4 + int.from_bytes(extra[i + 2:i + 4], "little")
    return ids


def set_password(c, pw: str) -> str:
    assert c.post("/api/access-password", {"password": pw}).status == 200
    return meta(c.db, "access_pw")


def test_round_trip_between_two_collectors(start_collector, tmp_path):
    a, b = start_collector(), start_collector()
    # B records a little of its own, then lets the bus go.
    record_routing(b)
    feed(b, 50, 5)
    assert b.post("/api/disconnect").status == 200
    b_pw = set_password(b, "b-geheim-1")
    assert b.post("/api/lang", {"lang": "en"}).status == 200
    b.request("PUT", "/api/project", json={"project": {"plantName": "Anlage B"}})
    b.request("PATCH", "/api/notes", json={"b": 1})
    b_files = {n: (b.data_dir / n).read_bytes() for n in ("project.json", "notes.json")}
    b_rows = rows(b.db)

    # A records N telegrams and has a project, notes, a password, sending on and a stored key.
    record_routing(a)
    feed(a, 300, 1)
    set_password(a, "a-geheim-1")
    assert a.post("/api/lang", {"lang": "fr"}).status == 200
    a.request("PUT", "/api/project", json={"project": {"plantName": "Halle \u2013 Süd", "ga": [1, 2]}})
    a.request("PATCH", "/api/notes", json={"st": "Baustelle"})
    assert a.post("/api/send-config", {"enabled": True}).status == 200
    with sqlite3.connect(a.db, timeout=10) as c:
        iface = json.loads(meta(a.db, "iface"))
        c.execute("UPDATE meta SET value=? WHERE key='iface'", (json.dumps({**iface, "key": "f" * 64}),))
    a_rows = rows(a.db)

    r = a.get("/api/export-file")
    assert r.status == 200, r
    assert r.header("content-type") == "application/octet-stream"
    archive = r.body
    z, copy = open_archive(archive, tmp_path / "archive")
    assert [i.filename for i in z.infolist()] == MEMBERS
    assert integrity(copy) == "ok"
    assert meta(copy, "access_pw") is None
    assert "key" not in json.loads(meta(copy, "iface"))
    assert rows(copy) == a_rows
    manifest = json.loads(z.read("manifest.json"))
    assert manifest["telegrams"] == len(a_rows) == 300
    assert not list((a.data_dir / "exports").iterdir())  # sent, then deleted
    assert not (a.data_dir / "export-snapshot.db").exists()

    r = b.post("/api/import", body=archive, headers=OCTETS)
    assert r.status == 200, r
    answer = r.json()
    assert list(answer) == ["backup", "manifest", "ok"] and answer["ok"] is True
    assert answer["manifest"] == manifest

    assert rows(b.db) == a_rows
    for n in ("project.json", "notes.json"):
        assert (b.data_dir / n).read_bytes() == (a.data_dir / n).read_bytes()
    backup = Path(answer["backup"])
    assert backup.parent == b.data_dir / "Sicherungen" and backup.name.startswith("vor Import ")
    assert rows(backup / "collector.db") == b_rows and integrity(backup / "collector.db") == "ok"
    assert {n: (backup / n).read_bytes() for n in b_files} == b_files
    status = b.get("/api/status").json()
    assert status["sendEnabled"] is False
    assert meta(b.db, "access_pw") == b_pw  # its own password and language, not A's
    assert status["lang"] == "en"
    assert len(meta(b.db, "sync_epoch")) == 32
    assert any(t == "Anlage aus Exportdatei übernommen" for _, t in db.events(b.db, "import"))
    # A connection from the imported settings: B records the bus again, into the imported recording.
    wait_until(lambda: (s := b.get("/api/status").json()["connection"])["state"] == "connected"
               and s["mode"] == "routing", what="the imported connection")
    feed(b, 10, 7)
    assert rows(b.db)[:300] == a_rows

    # Two imports at once: each waits its turn, each gets its own backup folder.
    with ThreadPoolExecutor(2) as pool:
        answers = list(pool.map(lambda _: b.post("/api/import", body=archive, headers=OCTETS), range(2)))
    assert [x.status for x in answers] == [200, 200], answers
    folders = {x.json()["backup"] for x in answers}
    assert len(folders) == 2 and all((Path(f) / "collector.db").is_file() for f in folders)


NAMES = [  # project document, plant in the manifest, file-name form
    (None, "Anlage", "Anlage"),
    ({"project": {"plantName": None, "name": "Nur Name"}}, "Anlage", "Anlage"),
    ({"project": {"name": "Nur Name"}}, "Nur Name", "Nur Name"),
    ({"project": {"plantName": "Büro/EG: Halle 2"}}, "Büro/EG: Halle 2", "Büro_EG_ Halle 2"),
    ({"project": {"plantName": "Halle \u2013 Süd"}}, "Halle \u2013 Süd", "Halle _ Süd"),
]


def test_archive_names_manifest_and_members(collector, tmp_path):
    today = time.strftime("%Y-%m-%d")
    for i, (project, plant, form) in enumerate(NAMES):
        if project is not None:
            assert collector.request("PUT", "/api/project", json=project).status == 200
        r = collector.post("/api/export")
        assert r.status == 200, r
        answer = r.json()
        name = f"{form} \u2013 Busvane {today}.bva"
        assert answer["name"] == name and answer["ok"] is True
        path = Path(answer["path"])
        assert path.name == name and path.stat().st_size == answer["size"] > 0
        z, _ = open_archive(path.read_bytes(), tmp_path / str(i))
        present = ["project.json"] if project is not None else []
        assert [m.filename for m in z.infolist()] == ["manifest.json", "collector.db", *present]
        for m in z.infolist():
            assert m.compress_type == zipfile.ZIP_DEFLATED
            assert m.date_time == (1980, 1, 1, 0, 0, 0)
            assert m.external_attr >> 16 == 0o100644
            assert 0x0001 not in extra_ids(m.extra)  # ZIP64 only where a member needs it
        text = z.read("manifest.json").decode()
        manifest = json.loads(text)
        assert list(manifest) == MANIFEST_KEYS
        assert text == json.dumps(manifest, indent=2, ensure_ascii=False)
        assert manifest["plant"] == plant and manifest["format"] == "busvane-export" and manifest["version"] == 1
        if project is not None:
            assert z.read("project.json") == (collector.data_dir / "project.json").read_bytes()
    r = collector.get("/api/export-file")
    assert r.header("content-disposition") == (
        "attachment; filename=\"export.bva\"; filename*=UTF-8''"
        f"Halle%20_%20S%C3%BCd%20%E2%80%93%20Busvane%20{today}.bva")


@contextlib.contextmanager
def feeding(per_second: int = 500):
    """Routing indications at a steady rate for the block's duration."""
    stop = threading.Event()

    def send():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            i = 0
            start = time.monotonic()
            while not stop.is_set():
                knxclient.multicast_send(F.routing_indication(F.group_write_ind(0x1101, F.ga("3/0/0") + i % 200,
                                                                                 i % 64)), sock=s)
                i += 1
                time.sleep(max(0.0, start + i / per_second - time.monotonic()))

    feeder = threading.Thread(target=send)
    feeder.start()
    try:
        yield
    finally:
        stop.set()
        feeder.join()


def test_snapshot_is_consistent_while_the_writer_stores(collector, tmp_path):
    record_routing(collector)
    with feeding(500):
        wait_until(lambda: db.count(collector.db) > 500, what="telegrams arriving")
        for i in range(3):
            before = db.count(collector.db)
            r = collector.get("/api/export-file")
            assert r.status == 200, r
            z, copy = open_archive(r.body, tmp_path / str(i))
            assert integrity(copy) == "ok"
            n = len(rows(copy))
            assert json.loads(z.read("manifest.json"))["telegrams"] == n
            assert before <= n <= db.count(collector.db)


def test_import_while_recording_takes_nothing_of_the_running_bus(collector, tmp_path):
    """An archive of another version, without documents and without a host: afterwards the plant
    holds exactly the archive's (empty) recording, no documents and no connection."""
    collector.request("PUT", "/api/project", json={"project": {"plantName": "Alt"}})
    collector.request("PATCH", "/api/notes", json={"alt": 1})
    archive = zip_of({"manifest.json": manifest_bytes({"format": "busvane-export", "version": 2}),
                      "collector.db": store_db(tmp_path, "INSERT INTO meta VALUES('iface', '{\"host\":\"\"}');")})
    record_routing(collector)
    with feeding(500):
        wait_until(lambda: db.count(collector.db) > 200, what="telegrams arriving")
        r = collector.post("/api/import", body=archive, headers=OCTETS)
        assert r.status == 200, r
        time.sleep(0.5)  # the bus goes on; nothing of it may reach the imported recording
        assert db.count(collector.db) == 0
    assert [k for k, _ in db.events(collector.db)] == ["import"]
    backup = Path(r.json()["backup"])
    for n in ("project.json", "notes.json"):
        assert not (collector.data_dir / n).exists() and (backup / n).exists()
    assert collector.get("/api/project").status == 204
    assert collector.get("/api/status").json()["connection"]["state"] == "idle"  # no host: no connection


def test_export_and_import_of_another_plant_stay_in_its_folder(collector, tmp_path):
    made = collector.post("/api/plants", {}).json()
    base, folder = made["base"], collector.data_dir / "anlagen" / made["id"]
    archive = zip_of({"manifest.json": GOOD_MANIFEST, "collector.db": store_db(
        tmp_path, "INSERT INTO telegrams(ts,kind,src,dst,grp,apci,data) VALUES(1700000000000000,1,4353,2563,1,2,x'01');")})
    main_rows = rows(collector.db)
    r = collector.post(base + "/api/import", body=archive, headers=OCTETS)
    assert r.status == 200, r
    assert Path(r.json()["backup"]).parent == folder / "Sicherungen"
    assert rows(folder / "collector.db") == [(1700000000000000, 4353, 2563, b"\x01")]
    assert rows(collector.db) == main_rows and not (collector.data_dir / "Sicherungen").exists()
    r = collector.get(base + "/api/export-file")
    z, copy = open_archive(r.body, tmp_path / "out")
    assert rows(copy) == rows(folder / "collector.db")


# ---- hostile and broken uploads ----

def zip_of(members: dict[str, bytes]) -> bytes:
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members.items():
            z.writestr(name, data)
    return out.getvalue()


def manifest_bytes(m) -> bytes:
    return json.dumps(m).encode()


GOOD_MANIFEST = manifest_bytes({"format": "busvane-export", "version": 1})


def store_db(tmp: Path, extra_sql: str = "", schema: str | None = None) -> bytes:
    """A plant database as the store makes it (or `schema`), with `extra_sql` run on it."""
    p = tmp / f"db-{hashlib.sha1((extra_sql + str(schema)).encode()).hexdigest()}.db"
    with sqlite3.connect(p) as c:
        c.executescript(schema if schema is not None else STORE_SCHEMA)
        c.executescript(extra_sql)
    c.close()
    return p.read_bytes()


STORE_SCHEMA = """
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE telegrams(id INTEGER PRIMARY KEY, ts INTEGER NOT NULL, kind INTEGER NOT NULL, src INTEGER NOT NULL,
  dst INTEGER NOT NULL, grp INTEGER NOT NULL, apci INTEGER NOT NULL, small INTEGER, data BLOB, hop INTEGER,
  rep INTEGER NOT NULL DEFAULT 0, raw BLOB);
CREATE TABLE events(id INTEGER PRIMARY KEY, ts INTEGER NOT NULL, kind TEXT NOT NULL, text TEXT NOT NULL);
"""


def inflating(tmp: Path) -> bytes:
    """collector.db declared as 1000 bytes (local header and directory agree) that inflates to far more."""
    real = store_db(tmp, "INSERT INTO meta VALUES('x', hex(zeroblob(100000)));")
    data = bytearray(zip_of({"manifest.json": GOOD_MANIFEST, "collector.db": real}))
    z = zipfile.ZipFile(io.BytesIO(bytes(data)))
    info = z.getinfo("collector.db")
    size = len(real).to_bytes(4, "little")
    local = info.header_offset
    assert data[local + 22:local + 26] == size
    data[local + 22:local + 26] = (1000).to_bytes(4, "little")
    central = data.rindex(b"PK\x01\x02")  # the last directory entry is collector.db
    assert data[central + 24:central + 28] == size
    data[central + 24:central + 28] = (1000).to_bytes(4, "little")
    return bytes(data)


def big_member(name: str, size: int) -> bytes:
    """An archive with a member of `size` bytes that compresses to almost nothing."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("manifest.json", GOOD_MANIFEST)
        if name != "collector.db":
            z.writestr("collector.db", b"")
        with z.open(name, "w", force_zip64=True) as m:
            chunk = b" " * (1 << 20)
            for _ in range(size >> 20):
                m.write(chunk)
    return out.getvalue()


def bad_cases(tmp: Path):
    tmp.mkdir(parents=True, exist_ok=True)
    good_db = store_db(tmp)
    yield "not a zip", b"Dies ist keine Exportdatei\n" * 40, 400, NOT_EXPORT
    yield "{} as manifest", zip_of({"manifest.json": b"{}", "collector.db": good_db}), 400, NOT_EXPORT
    yield "an array", zip_of({"manifest.json": b'["busvane-export"]', "collector.db": good_db}), 400, NOT_EXPORT
    yield "no format", zip_of({"manifest.json": manifest_bytes({"version": 1}), "collector.db": good_db}), 400, NOT_EXPORT
    yield "not json", zip_of({"manifest.json": b"format=busvane-export", "collector.db": good_db}), 400, NOT_EXPORT
    yield "no database", zip_of({"manifest.json": GOOD_MANIFEST, "notes.json": b"{}"}), 400, NO_DB
    yield "../collector.db", zip_of({"manifest.json": GOOD_MANIFEST, "../collector.db": good_db}), 400, NO_DB
    yield "Collector.db", zip_of({"manifest.json": GOOD_MANIFEST, "x/collector.db": good_db,
                                  "Collector.db": good_db}), 400, NO_DB
    yield "not sqlite", zip_of({"manifest.json": GOOD_MANIFEST, "collector.db": b"SQLite? nein" * 500}), 400, DAMAGED
    yield "no telegrams", zip_of({"manifest.json": GOOD_MANIFEST,
                                  "collector.db": store_db(tmp, "DROP TABLE telegrams;")}), 400, DAMAGED
    yield "a trigger", zip_of({"manifest.json": GOOD_MANIFEST, "collector.db": store_db(
        tmp, "CREATE TRIGGER t AFTER INSERT ON telegrams BEGIN DELETE FROM meta; END;")}), 400, DAMAGED
    yield "a view", zip_of({"manifest.json": GOOD_MANIFEST, "collector.db": store_db(
        tmp, "CREATE VIEW v AS SELECT 1;")}), 400, DAMAGED
    yield "a missing column", zip_of({"manifest.json": GOOD_MANIFEST, "collector.db": store_db(
        tmp, schema=STORE_SCHEMA.replace("  rep INTEGER NOT NULL DEFAULT 0, raw BLOB", "  rep INTEGER"))}), 400, DAMAGED
    yield "a table in the store's way", zip_of({"manifest.json": GOOD_MANIFEST, "collector.db": store_db(
        tmp, "CREATE TABLE t_ts(x);")}), 400, DAMAGED
    yield "inflates past its size", inflating(tmp), 400, NOT_EXPORT
    yield "database above the free space", big_member("collector.db", 64 << 20), 500, NO_SPACE
    yield "project above 256 MiB", big_member("project.json", 257 << 20), 500, NO_SPACE


def plant_files(c) -> dict[str, str]:
    return {n: hashlib.sha256((c.data_dir / n).read_bytes()).hexdigest()
            for n in ("collector.db", "collector.db-wal", "project.json", "notes.json") if (c.data_dir / n).exists()}


def post_cut_off(c, declared: int, sent: bytes) -> tuple[int, bytes]:
    """Declares `declared` bytes, sends `sent`, then ends its side of the connection."""
    with socket.create_connection((c.host, c.port), timeout=10) as s:
        s.sendall(f"POST /api/import HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {declared}\r\n"
                  "Content-Type: application/octet-stream\r\n\r\n".encode() + sent)
        s.shutdown(socket.SHUT_WR)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]) if head else 0, body


def test_bad_archives_leave_the_plant_as_it_was(start_collector, tmp_path):
    mountns.enter_private()
    root = tmp_path / "c"
    with mountns.tmpfs(root / "data", "48m"):
        c = start_collector(root=root)
        record_routing(c)
        feed(c, 20, 1)
        c.request("PUT", "/api/project", json={"project": {"plantName": "Bleibt"}})
        c.request("PATCH", "/api/notes", json={"bleibt": True})
        group = 10

        def unchanged_and_recording(what: str, before: dict) -> None:
            nonlocal group
            assert plant_files(c) == before, what
            assert not (c.data_dir / "Sicherungen").exists(), what
            assert not (c.data_dir / "import-upload.bva").exists(), what
            assert not (c.data_dir / "import-tmp").exists(), what
            group += 1
            feed(c, 3, group)  # the writer keeps storing

        for what, body, status, error in bad_cases(tmp_path / "archives"):
            before = plant_files(c)
            r = c.post("/api/import", body=body, headers=OCTETS, timeout=120)
            assert (r.status, r.json()) == (status, {"error": error}), what
            unchanged_and_recording(what, before)

        before = plant_files(c)
        status, body = post_cut_off(c, 1 << 30, b"PK\x03\x04")
        assert (status, json.loads(body)) == (500, {"error": NO_SPACE})
        unchanged_and_recording("upload above the free space", before)

        before = plant_files(c)
        status, body = post_cut_off(c, 100_000, b"PK\x03\x04" + b"x" * 5000)
        assert (status, json.loads(body)) == (400, {"error": "Übertragung abgebrochen"})
        unchanged_and_recording("upload cut off", before)
        c.stop()
