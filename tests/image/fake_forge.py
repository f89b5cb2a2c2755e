#!/usr/bin/env python3
"""The forge, as far as the dispatcher asks it, for the image test.

serve PORT ID ISSUE USER BODY: serves on 127.0.0.1:PORT one repository, o/r,
holding one comment (ID on issue ISSUE by USER); answers a comment by ID, the
comments since a time, an issue, a collaborator's permission (write), and
takes comments posted on an issue. Prints one line per request it answers
("forge: GET /path 200") and per comment posted ("forge: comment on N: text").

webhook URL EVENT: posts the JSON on standard input to URL as the forge sends
a webhook: X-Forgejo-Event, a delivery ID and the HMAC-SHA256 of the body
under $TOLVEX_RELAY_SECRET in X-Forgejo-Signature. Prints the status."""
import datetime
import hashlib
import hmac
import http.server
import json
import os
import re
import sys
import urllib.error
import urllib.request
import uuid

REPO = "/api/v1/repos/o/r/"


def serve(port, comment_id, issue, user, body):
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    comments = {int(comment_id): {"id": int(comment_id), "issue": int(issue), "user": user,
                                  "body": body, "created_at": now, "updated_at": now}}

    class Handler(http.server.BaseHTTPRequestHandler):
        def comment_json(self, c):
            return {"id": c["id"], "body": c["body"], "user": {"login": c["user"]},
                    "issue_url": f"http://127.0.0.1:{port}{REPO}issues/{c['issue']}",
                    "created_at": c["created_at"], "updated_at": c["updated_at"]}

        def reply(self, status, doc):
            data = json.dumps(doc).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            print(f"forge: {self.command} {self.path} {status}", flush=True)

        def do_GET(self):
            path = self.path.split("?")[0]
            rest = path[len(REPO):] if path.startswith(REPO) else None
            if rest == "issues/comments":
                page = re.search(r"[?&]page=(\d+)", self.path)
                listed = [] if page and int(page.group(1)) > 1 else list(comments.values())
                return self.reply(200, [self.comment_json(c) for c in listed])
            if rest is not None and (m := re.fullmatch(r"issues/comments/(\d+)", rest)):
                c = comments.get(int(m.group(1)))
                return self.reply(200, self.comment_json(c)) if c else self.reply(404, {"message": "not found"})
            if rest is not None and (m := re.fullmatch(r"issues/(\d+)", rest)):
                return self.reply(200, {"number": int(m.group(1)), "title": f"Issue {m.group(1)}",
                                        "state": "open"})
            if rest is not None and re.fullmatch(r"collaborators/[^/]+/permission", rest):
                return self.reply(200, {"permission": "write"})
            self.reply(404, {"message": "not found"})

        def do_POST(self):
            n = int(self.headers.get("Content-Length") or 0)
            doc = json.loads(self.rfile.read(n) or b"{}")
            m = re.fullmatch(re.escape(REPO) + r"issues/(\d+)/comments", self.path)
            if not m or not isinstance(doc.get("body"), str):
                return self.reply(404, {"message": "not found"})
            print(f"forge: comment on {m.group(1)}: {doc['body']}", flush=True)
            c = {"id": 9000 + len(comments), "issue": int(m.group(1)), "user": "tolvex-bot",
                 "body": doc["body"], "created_at": now, "updated_at": now}
            comments[c["id"]] = c
            self.reply(201, self.comment_json(c))

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), Handler)
    print(f"forge: listening on {port}", flush=True)
    server.serve_forever()


def webhook(url, event):
    body = sys.stdin.buffer.read()
    secret = os.environ["TOLVEX_RELAY_SECRET"].encode()
    req = urllib.request.Request(url, data=body, method="POST", headers={
        "Content-Type": "application/json",
        "X-Forgejo-Event": event,
        "X-Forgejo-Delivery": str(uuid.uuid4()),
        "X-Forgejo-Signature": hmac.new(secret, body, hashlib.sha256).hexdigest(),
    })
    try:
        with urllib.request.urlopen(req, timeout=10) as resp:
            print(resp.status)
    except urllib.error.HTTPError as e:
        print(e.code)


if sys.argv[1:2] == ["webhook"] and len(sys.argv) == 4:
    webhook(*sys.argv[2:4])
elif sys.argv[1:2] == ["serve"] and len(sys.argv) == 7:
    serve(*sys.argv[2:7])
else:
    sys.exit(__doc__)
