import json, sqlite3, time

def test_dbg(start_collector, fake_peer):
    c = start_collector()
    c.post("/api/send-config", {"enabled": True})
    with sqlite3.connect(c.db) as db:
        db.execute("INSERT INTO meta(key,value) VALUES('iface',?)", (json.dumps({"host": "127.0.0.2", "port": 3671, "mode": "tunnel"}),))
    t0=time.time()
    try:
        r = c.post("/api/send", {"ga": "1/2/3", "kind": "write", "small": 1})
        print(r)
    except Exception as e:
        print("EXC", e, time.time()-t0)
    time.sleep(1)
    print([ (x.service, x.raw.hex()) for x in fake_peer.log])
    c.stop()
    print(c.output[-5000:])
