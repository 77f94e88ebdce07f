"""Notes and project documents of a plant, at the root and under /p/{id}/."""

import json
import threading

import pytest


def patch(c, body, base=""):
    return c.request("PATCH", base + "/api/notes", json=body)


def test_notes_patch_changes_only_the_members_sent(collector):
    c = collector
    assert c.get("/api/notes").json() == {}
    r = patch(c, {"k": {"st": "fixed", "note": "abc"}, "b": 1, "c": [1]})
    assert r.status == 200
    assert r.body == b'{"b":1,"c":[1],"k":{"note":"abc","st":"fixed"}}'
    r = patch(c, {"k": {"st": "ok"}, "b": None, "missing": None})
    assert r.json() == {"c": [1], "k": {"st": "ok"}}
    assert c.get("/api/notes").json() == {"c": [1], "k": {"st": "ok"}}
    assert (c.data_dir / "notes.json").read_bytes() == b'{"c":[1],"k":{"st":"ok"}}'


def test_notes_patch_of_nothing_creates_an_empty_document(collector):
    r = patch(collector, {})
    assert (r.status, r.body) == (200, b"{}")
    assert (collector.data_dir / "notes.json").read_bytes() == b"{}"


@pytest.mark.parametrize("stored", ["[1,2]", "{broken", ""])
def test_notes_that_are_no_object_read_empty_and_get_replaced(collector, stored):
    (collector.data_dir / "notes.json").write_text(stored)
    assert collector.get("/api/notes").json() == {}
    assert patch(collector, {"x": 1}).json() == {"x": 1}
    assert json.loads((collector.data_dir / "notes.json").read_text()) == {"x": 1}


@pytest.mark.parametrize("body,ctype,status", [
    ("[]", "application/json", 422), ("{", "application/json", 400), ("{}", None, 415)])
def test_notes_patch_body_rules(collector, body, ctype, status):
    r = collector.request("PATCH", "/api/notes", body=body, headers={"Content-Type": ctype} if ctype else {})
    assert r.status == status


def test_notes_patches_at_once_lose_nothing(collector):
    threads = [threading.Thread(target=patch, args=(collector, {f"m{i}": i})) for i in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert collector.get("/api/notes").json() == {f"m{i}": i for i in range(20)}


def test_project_round_trip_is_byte_exact(collector):
    c = collector
    r = c.get("/api/project")
    assert (r.status, r.body) == (204, b"")
    text = b' {"version": 1,\n  "savedAt": "2024-05-01", "project": {"z": 1, "a": [true, null]}}  \n'
    r = c.request("PUT", "/api/project", body=text)  # no content type needed
    assert (r.status, r.json()) == (200, {"ok": True})
    r = c.get("/api/project")
    assert (r.status, r.header("Content-Type"), r.body) == (200, "application/json", text)
    for other in (b"42", b"[]"):
        assert c.request("PUT", "/api/project", body=other).status == 200
        assert c.get("/api/project").body == other


@pytest.mark.parametrize("body", [b"", b"{} {}", b"{\"a\":", b"nope"])
def test_project_that_is_not_one_json_text_is_refused(collector, body):
    c = collector
    assert c.request("PUT", "/api/project", body=b'{"keep":1}').status == 200
    r = c.request("PUT", "/api/project", body=body)
    assert (r.status, r.json()) == (400, {"error": "Ungültige Anlagendaten"})
    assert c.get("/api/project").body == b'{"keep":1}'


def test_ten_concurrent_project_saves_leave_one_whole_document(collector):
    c = collector
    bodies = [json.dumps({"version": 1, "writer": i, "pad": chr(ord("a") + i) * (300_000 + i)}).encode()
              for i in range(10)]
    status = []
    threads = [threading.Thread(target=lambda b=b: status.append(c.request("PUT", "/api/project", body=b).status))
               for b in bodies]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert status == [200] * 10
    stored = c.get("/api/project").body
    assert stored in bodies
    assert (c.data_dir / "project.json").read_bytes() == stored
    assert [p.name for p in c.data_dir.iterdir() if ".tmp" in p.name] == []
