#!/usr/bin/env python3
"""Self-update download and verification of a 100 MB payload over loopback.

Usage: selfupdate_download.py [build dir] [megabytes]
Installs the standalone copy (dry run) into a temporary home, serves a manifest and a payload signed
with the build's development key on 127.0.0.1, asks the copy to update now and times the request up
to the moment the installation has ended. The payload is no program, so the restart fails and the
copy returns to its previous version: download, hashing, verification and the file replacement are
all measured, the restart is not. Prints the time and the growth of the collector's peak resident
memory (VmHWM). Runs inside its own network namespace (unshare -n).
"""
import base64
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def serve(routes: dict) -> ThreadingHTTPServer:
    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802
            path = routes.get(self.path)
            if path is None:
                self.send_response(404)
                self.end_headers()
                return
            size = os.path.getsize(path)
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            with open(path, "rb") as f:
                while chunk := f.read(1 << 20):
                    self.wfile.write(chunk)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def hwm_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def call(port: int, method: str, path: str, body: dict | None = None) -> dict:
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


def main() -> None:
    if os.environ.get("BV_BENCH_NS") != "1":
        os.execvp("unshare", ["unshare", "-n", "env", "BV_BENCH_NS=1", sys.executable, *sys.argv])
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    here = os.path.dirname(os.path.abspath(__file__))
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build")
    megabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    exe = os.path.join(build, "bv-collector")
    key = os.path.join(build, "update-key", "minisign.key")
    version = subprocess.run([exe, "--version"], capture_output=True, text=True, check=True).stdout.strip()
    parts = version.split(".")
    newer = ".".join(parts[:-1] + [str(int(parts[-1]) + 1)])

    with tempfile.TemporaryDirectory() as root:
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": root, "LANG": "C.UTF-8",
            "XDG_DATA_HOME": root + "/share", "XDG_STATE_HOME": root + "/state", "XDG_CONFIG_HOME": root + "/config",
            "BV_DB": root + "/data/collector.db", "BV_PORT": "0", "BV_FRESH": "", "BV_SERVICE_DRYRUN": "1",
            "BV_SETUP_PASSWORD": "bench-password",
        }
        subprocess.run([exe, "--install-standalone", "--no-lock-local"], env=env, check=True, capture_output=True)
        copy = os.path.join(root, "share", "Busvane-Service", "bv-collector")

        payload = os.path.join(root, "payload")
        with open(payload, "wb") as f:
            for _ in range(megabytes):
                f.write(os.urandom(1 << 20))
        subprocess.run(["minisign", "-S", "-s", key, "-m", payload, "-x", payload + ".minisig", "-t",
                        f"version:{newer}"], check=True, capture_output=True)
        with open(payload + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        manifest = os.path.join(root, "manifest.json")
        server = serve({"/m.json": manifest, "/payload": payload})
        base = f"http://127.0.0.1:{server.server_address[1]}"
        with open(manifest, "w") as f:
            json.dump({"version": newer, "platforms": {"linux-x86_64": {"url": base + "/payload",
                                                                        "signature": signature}}}, f)

        env["BV_UPDATE_MANIFEST"] = base + "/m.json"
        p = subprocess.Popen([copy], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             stdin=subprocess.DEVNULL)
        try:
            port = None
            for line in p.stdout:
                if line.startswith(b"BV_LISTENING "):
                    port = int(line.split()[1])
                    break
            threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
            time.sleep(0.5)
            before = hwm_kib(p.pid)
            t0 = time.perf_counter()
            call(port, "POST", "/api/self-update", {"action": "now"})
            while True:
                state = call(port, "GET", "/api/self-update")["state"]
                if not state["busy"]:
                    break
                time.sleep(0.05)
            seconds = time.perf_counter() - t0
            growth = (hwm_kib(p.pid) - before) / 1024
            if state["error"] != "Neustart nach dem Update fehlgeschlagen":
                raise SystemExit(f"unexpected outcome: {state}")
            print(f"self-update of {megabytes} MB over loopback (download, hash, verify, replace): "
                  f"{seconds:.2f} s, {megabytes / seconds:.0f} MB/s; peak RSS growth {growth:.1f} MiB")
        finally:
            p.kill()
            p.wait()
            server.shutdown()


if __name__ == "__main__":
    main()
