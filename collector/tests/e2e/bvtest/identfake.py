#!/usr/bin/python3
"""A stand-in collector for the desktop program's tests: answers /api/ident with a chosen text and
records every request.

    identfake.py [--port P] [--version V] [--service] [--token T | --token-env] [--lang L]
                 [--log FILE] [--ignore-quit] [--ipv6-only]

Prints "BV_LISTENING <port>" once it listens (port 0: a free one). Answers GET /api/ident with
{"product":"busvane-collector","service":…,"token":…,"version":…} written compactly, GET /api/lang
with {"lang": L}, POST /api/open-file with {"ok":true} and GET / with a page that runs the desktop
bridge's commands the test queues (POST /cmd {"cmd": name}; the page fetches them from GET /next
and posts each outcome to /report). POST /api/quit
answers {"ok":true} and ends the process 200 ms later unless --ignore-quit. Each request is appended
to FILE as one JSON line {"method", "path", "body"}.
"""
import argparse
import json
import os
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, HTTPServer, ThreadingHTTPServer

p = argparse.ArgumentParser()
p.add_argument("--port", type=int, default=0)
p.add_argument("--version", default=os.environ.get("BV_VERSION", "0.0.0"))
p.add_argument("--service", action="store_true")
p.add_argument("--token", default="")
p.add_argument("--token-env", action="store_true", help="answer the token from BV_TOKEN")
p.add_argument("--lang", default="auto")
p.add_argument("--log", default="")
p.add_argument("--ignore-quit", action="store_true")
p.add_argument("--ipv6-only", action="store_true")
args = p.parse_args()

token = os.environ.get("BV_TOKEN", "") if args.token_env else args.token
IDENT = json.dumps({"product": "busvane-collector", "service": args.service, "token": token,
                    "version": args.version}, separators=(",", ":"))
PAGE = b"""<!DOCTYPE html><html><head><meta charset="utf-8"><title>fake collector</title></head>
<body>fake collector<script>
async function report(body) {
  await fetch("/report", {method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(body)});
}
(async function loop() {
  await report({cmd: "hello", bridge: typeof window.bvDesktop});
  for (;;) {
    try {
      const {cmd} = await (await fetch("/next")).json();
      if (!cmd) continue;
      let out;
      try { out = {ok: true, value: await window.bvDesktop.invoke(cmd)}; }
      catch (e) { out = {ok: false, error: String((e && e.message) || e)}; }
      await report({cmd, out});
    } catch (e) { await new Promise((r) => setTimeout(r, 200)); }
  }
})();
</script></body></html>"""
lock = threading.Lock()
queue: list[str] = []
queued = threading.Condition()


def record(method, path, body):
    if not args.log:
        return
    with lock, open(args.log, "a", encoding="utf-8") as f:
        f.write(json.dumps({"method": method, "path": path, "body": body}) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *a):
        pass

    def _answer(self, status, body, ctype="application/json"):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode("utf-8", "replace") if n else ""

    def do_GET(self):
        record("GET", self.path, "")
        path = self.path.split("?")[0]
        if path == "/api/ident":
            self._answer(200, IDENT)
        elif path == "/api/lang":
            self._answer(200, json.dumps({"lang": args.lang, "effective": args.lang}))
        elif path == "/":
            self._answer(200, PAGE, "text/html; charset=utf-8")
        elif path == "/next":
            with queued:
                queued.wait_for(lambda: queue, 20)
                cmd = queue.pop(0) if queue else None
            self._answer(200, json.dumps({"cmd": cmd}))
        else:
            self._answer(404, json.dumps({"error": "not here"}))

    def do_POST(self):
        body = self._body()
        record("POST", self.path, body)
        if self.path == "/api/quit":
            self._answer(200, '{"ok":true}')
            if not args.ignore_quit:
                threading.Timer(0.2, lambda: os._exit(0)).start()
        elif self.path == "/cmd":
            with queued:
                queue.append(json.loads(body)["cmd"])
                queued.notify_all()
            self._answer(200, '{"ok":true}')
        elif self.path == "/report":
            self._answer(200, '{"ok":true}')
        elif self.path == "/api/open-file":
            self._answer(200, '{"ok":true}')
        else:
            self._answer(404, json.dumps({"error": "not here"}))


class V6Server(ThreadingHTTPServer):
    address_family = socket.AF_INET6

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        super().server_bind()


server = V6Server(("::1", args.port), Handler) if args.ipv6_only else ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
print(f"BV_LISTENING {server.server_address[1]}", flush=True)
server.serve_forever()
