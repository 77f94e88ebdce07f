#!/usr/bin/python3
"""Stand-in for bv-collector used by the bench's own tests: binds BV_PORT on
127.0.0.1, announces "BV_LISTENING <port>", and echoes requests.

GET/POST /echo answers {"method", "path", "headers", "body", "env"} as JSON;
GET /status/<n> answers status n; GET /api/live upgrades to a WebSocket that
sends one text message {"hello": "bench"} and echoes text frames back.
STUB_FAIL=<text> makes it print the text to stderr and exit 1 before binding.
"""

import base64
import hashlib
import json
import os
import socketserver
import struct
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        print("request:", fmt % args, file=sys.stderr, flush=True)

    def _answer(self, status, obj):
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _echo(self):
        n = int(self.headers.get("Content-Length") or 0)
        self._answer(200, {"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                           "body": self.rfile.read(n).decode(), "env": dict(os.environ)})

    def do_GET(self):
        if self.path.startswith("/status/"):
            self._answer(int(self.path.rsplit("/", 1)[1]), {"error": "as asked"})
        elif self.path == "/api/live":
            self._websocket()
        else:
            self._echo()

    do_POST = _echo

    def _websocket(self):
        self.close_connection = True
        accept = base64.b64encode(hashlib.sha1((self.headers["Sec-WebSocket-Key"] + WS_GUID).encode()).digest())
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept.decode())
        self.end_headers()
        self._ws_send(json.dumps({"hello": "bench"}).encode())
        while True:
            head = self.rfile.read(2)
            if len(head) < 2:
                return
            if head[0] & 0x0F == 0x8:  # close: answer it
                self.wfile.write(b"\x88\x00")
                self.wfile.flush()
                return
            n = head[1] & 0x7F
            if n == 126:
                n = struct.unpack(">H", self.rfile.read(2))[0]
            mask = self.rfile.read(4)
            data = bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(n)))
            self._ws_send(data)

    def _ws_send(self, data: bytes):
        head = bytes([0x81, len(data)]) if len(data) < 126 else bytes([0x81, 126]) + struct.pack(">H", len(data))
        self.wfile.write(head + data)
        self.wfile.flush()


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True


def main():
    if os.environ.get("STUB_FAIL"):
        print(os.environ["STUB_FAIL"], file=sys.stderr)
        sys.exit(1)
    srv = Server(("127.0.0.1", int(os.environ.get("BV_PORT", "8780"))), Handler)
    print(f"BV_LISTENING {srv.server_address[1]}", flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
