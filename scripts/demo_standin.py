#!/usr/bin/env python3
"""Stand-in for the services outside tolvex, for the demo only: the webhook
relay's /register and the two forge endpoints the dispatcher calls
(collaborator permission, issue comments). Listens on 127.0.0.1 only,
prints "port N" once ready and one line per request it answers."""
import http.server
import json
import sys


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
        if self.path == "/register":
            print(f"relay: {self.command} /register {body}", flush=True)
            return self._reply(200)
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


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(f"port {server.server_address[1]}", flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
sys.exit(0)
