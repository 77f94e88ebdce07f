"""A plant answers under /p/{id}/ exactly as "main" does at the root, each with its own database."""

import pytest


@pytest.fixture
def two(collector):
    r = collector.post("/api/plants", {})
    assert r.status == 200
    return collector, r.json()["id"]


def test_each_plant_keeps_its_own_documents(two):
    c, a = two
    assert c.request("PATCH", "/api/notes", json={"who": "main"}).status == 200
    assert c.request("PATCH", f"/p/{a}/api/notes", json={"who": "plant", "extra": 1}).status == 200
    assert c.get("/api/notes").json() == {"who": "main"}
    assert c.get(f"/p/{a}/api/notes").json() == {"extra": 1, "who": "plant"}
    assert (c.data_dir / "notes.json").read_bytes() == b'{"who":"main"}'
    assert (c.data_dir / "anlagen" / a / "notes.json").read_bytes() == b'{"extra":1,"who":"plant"}'

    assert c.request("PUT", f"/p/{a}/api/project", body=b"[1]").status == 200
    assert c.get(f"/p/{a}/api/project").body == b"[1]"
    assert c.get("/api/project").status == 204


def test_same_answers_at_the_root_and_under_the_base(two):
    c, a = two
    for method, path, kw in [("GET", "/api/notes", {}), ("GET", "/api/project", {}),
                             ("PATCH", "/api/notes", {"json": {"x": None}}),
                             ("PUT", "/api/project", {"body": b"{"}),
                             ("DELETE", "/api/plants/main", {}),
                             ("GET", "/api/nothing-here", {}),
                             ("DELETE", "/api/notes", {})]:
        root = c.request(method, path, **kw)
        under = c.request(method, f"/p/{a}{path}", **kw)
        assert (root.status, root.body) == (under.status, under.body), (method, path)


@pytest.mark.parametrize("path", ["/p/main/api/notes", "/p/a0/api/notes", "/p/nope/", "/p/main"])
def test_unknown_ids_and_main_are_not_found(collector, path):
    r = collector.get(path)
    assert (r.status, r.text) == (404, "Anlage nicht gefunden")
