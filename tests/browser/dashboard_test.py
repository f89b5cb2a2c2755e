#!/usr/bin/env python3
"""The dispatcher's dashboard in a real browser.

Runs the built `tolvex relay run` and `tolvex dispatcher run` on loopback,
with a stand-in forge and two stand-in slot listeners served from this
script, and drives headless Chromium through the page: slots turning busy
and free as requests come and go, the queue, the decisions feed, a slot's
thoughts, a dispatcher restart, and a phone-sized window.

Usage: dashboard_test.py TOLVEX_BINARY SCREENSHOT.png
Also saves the screenshot to $TOLVEX_SCREENSHOT when that is set. Exits 77
(skipped) when no chromium is installed.
"""
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SKIPPED = 77
REPO = "o/r"
# What a slot's session log says, as its /thoughts stream summarises it; the
# markup must reach the page as text.
THOUGHT = "Reading the failing test <b>now</b>"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Quiet(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", ctype="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode("utf-8", "replace") if n else ""


class Server:
    """A ThreadingHTTPServer on a loopback port, on a thread of its own."""

    def __init__(self, handler):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def fake_forge(comments):
    class Forge(Quiet):
        def do_GET(self):
            if self.path.endswith("/permission"):
                return self.reply(200, b'{"permission":"write","role_name":"write"}')
            self.reply(404, b'{"message":"not found"}')

        def do_POST(self):
            if self.path.endswith("/comments"):
                comments.append((self.path, json.loads(self.body()).get("body", "")))
                return self.reply(201, b'{"id":1}')
            self.reply(404, b'{"message":"not found"}')

    return Server(Forge)


def fake_slot(name, wakeups, stopping):
    class Slot(Quiet):
        def do_GET(self):
            if self.path == "/healthz":
                return self.reply(200, json.dumps({"slot": name, "status": "ok"}).encode())
            if self.path != "/thoughts":
                return self.reply(404, b"404 page not found", "text/plain")
            # Until the dispatcher hangs up: its relay ends this request when
            # the page closes the stream or the dispatcher stops.
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.end_headers()
            events = [
                {"kind": "init", "session_id": f"{name}-session"},
                {"kind": "assistant", "content": [{"type": "text", "text": THOUGHT}]},
                {"kind": "assistant", "content": [
                    {"type": "tool_use", "name": "Bash", "input": {"command": "make test"}}]},
            ]
            try:
                self.wfile.write(b": connected\n\n")
                for e in events:
                    self.wfile.write(b"data: " + json.dumps(e).encode() + b"\n\n")
                    self.wfile.flush()
                while not stopping.is_set():
                    time.sleep(0.5)
                    self.wfile.write(b": \n\n")
                    self.wfile.flush()
            except OSError:
                pass

        def do_POST(self):
            body = self.body()
            if self.path == "/wakeup":
                wakeups.append(body)
                return self.reply(200)
            self.reply(404)

    return Server(Slot)


def post(url, payload):
    data = json.dumps(payload).encode()
    req = urllib.request.Request(url, data=data, method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=20) as resp:
        return resp.status


def comment(issue, text, title="Issue", user="ann"):
    return {"event": "issue_comment", "repo": REPO, "issue": issue, "title": title,
            "user": user, "comment": text}


def wait_for_file(path, needle, proc, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                if needle in f.read():
                    return
        except FileNotFoundError:
            pass
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    with open(path, encoding="utf-8", errors="replace") as f:
        raise AssertionError(f"{needle!r} not in {path}:\n{f.read()}")


class Failure(AssertionError):
    pass


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    tolvex, screenshot = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        print("SKIPPED: no chromium installed (scripts/install-deps.sh installs chromium, "
              "chromium-driver and python3-selenium)")
        return SKIPPED
    # With chromium there, a missing driver or binding is a broken setup, not a skip.
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="tolvex-dashboard-")
    stopping = threading.Event()
    servers, procs = [], []
    driver = None
    env = dict(os.environ, HOME=work, TOLVEX_CREDENTIALS_PATH=os.path.join(work, "none.json"),
               FORGEJO_TOKEN="", MATRIX_SYNC_TOKEN="", MATRIX_BOT_TOKEN="")
    env.pop("TOLVEX_SLOT", None)

    def start(tag, args, ready):
        err = os.path.join(work, tag + ".err")
        with open(err, "ab") as f:
            proc = subprocess.Popen([tolvex] + args, stdout=f, stderr=f, env=env,
                                    stdin=subprocess.DEVNULL)
        procs.append(proc)
        wait_for_file(err, ready, proc)
        return proc

    def step(text):
        print(f"[{time.monotonic() - started:5.1f}s] {text}", flush=True)

    try:
        comments, wakeups = [], {"slot-1": [], "slot-2": []}
        forge = fake_forge(comments)
        servers.append(forge)
        slots = {name: fake_slot(name, wakeups[name], stopping) for name in wakeups}
        servers.extend(slots.values())

        relay_port, port = free_port(), free_port()
        start("relay", ["relay", "run", "--insecure-no-signature", "--bind", "127.0.0.1",
                        "--port", str(relay_port), "--state", os.path.join(work, "r.db")],
              f"relay: listening on :{relay_port}")
        dispatcher_args = ["dispatcher", "run", "--repo", REPO,
                           "--relay", f"http://127.0.0.1:{relay_port}", "--port", str(port),
                           "--url", f"http://127.0.0.1:{port}", "--state-file", "",
                           "--forgejo-url", forge.url, "--forgejo-token", "test-token"]
        for name, server in slots.items():
            dispatcher_args += ["--slot", f"{name}={server.url}"]
        ready = f"dispatcher: listening on :{port}\n"
        dispatcher = start("dispatcher", dispatcher_args, ready)
        base = f"http://127.0.0.1:{port}"
        step("relay and dispatcher are up")

        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--window-size=1280,1000", "--no-first-run", "--no-default-browser-check",
                    "--disable-extensions", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync", "--disable-domain-reliability",
                    "--disable-client-side-phishing-detection", "--no-pings",
                    "--disable-features=Translate,OptimizationHints,MediaRouter",
                    f"--user-data-dir={os.path.join(work, 'profile')}"]:
            options.add_argument(arg)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
        driver = webdriver.Chrome(service=Service(executable_path=driver_path), options=options)
        step("browser is up")

        js = driver.execute_script

        def wait(cond, timeout, what):
            try:
                return WebDriverWait(driver, timeout, poll_frequency=0.05).until(lambda d: cond())
            except Exception:
                raise Failure(f"{what} (within {timeout} s); page shows:\n"
                              f"{driver.find_element(By.TAG_NAME, 'body').text}") from None

        def statuses():
            return js("return Object.fromEntries([...document.querySelectorAll('#slots tr[data-slot]')]"
                      ".map(tr => [tr.dataset.slot, tr.querySelector('.status').textContent]))")

        def connection():
            return js("return document.getElementById('connection').textContent")

        # Read in one script: the tables are rebuilt whenever a decision arrives,
        # so an element found in one call may be gone by the next.
        def link_at(selector):
            return js("const a = document.querySelector(arguments[0]);"
                      "return a ? [a.textContent, a.href] : null", selector)

        def click(selector):
            for _ in range(50):
                try:
                    return driver.find_element(By.CSS_SELECTOR, selector).click()
                except StaleElementReferenceException:
                    time.sleep(0.05)
            raise Failure(f"{selector} kept being replaced")

        def feed_kinds():
            return js("return [...document.querySelectorAll('#feed li .kind')].map(e => e.textContent)")

        driver.get(base + "/")
        wait(lambda: statuses() == {"slot-1": "free", "slot-2": "free"}, 10, "both slots listed free")
        wait(lambda: connection() == "live", 10, "the event stream connected")
        step("the page lists the slots")

        # A "/claude" comment turns a slot busy without a reload.
        js("window.__sameDocument = true")
        asked = time.monotonic()
        post(base + "/wakeup", comment(7, "/claude fix the <b>flaky</b> test", "Flaky <i>test</i>"))
        wait(lambda: "busy" in statuses().values(), 2, "a slot busy after the comment")
        busy = next(n for n, s in statuses().items() if s == "busy")
        step(f"{busy} busy {time.monotonic() - asked:.2f}s after the comment")
        assert js("return window.__sameDocument === true"), "the page was reloaded"
        link = link_at(f'tr[data-slot="{busy}"] a')
        assert link == ["o/r#7", forge.url + "/o/r/issues/7"], link
        wait(lambda: feed_kinds()[:1] == ["assigned"], 2, "the assignment in the feed")
        feed_text = driver.find_element(By.ID, "feed").text
        assert "fix the <b>flaky</b> test" in feed_text, feed_text
        assert js("return document.querySelectorAll('#feed b, #feed i').length") == 0
        assert any('"issue":7' in w for w in wakeups[busy]), wakeups

        # Freeing the slot as `agent done` does turns it free.
        post(base + "/slot/free", {"slot": busy})
        wait(lambda: statuses()[busy] == "free", 2, f"{busy} free again")
        wait(lambda: feed_kinds()[:1] == ["freed"], 2, "the release in the feed")
        step(f"{busy} free again")

        # Both slots taken, a third request waits in the queue.
        for issue, intent, title in [(8, "update the docs", "Docs are out of date"),
                                     (9, "speed up the build", "Slow CI build")]:
            post(base + "/wakeup", comment(issue, "/claude " + intent, title))
        wait(lambda: set(statuses().values()) == {"busy"}, 2, "both slots busy")
        post(base + "/wakeup", comment(10, "/claude add a <script>alert(1)</script> test",
                                       "Tests for the <script> tag", "bob"))
        queue_row = "#queue tbody tr"
        wait(lambda: js(f"return document.querySelectorAll('{queue_row}').length") == 1, 2,
             "the request in the queue")
        row = js(f"return document.querySelector('{queue_row}').innerText")
        assert "o/r#10" in row and "add a <script>alert(1)</script> test" in row, row
        assert js("return document.querySelectorAll('#queue script').length") == 0
        wait(lambda: js("return document.querySelector('#queue td[data-label=Waiting]')"
                        ".textContent").endswith("s"), 3, "how long the request has waited")
        step("the queue shows the waiting request")

        # A slot's thoughts, relayed by the dispatcher.
        click('button.thoughts-toggle[data-slot="slot-1"]')
        panel = '.thoughts-panel[data-slot="slot-1"]'
        wait(lambda: THOUGHT in (js(f"return document.querySelector('{panel} .thoughts-log')"
                                    ".textContent") or ""), 5, "slot-1's thoughts")
        assert js(f"return document.querySelectorAll('{panel} b').length") == 0
        step("slot-1's thoughts appear")
        # Nothing so far was blocked by the page's own policy or failed in its script.
        errors = [e["message"] for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        assert not errors, errors

        # The dispatcher goes away: the page says so, then recovers by itself.
        dispatcher.send_signal(signal.SIGTERM)
        dispatcher.wait(timeout=30)
        wait(lambda: connection() == "disconnected", 10, "the page shows the lost connection")
        assert driver.find_element(By.ID, "connection").is_displayed()
        assert "disconnected" in driver.find_element(By.TAG_NAME, "body").text
        step("the page shows \"disconnected\"")
        dispatcher = start("dispatcher", dispatcher_args, ready)
        # No state file: the new dispatcher starts with every slot free.
        wait(lambda: connection() == "live", 20, "the page reconnected")
        wait(lambda: statuses() == {"slot-1": "free", "slot-2": "free"}, 5,
             "the restarted dispatcher's slots")
        step("the page reconnected to the restarted dispatcher")
        asked = time.monotonic()
        post(base + "/wakeup", comment(11, "/claude fix the flaky integration test",
                                       "Integration test flakes on CI"))
        wait(lambda: "busy" in statuses().values(), 2, "a slot busy after the restart")
        step(f"live again: busy {time.monotonic() - asked:.2f}s after the comment")
        assert js("return window.__sameDocument === true"), "the page was reloaded"
        busy = next(n for n, s in statuses().items() if s == "busy")

        # A fuller page for the picture: both slots busy, one with the pull
        # request it opened, one request waiting.
        post(base + "/slot/opened-pr", {"slot": busy, "pr": 14})
        post(base + "/wakeup", comment(12, "/claude write the release notes for 2.4",
                                       "Release notes for 2.4"))
        post(base + "/wakeup", comment(13, "/claude bump the pinned toolchain",
                                       "Pin the toolchain", "bob"))
        pr = f'tr[data-slot="{busy}"] td[data-label="Pull request"] a'
        wait(lambda: link_at(pr) == ["o/r#14", forge.url + "/o/r/pulls/14"], 3,
             "the pull request the slot opened, linked")
        wait(lambda: js(f"return document.querySelectorAll('{queue_row}').length") == 1, 3,
             "the queue after the restart")
        wait(lambda: THOUGHT in (js(f"return document.querySelector('{panel} .thoughts-log')"
                                    ".textContent") or ""), 10, "slot-1's thoughts after the restart")
        time.sleep(1.2)  # the durations count up once
        shots = [screenshot]
        if os.environ.get("TOLVEX_SCREENSHOT"):
            shots.append(os.path.abspath(os.environ["TOLVEX_SCREENSHOT"]))
        for path in shots:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            driver.save_screenshot(path)
        step("screenshot saved to " + ", ".join(shots))

        # A phone-sized window still shows the slot table, without sideways scrolling.
        driver.set_window_size(390, 844)
        wait(lambda: js("return window.innerWidth") <= 400, 5, "a narrow window")
        for name in wakeups:
            box = js("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                     "return [r.left, r.right, r.width, r.height, window.innerWidth]",
                     f'tr[data-slot="{name}"] .slot-name')
            left, right, width, height, inner = box
            assert width > 0 and height > 0 and left >= 0 and right <= inner, (name, box)
        overflow = js("return document.documentElement.scrollWidth - window.innerWidth")
        assert overflow <= 0, f"the page is {overflow}px wider than a phone"
        # Issue references (the queue's cards among them) stay whole on one line.
        broken = js("return [...document.querySelectorAll('.ref')]"
                    ".filter(e => e.getClientRects().length > 1).map(e => e.textContent)")
        assert not broken, f"references split across lines: {broken}"
        driver.save_screenshot(os.path.splitext(screenshot)[0] + "-phone.png")
        step("a phone-sized window still shows the slot table")

        # The thoughts stream ends when the page closes it.
        click('button.thoughts-toggle[data-slot="slot-1"]')
        assert js(f"return document.querySelector('{panel}')") is None
        step(f"passed in {time.monotonic() - started:.1f}s")
        return 0
    except Failure as e:
        print(f"FAILED: {e}", flush=True)
        return 1
    finally:
        if driver is not None:
            driver.quit()
        stopping.set()
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
        for s in servers:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
