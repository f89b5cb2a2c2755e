#!/usr/bin/env python3
"""Stand-in for the forge, for the demo only.

serve: the two forge endpoints the dispatcher calls (collaborator
permission, issue comments) on 127.0.0.1; prints "port N" once ready and one
line per comment it receives.

webhook URL SECRET EVENT: sends the JSON payload on standard input to URL as
the forge sends a webhook: X-Forgejo-Event, a delivery ID, and the
HMAC-SHA256 signature of the body under SECRET."""
import hashlib
import hmac
import http.server
import json
import sys
import urllib.request
import uuid


class Handler(http.server.BaseHTTPRequestHandler):
    def _reply(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode("utf-8", "replace") if n else ""

    def _handle(self):
        body = self._body()
        if self.path.endswith("/permission") and self.command == "GET":
            return self._reply(200, b'{"permission":"write","role_name":"write"}')
        if self.path.endswith("/comments") and self.command == "POST":
            text = json.loads(body).get("body", "")
            print(f"forge: comment on {self.path.split('/issues/')[1].split('/')[0]}: {text}", flush=True)
            return self._reply(201, b'{"id":1}')
        self._reply(404, b'{"message":"not found"}')

    do_GET = do_POST = do_DELETE = _handle

    def log_message(self, *args):
        pass


def serve():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(f"port {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


def webhook(url, secret, event):
    body = sys.stdin.buffer.read()
    req = urllib.request.Request(url, data=body, method="POST", headers={
        "Content-Type": "application/json",
        "X-Forgejo-Event": event,
        "X-Forgejo-Delivery": str(uuid.uuid4()),
        "X-Forgejo-Signature": hmac.new(secret.encode(), body, hashlib.sha256).hexdigest(),
    })
    with urllib.request.urlopen(req) as resp:
        print(f"relay answered {resp.status}: {resp.read().decode().strip()}")


if sys.argv[1:2] == ["webhook"]:
    webhook(*sys.argv[2:5])
else:
    serve()
