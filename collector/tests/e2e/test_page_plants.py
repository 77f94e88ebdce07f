"""Plants, the collector page, the QR dialog, the companion mode, collector links and customer-site
collectors in headless Chromium against the real collector inside this file's namespace (knxd for KNX)."""

from __future__ import annotations

import sqlite3
import subprocess

from bvtest import netns, plantdb
from bvtest.browser import run as run_browser, run_asking

SCRIPT = "plants_browser.mjs"


def test_collector_page_of_a_headless_collector(start_collector, start_knxd, tmp_path, page_file):
    knxd = start_knxd()
    env = {"BV_UI": page_file, "BV_HEADLESS": "1"}
    c = start_collector(env=env)
    now = {"c": c}

    def answer(what, msg):
        cur = now["c"]
        if what == "write":
            before = plantdb.count(cur.db)
            for k in range(msg["n"]):
                knxd.group_write(f"1/2/{k + 1}", 1)
            plantdb.wait_telegrams(cur.db, before + msg["n"])
        elif what == "restart":
            cur.stop()
            now["c"] = start_collector(root=cur.root, env=env, port=cur.port)
            plantdb.wait_event(now["c"].db, "connect", nth=2)
        return {}

    r = run_asking(SCRIPT, "colpage", answer, url=c.url)
    assert r["errors"] == []
    assert r["view"] == "col"
    assert r["head"].startswith("B Busvane Collector Dieser Rechner zeichnet den KNX-Bus auf.")
    assert r["before"].startswith("Noch keine KNX-Schnittstelle")
    assert r["bad"] == "Bitte eine IP-Adresse wie 192.168.1.50 eintragen."
    assert r["connected"].startswith("Verbunden und gespeichert. Der Collector zeichnet auf")
    assert r["state"].startswith("Zeichnet auf 127.0.0.1 · Busmonitor")
    assert r["afterWrite"]["result"].endswith("Seit dem Verbinden 3 Telegramme empfangen.")
    assert r["afterWrite"]["figs"].startswith("3 Telegramme gespeichert vor ")
    # the restarted collector counts from 0: the page never shows less than nothing
    assert r["afterRestart"]["figs"].startswith("5 Telegramme gespeichert")
    assert r["afterRestart"]["state"].startswith("Zeichnet auf 127.0.0.1")
    assert "-" not in r["afterRestart"]["result"].split("Seit dem Verbinden")[-1].split("Telegramme")[0]
    assert r["office"] is None or r["office"] == ""  # no LAN address in this namespace


def test_qr_dialog_of_a_further_plant(start_collector, page_file, tmp_path):
    netns.add_lo_addr("192.168.77.5/24")
    c = start_collector(env={"BV_UI": page_file})
    r = c.post("/api/plants", json={})
    base = r.json()["base"]
    put = c.request("PUT", f"{base}/api/project", json={"version": 1, "savedAt": 1, "project": {"name": "Zweite"}})
    assert put.status < 300, put
    shot = tmp_path / "qr.png"
    out = run_browser(SCRIPT, "qr", url=c.url, base=base, shot=str(shot))
    assert out["errors"] == []
    want = f"http://192.168.77.5:{c.port}{base}/"
    assert out["title"] == "Auf Smartphone oder Tablet öffnen"
    assert out["addr"] == want and out["more"] is None
    decoded = subprocess.run(["zbarimg", "--raw", "-q", str(shot)], capture_output=True, text=True, timeout=30)
    assert decoded.returncode == 0, decoded.stderr
    assert decoded.stdout.strip() == want


def test_new_plant_abort_and_plant_menu(start_collector, page_file):
    c = start_collector(env={"BV_UI": page_file})
    r = c.request("PUT", "/api/project", json={"version": 1, "savedAt": 1, "project": {"name": "Haus", "plantName": "Haus Berg"}})
    assert r.status < 300, r

    def answer(what, msg):
        assert what == "record"
        one_row(c.db.parent / "anlagen" / msg["id"] / "collector.db")
        return {}

    out = run_asking(SCRIPT, "newplant", answer, url=c.url)
    assert out["errors"] == []
    assert out["newUrl"].startswith("/p/a")
    assert out["back"][0] == "← Abbrechen – zurück zu Haus Berg"
    assert out["plantsAfterAbort"] == ["main"]  # nothing recorded: deleted
    assert out["menu"][0].startswith("Haus Berg keine Schnittstelle geöffnet")
    assert out["menu"][1].startswith("Neue Anlage keine Schnittstelle")
    assert out["links"] == "Noch nicht verfügbar" or out["links"] == "Noch keine."
    assert out["switched"] == f"/p/{out['second']}/"


