"""The ETS project and CSV importers in the page itself: headless Chromium (Debian's chromium driven by
playwright-core) runs window.__bv.importKnxproj with its real DOMParser and zip.js against archives built by
the web tests' fixture builder, on a page the collector serves from its rebuilt copy (BV_UI) or built-in one."""

from __future__ import annotations

import json
import os

import pytest

from bvtest import netns
from bvtest.browser import run as run_browser

LAN = "10.66.0.1"
ETS6_TEST = "2+IIP7ErCPPKxFjJXc59GFx2+w/1VTLHjJ2duc04CYQ="  # "test" through the ETS 6 derivation

PW_NEEDED = "Dieses Projekt ist mit einem Passwort geschützt."
PW_WRONG = "Das Passwort ist falsch. Bitte das Projektpasswort aus der ETS verwenden."
NOT_PROJECT = "„Haus.knxproj“ ist keine ETS-Projektdatei. Bitte die .knxproj aus der ETS (Projekt exportieren) wählen."
NO_DATA = "Das sieht nicht nach einem ETS-Projekt aus: keine Projektdaten (P-…/0.xml) gefunden."
NO_INNER_DATA = "Im geschützten Projektarchiv wurde keine Projektdatei gefunden."
BAD_XML = "Die Projektdatei ist kein gültiges XML."
BAD_CSV = "Unbekanntes CSV-Format. Erwartet werden Spalten wie timestamp, src, dst, apci, raw_hex."


@pytest.fixture(scope="module")
def page_url(tmp_path_factory):
    """The collector serving the page, reachable on loopback and on a non-loopback address of the namespace."""
    from bvtest import collector as bvc
    netns.add_lo_addr(LAN + "/32")
    env = {"BV_UI": os.environ["BV_UI"]} if os.environ.get("BV_UI") else {}  # a rebuilt page, else the built-in one
    c = bvc.start(tmp_path_factory.mktemp("collector"), env)
    yield {"lo": c.url, "lan": f"http://{LAN}:{c.port}"}
    c.stop()


def cases(url: str, table: list[tuple]) -> dict:
    """Runs (id, case) rows on one page; returns whether Web Crypto was there and each row's result."""
    found = run_browser("import_browser.mjs", "cases", url=url, cases=[{"id": i, **c} for i, c in table])
    assert found["errors"] == [], found["errors"]
    return found


# Every archive form: open (ETS 4/5/6 schemas), plain inner archive, ZipCrypto and AES inner archives,
# the ETS 6 key derived from the typed password and the password as typed.
FORMS = [  # (id, fixture, password, ETS generation)
    ("ets6-open", {"schema": 21, "form": "open"}, None, "ETS 6"),
    ("ets57-open", {"schema": 20, "form": "open"}, None, "ETS 5.7"),
    ("ets4-open", {"schema": 14, "form": "open"}, None, "ETS 5 oder älter"),
    ("ets62-inner", {"schema": 23, "form": "inner"}, None, "ETS 6.2+"),
    ("ets57-zipcrypto", {"schema": 20, "form": "zipcrypto", "zipPassword": "geheim"}, "geheim", "ETS 5.7"),
    ("ets61-aes", {"schema": 22, "form": "aes", "zipPassword": ETS6_TEST}, "test", "ETS 6.1"),
    ("ets6-zipcrypto-as-typed", {"schema": 21, "form": "zipcrypto", "zipPassword": "as typed"}, "as typed", "ETS 6"),
    ("ets6-upper-case-names", {"schema": 21, "form": "open", "names": {
        "master": "Daten/KNX_Master.XML", "hardware": "m-0083/HARDWARE.xml", "data": "p-0a1b/0.XML"}}, None, "ETS 6"),
]


def check_project(r: dict, etsVer: str, schema: int, what: str) -> None:
    assert "error" not in r, (what, r)
    assert (r["etsVer"], r["schema"], r["name"]) == (etsVer, schema, "Haus & Hof"), what
    assert r["gas"] == ["0/0/1", "2/2/52", "2/2/53"], what
    ga = r["ga"]
    assert (ga["name"], ga["path"], ga["dpt"], ga["senders"]) == ("Licht Küche", "Licht › EG", "1.001", ["1.1.10"]), what
    assert r["senders53"] == ["1.1.20"], what  # only the first ETS 6 link sends


def test_every_archive_form_imports_in_the_browser(page_url):
    found = cases(page_url["lo"], [(i, {"archive": a, "password": pw}) for i, a, pw, _ in FORMS])
    assert found["subtle"] is True
    for i, a, _, ets in FORMS:
        check_project(found["results"][i], ets, a["schema"], i)


def test_protected_ets6_project_from_a_lan_address_without_web_crypto(page_url):
    aes6 = {"schema": 21, "form": "aes", "zipPassword": ETS6_TEST}
    found = cases(page_url["lan"], [
        ("with-password", {"archive": aes6, "password": "test"}),
        ("no-password", {"archive": aes6}),
        ("wrong-password", {"archive": aes6, "password": "tset"}),
    ])
    assert found["subtle"] is False  # a page over plain HTTP from another machine: the JS PBKDF2 runs
    r = found["results"]
    check_project(r["with-password"], "ETS 6", 21, "with-password")
    assert "Passwort wird geprüft" in r["with-password"]["steps"]
    assert r["no-password"]["error"] == {"message": PW_NEEDED, "code": "PW", "wrong": False}
    assert r["wrong-password"]["error"] == {"message": PW_WRONG, "code": "PW", "wrong": True}


def test_hundreds_of_wrong_passwords_on_zipcrypto_always_ask_again(page_url):
    # ZipCrypto checks one byte of the key only: about one wrong password in 256 gets past it and fails later.
    passwords = [f"falsch-{i}" for i in range(300)] + ["", "GEHEIM", "geheim "]
    found = run_browser("import_browser.mjs", "wrong", url=page_url["lo"], passwords=passwords,
                        archive={"schema": 20, "form": "zipcrypto", "zipPassword": "geheim"})
    assert found["errors"] == []
    # the empty password counts as none given
    seen = {tuple(json.loads(k)): n for k, n in found["seen"].items()}
    assert seen == {("PW", True, PW_WRONG): len(passwords) - 1, ("PW", False, PW_NEEDED): 1}


def test_bad_input_gives_its_message(page_url):
    table = [  # (id, case, message)
        ("random-bytes", {"random": 4096}, NOT_PROJECT),
        ("random-100MB", {"random": 100_000_000}, NOT_PROJECT),
        ("truncated", {"archive": {"schema": 21, "form": "open"}, "truncate": True}, NOT_PROJECT),
        ("text", {"text": "timestamp;src;dst\n"}, NOT_PROJECT),
        ("no-0.xml", {"archive": {"schema": 21, "form": "open", "names": {"data": "P-0A1B/1.xml"}}}, NO_DATA),
        ("inner-no-0.xml", {"archive": {"schema": 21, "form": "inner", "names": {"data": "1.xml"}}}, NO_INNER_DATA),
        ("malformed-xml", {"archive": {"schema": 21, "form": "open", "data": "<KNX><Project></KNX>"}}, BAD_XML),
        ("csv-without-columns", {"csv": True, "name": "t.csv", "text": "\ufeffzeit;wer;was\n1;2;3\n"}, BAD_CSV),
    ]
    found = cases(page_url["lo"], [(i, c) for i, c, _ in table])
    for i, _, message in table:
        assert found["results"][i] == {"error": {"message": message, "code": None, "wrong": False}}, i
