"""Files between the page and the user's folders: the file the desktop program hands over
(open-file, pending-file) and CSV texts saved into Downloads (save-csv). The stand-in xdg-open
(first on PATH for every collector of the tests) records what the collector shows, and no session
bus is there, so no file manager is asked."""

import concurrent.futures
import json
import time
from pathlib import Path

import pytest

from bvtest import collector as bvc
from bvtest import netns

NOT_LOCAL = {"error": "Nur am Rechner des Collectors selbst möglich"}
BAD = {"error": "Ungültige Anfrage"}
MiB = 1024 * 1024


@pytest.fixture(scope="module")
def lan():
    """A private address of this machine, as a peer on the local network would come from."""
    return netns.add_lo_addr("192.168.78.9/32")


@pytest.fixture
def desk(start_collector, tmp_path):
    """start(env=None) -> (collector, its Downloads folder, the xdg-open stand-in's call log)."""
    def start(env=None):
        log = tmp_path / f"xdg-open-{time.monotonic_ns()}.log"
        c = start_collector(env={"BV_XDG_OPEN_LOG": str(log), **(env or {})})
        return c, Path(c.env["HOME"]) / "Downloads", log
    return start


def opened(log: Path, n: int) -> list:
    """The stand-in's calls, once there are at least n."""
    def calls():
        return [json.loads(l) for l in log.read_text().splitlines()] if log.exists() else []
    bvc.wait_until(lambda: len(calls()) >= n, what=f"{n} xdg-open calls")
    return calls()


def pending(c):
    return c.get("/api/status").json()["pendingFile"]


def hand_over(c, path) -> bvc.Response:
    return c.post("/api/open-file", {"path": str(path)})


# ---- hand-over ----

def test_a_handed_over_file_comes_back_once_byte_for_byte(desk, tmp_path):
    c, _, _ = desk()
    first = tmp_path / "Übersicht 1.knxproj"
    first.write_bytes(bytes(range(256)) * 300 + b"\r\n\x00")
    second = tmp_path / "Aufzeichnung.csv"
    second.write_bytes("\ufeffZeit;Quelle\r\n".encode())
    link = tmp_path / "Verknüpfung.knxproj"
    link.symlink_to(first)

    assert c.get("/api/pending-file").status == 204
    assert (hand_over(c, first).status, pending(c)) == (200, "Übersicht 1.knxproj")
    assert pending(c) == "Übersicht 1.knxproj"  # the status leaves the slot as it is
    r = c.get("/api/pending-file")
    assert (r.status, r.header("content-type"), r.header("x-file-name")) == \
        (200, "application/octet-stream", "%C3%9Cbersicht%201.knxproj")
    assert r.body == first.read_bytes()
    assert (pending(c), c.get("/api/pending-file").status) == (None, 204)

    # Two hand-overs before a fetch: the newer one is delivered, once.
    assert hand_over(c, first).json() == {"ok": True}
    assert hand_over(c, second).json() == {"ok": True}
    r = c.get("/api/pending-file")
    assert (r.status, r.header("x-file-name"), r.body) == (200, "Aufzeichnung.csv", second.read_bytes())
    assert c.get("/api/pending-file").status == 204

    # A symbolic link is followed; its own name is the one shown.
    assert hand_over(c, link).status == 200
    r = c.get("/api/pending-file")
    assert (r.header("x-file-name"), r.body) == ("Verkn%C3%BCpfung.knxproj", first.read_bytes())


def test_what_names_no_regular_file_is_not_taken(desk, tmp_path):
    c, _, _ = desk()
    (tmp_path / "Ordner").mkdir()
    (tmp_path / "lose").symlink_to(tmp_path / "gibt-es-nicht")
    kept = tmp_path / "bleibt.csv"
    kept.write_text("a")
    assert hand_over(c, kept).status == 200
    for path in [tmp_path / "Ordner", tmp_path / "fehlt.csv", tmp_path / "lose", "", "/dev/null",
                 f"{kept}\u0000x", f"{kept}/"]:
        r = hand_over(c, path)
        assert (r.status, r.json()) == (400, {"error": "Datei nicht gefunden"}), path
    assert pending(c) == "bleibt.csv"  # a refused hand-over leaves the slot alone
    assert c.post("/api/open-file", {"pfad": str(kept)}).status == 422


def test_a_file_gone_after_its_hand_over_answers_500_and_empties_the_slot(desk, tmp_path):
    c, _, _ = desk()
    f = tmp_path / "weg.knxproj"
    f.write_bytes(b"PK")
    assert hand_over(c, f).status == 200
    f.unlink()
    r = c.get("/api/pending-file")
    assert (r.status, r.header("content-type"), r.text) == (500, "text/plain; charset=utf-8", "No such file or directory")
    assert (pending(c), c.get("/api/pending-file").status) == (None, 204)