def one_row(db):
    """One stored group write in a plant's database."""
    con = sqlite3.connect(db, timeout=30)
    with con:
        con.execute("INSERT INTO telegrams(ts,kind,src,dst,grp,apci,small,data,hop,rep,raw) "
                    "VALUES(1700000000000000,2,4361,2563,1,2,1,NULL,6,0,NULL)")
    con.close()


def test_companion_between_two_collectors(start_collector, page_file):
    phone = start_collector(env={"BV_UI": page_file, "BV_PLATFORM": "ios"})
    mac = start_collector(env={"BV_UI": page_file})
    r = phone.post("/api/companion", json={"url": f"127.0.0.1:{mac.port}", "check": False})
    assert r.status == 200 and r.json()["ok"], r

    def answer(what, msg):
        assert what == "stop-b"
        mac.stop()
        return {}

    out = run_asking(SCRIPT, "companion", answer, a=phone.url, b=mac.url)
    assert out["errors"] == []
    assert out["there"] == f"{mac.url}/?app=1&home={phone.port}"
    assert out["back"] == {"href": f"http://127.0.0.1:{phone.port}/?local=1", "text": "⇄ Verbindung"}
    assert out["home"] == f"{phone.url}/?local=1"
    # a Mac/PC that is off: the app stays on its own page, the toast comes after 800 ms
    assert out["check"]["ok"] is False
    assert out["toastEarly"] == []
    assert len(out["toast"]) == 1
    assert out["toast"][0] in ("Mac/PC nicht erreichbar – Aufzeichnung auf diesem Gerät", out["check"].get("error"))
    assert out["offUrl"] == f"{phone.url}/"
    assert out["badHome"] == {"link": False, "stored": None}


def test_office_collector_pulls_a_customer_collector(start_collector, start_knxd, page_file):
    start_knxd()
    # the customer's address is not loopback, so the office has to log in
    netns.add_lo_addr("10.88.0.2/24")
    customer = start_collector(env={"BV_HEADLESS": "1", "BV_PASSWORD": "kunde-geheim"})
    office = start_collector(env={"BV_UI": page_file})
    r = office.request("PUT", "/api/project", json={"version": 1, "savedAt": 1, "project": {"name": "Büro"}})
    assert r.status < 300, r
    out = run_browser(SCRIPT, "customer", url=office.url, host="10.88.0.2", port=customer.port, wrong="falsch-123",
                      right="kunde-geheim", knx="127.0.0.1")
    assert out["errors"] == []
    assert out["wrong"] == "The password for the customer collector is wrong"
    assert out["right"].startswith("✓ Connected to the collector at the customer · ")
    assert out["pwPlaceholder"] == "saved – enter only to change it"
    assert "No KNX interface is set up at the customer yet" in out["before"]
    assert out["toast"] == "Customer collector connecting to 127.0.0.1 …"
    assert out["after"].startswith("✓ Connected at the customer to 127.0.0.1 · Bus monitor · recording")
    # the customer's collector took the interface
    assert customer.get("/api/status").json()["iface"]["host"] == "127.0.0.1"


def test_collector_links_in_the_plant_menu(start_collector, page_file):
    netns.add_lo_addr("10.89.0.1/24")
    a = start_collector(env={"BV_UI": page_file})
    b = start_collector(env={"BV_UI": page_file})
    r = a.request("PUT", "/api/project", json={"version": 1, "savedAt": 1, "project": {"name": "Büro"}})
    assert r.status < 300, r
    out = run_browser(SCRIPT, "links", local=a.url, lan=f"http://10.89.0.1:{a.port}", target=f"127.0.0.1:{b.port}")
    assert out["errors"] == []
    assert out["noAddress"] == "Bitte die Adresse eingeben, z. B. 10.8.0.12:8780"
    assert out["linksLocal"] == [f"Familie Gruber 127.0.0.1:{b.port} ✕"]
    assert a.get("/api/remotes").json()["remotes"] == [{"name": "Familie Gruber", "url": f"127.0.0.1:{b.port}"}]
    # from a page that is not on the collector's screen the link opens directly, without the form
    assert out["formFromLan"] is False
    assert out["opened"] == f"http://127.0.0.1:{b.port}/"
