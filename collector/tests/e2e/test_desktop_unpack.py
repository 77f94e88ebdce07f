"""The desktop updater's unpacking of a program folder archive (bv-desktop-probe unpack): members
that would land outside the folder, links and special files refuse the whole archive."""

from __future__ import annotations

import stat
import zipfile

import pytest

from bvtest import desktop as dk

FILE = stat.S_IFREG | 0o644
EXE = stat.S_IFREG | 0o755

CASES = [
    # (name, members as (name, mode or None, data), refusal text or None)
    ("plain folder", [("busvane", EXE, b"#!/bin/sh\n"), ("lib/x.txt", FILE, b"x"), ("doc/", stat.S_IFDIR | 0o755, b"")],
     None),
    ("no file type bits", [("busvane", 0o755, b"#!/bin/sh\n"), ("a", None, b"a")], None),
    ("parent component", [("busvane", EXE, b""), ("lib/../../evil", FILE, b"x")],
     "Archiv enthält einen unzulässigen Pfad: lib/../../evil"),
    ("absolute name", [("busvane", EXE, b""), ("/tmp/evil", FILE, b"x")], "Archiv enthält einen unzulässigen Pfad: /tmp/evil"),
    ("backslash", [("busvane", EXE, b""), ("..\\evil", FILE, b"x")], "Archiv enthält einen unzulässigen Pfad: ..\\evil"),
    ("symbolic link", [("busvane", EXE, b""), ("link", stat.S_IFLNK | 0o777, b"/etc/passwd")],
     "Archiv enthält einen Link oder eine Sonderdatei: link"),
    ("fifo", [("busvane", EXE, b""), ("pipe", stat.S_IFIFO | 0o644, b"")],
     "Archiv enthält einen Link oder eine Sonderdatei: pipe"),
    ("no program", [("bv-collector", EXE, b"")], "Archiv enthält kein Programm busvane"),
    ("program not executable", [("busvane", FILE, b"")], "Archiv enthält kein Programm busvane"),
]


@pytest.mark.parametrize("name,members,refusal", CASES, ids=[c[0] for c in CASES])
def test_unpack(tmp_path, name, members, refusal):
    archive = tmp_path / "a.zip"
    with zipfile.ZipFile(archive, "w") as z:
        for member, mode, data in members:
            info = zipfile.ZipInfo(member)
            info.create_system = 3  # Unix
            info.external_attr = (mode << 16) if mode is not None else 0
            z.writestr(info, data)
    dest = tmp_path / "out"
    got = dk.run_probe(dk.env(tmp_path), "unpack", str(archive), str(dest))
    assert got == {"ok": refusal is None, "error": refusal}
    if refusal is None:
        for member, mode, data in members:
            p = dest / member
            if member.endswith("/"):
                assert p.is_dir()
            else:
                assert p.read_bytes() == data
                assert bool(p.stat().st_mode & 0o100) == bool(mode and mode & 0o100)
    assert not (tmp_path / "evil").exists() and not (tmp_path.parent / "evil").exists()