def test_a_headless_collector_hands_files_to_this_machine_only(desk, tmp_path, lan):
    c, downloads, _ = desk({"BV_HEADLESS": "1"})
    f = tmp_path / "Projekt.knxproj"
    f.write_bytes(b"PK\x03\x04")
    r = bvc.request(lan, c.port, "POST", "/api/open-file", json={"path": str(f)})
    assert (r.status, r.json()) == (403, NOT_LOCAL)
    assert pending(c) is None
    assert hand_over(c, f).status == 200
    r = bvc.request(lan, c.port, "GET", "/api/pending-file")
    assert (r.status, r.json()) == (403, NOT_LOCAL)
    assert c.get("/api/pending-file").body == b"PK\x03\x04"  # the refused fetch took nothing
    # Saving a CSV stays open to the local network of a headless collector.
    r = bvc.request(lan, c.port, "POST", "/api/save-csv", json={"name": "vom Tablet", "content": "x"})
    assert (r.status, r.json()) == (200, {"name": "vom Tablet.csv", "ok": True})
    assert (downloads / "vom Tablet.csv").read_text() == "x"


# ---- CSV save ----

# (name, file name it is saved under, or None when refused), saved one after the other.
CSV_NAMES = [
    ("Telegramme", "Telegramme.csv"),
    ("Telegramme", "Telegramme (2).csv"),
    ("Telegramme.csv", "Telegramme (3).csv"),
    ("a.csv.csv", "a.csv"),
    ("Liste.CSV", "Liste.CSV.csv"),
    ("../../etc/x", ".._.._etc_x.csv"),
    ("Büro: EG/OG", "Büro_ EG_OG.csv"),
    ("   ", None),
    (".csv", None),
    (".csv.csv", None),
    ("ä" * 200, "ä" * 120 + ".csv"),
    ("report .csv", "report .csv"),
]


def test_csv_names_and_the_files_they_give(desk):
    c, downloads, log = desk()
    saved = []
    for i, (name, file) in enumerate(CSV_NAMES):
        content = f"Zeile {i};{name}\r\n"
        r = c.post("/api/save-csv", {"name": name, "content": content})
        if file is None:
            assert (r.status, r.json()) == (400, BAD), name
            continue
        assert (r.status, r.json()) == (200, {"name": file, "ok": True}), name
        assert (downloads / file).read_bytes() == content.encode(), name
        saved.append(file)
    # The array form of the body, in member order.
    r = c.request("POST", "/api/save-csv", body=json.dumps(["Feld", "a;b"]),
                  headers={"Content-Type": "application/json"})
    assert (r.status, r.json()) == (200, {"name": "Feld.csv", "ok": True})
    saved.append("Feld.csv")
    assert sorted(p.name for p in downloads.iterdir()) == sorted(saved)
    # Nothing lands outside Downloads, whatever the name asked for.
    assert sorted(p for p in c.root.rglob("*.csv")) == sorted(downloads / f for f in saved)
    # Each saved file is shown: without a file manager, its folder is opened.
    assert opened(log, len(saved)) == [[str(downloads)]] * len(saved)
    for body in [{"name": "x"}, {"content": "x"}, {"name": 1, "content": "x"}]:
        assert c.post("/api/save-csv", body).status == 422, body


def test_csv_content_is_written_as_given_up_to_20_mib(desk):
    c, downloads, _ = desk()
    bom = "\ufeffAdresse;Name\r\n2/1/1;Licht\r\n"
    r = c.post("/api/save-csv", {"name": "BOM", "content": bom})
    assert r.status == 200
    assert (downloads / "BOM.csv").read_bytes() == b"\xef\xbb\xbf" + bom[1:].encode()

    full = "ä" * (10 * MiB)  # 20 MiB of UTF-8: the limit counts bytes
    r = c.post("/api/save-csv", {"name": "voll", "content": full})
    assert (r.status, r.json()) == (200, {"name": "voll.csv", "ok": True})
    assert (downloads / "voll.csv").stat().st_size == 20 * MiB
    r = c.post("/api/save-csv", {"name": "voll", "content": full + "x"})
    assert (r.status, r.json()) == (400, BAD)
    assert not (downloads / "voll (2).csv").exists()


def test_parallel_saves_of_one_name_never_share_a_file(desk):
    c, downloads, _ = desk()
    n = 20

    def save(i):
        r = bvc.request(c.host, c.port, "POST", "/api/save-csv", json={"name": "Parallel", "content": f"Datei {i}\n"})
        assert r.status == 200, r
        return i, r.json()["name"]

    with concurrent.futures.ThreadPoolExecutor(n) as pool:
        answers = list(pool.map(save, range(n)))
    names = {name for _, name in answers}
    assert names == {"Parallel.csv"} | {f"Parallel ({k}).csv" for k in range(2, n + 1)}
    for i, name in answers:
        assert (downloads / name).read_text() == f"Datei {i}\n", name


def test_a_downloads_folder_that_cannot_be_written_answers_500(desk):
    c, downloads, log = desk()
    downloads.write_text("keine Ablage")  # a file where the folder should be
    r = c.post("/api/save-csv", {"name": "Liste", "content": "a"})
    assert (r.status, r.json()) == (500, {"error": "Not a directory"})
    assert downloads.read_text() == "keine Ablage"
    time.sleep(0.3)  # long enough for a reveal that should not come
    assert not log.exists()
