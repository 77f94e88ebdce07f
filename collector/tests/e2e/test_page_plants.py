"""Plants, the collector page and the QR dialog in headless Chromium against the real collector
inside this file's namespace (knxd for KNX)."""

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


def one_row(db):
    """One stored group write in a plant's database."""
    con = sqlite3.connect(db, timeout=30)
    with con:
        con.execute("INSERT INTO telegrams(ts,kind,src,dst,grp,apci,small,data,hop,rep,raw) "
                    "VALUES(1700000000000000,2,4361,2563,1,2,1,NULL,6,0,NULL)")
    con.close()
