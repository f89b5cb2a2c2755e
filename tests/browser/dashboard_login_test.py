#!/usr/bin/env python3
"""The dashboard's login in a real browser.

Runs the built `tolvex dispatcher run` with a service token on loopback, with
a stand-in forge, relay and slot served from this script, and drives headless
Chromium: the page asks for the token, a wrong one is told so, the right one
gives the browser a session cookie (never the token), and a page on another
port of the same host (the same site for the browser) that posts a form to
the dispatcher gets nothing done with that session.

Usage: dashboard_login_test.py TOLVEX_BINARY
Exits 77 (skipped) when no chromium is installed.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dashboard_test import SKIPPED, Quiet, Server, fake_forge, wait_for_file  # noqa: E402

REPO = "o/r"
TOKEN = "browser-test-service-token-0123456789"


def fake_relay():
    class Relay(Quiet):
        def do_POST(self):
            self.body()
            self.reply(200)

        do_DELETE = do_POST

    return Server(Relay)


def fake_slot(name, wakeups):
    class Slot(Quiet):
        def do_GET(self):
            if self.path == "/healthz":
                return self.reply(200, json.dumps({"slot": name, "status": "ok"}).encode())
            self.reply(404, b"404 page not found", "text/plain")

        def do_POST(self):
            wakeups.append(self.body())
            self.reply(200)

    return Server(Slot)


def attacker(target):
    """Another port of the same host: a page that posts a request for issue 777
    to the dispatcher as soon as it loads."""
    name = ('{"event":"issue_comment","repo":"o/r","issue":777,"title":"x","user":"ann",'
            '"comment":"/claude go","pad":"')
    page = f"""<!doctype html><html><body>
<form id="f" method="post" enctype="text/plain" action="{target}/wakeup">
<input type="hidden" name='{name}' value='"}}'></form>
<script>document.getElementById("f").submit()</script></body></html>""".encode()

    class Page(Quiet):
        def do_GET(self):
            self.reply(200, page, "text/html; charset=utf-8")

    return Server(Page)


def slots_as_operator(base):
    req = urllib.request.Request(base + "/slots", headers={"Authorization": "Bearer " + TOKEN})
    with urllib.request.urlopen(req, timeout=10) as resp:
        return json.loads(resp.read())


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    tolvex = os.path.abspath(sys.argv[1])
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        print("SKIPPED: no chromium installed")
        return SKIPPED
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    work = tempfile.mkdtemp(prefix="tolvex-login-")
    servers, procs, driver = [], [], None
    env = dict(os.environ, HOME=work, TOLVEX_CREDENTIALS_PATH=os.path.join(work, "none.json"),
               FORGEJO_TOKEN="", MATRIX_SYNC_TOKEN="", MATRIX_BOT_TOKEN="",
               TOLVEX_SERVICE_TOKEN=TOKEN)
    env.pop("TOLVEX_SLOT", None)
    try:
        wakeups = []
        forge, relay, slot = fake_forge([]), fake_relay(), fake_slot("slot-1", wakeups)
        servers += [forge, relay, slot]
        err = os.path.join(work, "dispatcher.err")
        with open(err, "ab") as f:
            proc = subprocess.Popen(
                [tolvex, "dispatcher", "run", "--repo", REPO, "--relay", relay.url,
                 "--port", "0", "--url", "http://127.0.0.1:1", "--state-file", "",
                 "--forgejo-url", forge.url, "--forgejo-token", "test-token",
                 "--slot", f"slot-1={slot.url}"],
                stdout=f, stderr=f, env=env, stdin=subprocess.DEVNULL)
        procs.append(proc)
        wait_for_file(err, "dispatcher: listening on :", proc)
        with open(err, encoding="utf-8") as f:
            port = int(re.search(r"dispatcher: listening on :(\d+)", f.read()).group(1))
        base = f"http://127.0.0.1:{port}"
        evil = attacker(base)
        servers.append(evil)

        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--disable-domain-reliability", "--no-pings",
                    f"--user-data-dir={os.path.join(work, 'profile')}"]:
            options.add_argument(arg)
        driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
        driver = webdriver.Chrome(service=Service(executable_path=driver_path), options=options)

        def wait(cond, what, timeout=10):
            try:
                WebDriverWait(driver, timeout, poll_frequency=0.05).until(lambda d: cond())
            except Exception:
                raise AssertionError(f"{what}; page shows:\n"
                                     f"{driver.find_element(By.TAG_NAME, 'body').text}") from None

        def login(token):
            box = driver.find_element(By.ID, "token")
            box.clear()
            box.send_keys(token)
            driver.find_element(By.CSS_SELECTOR, "form.login button").click()

        driver.get(base + "/")
        wait(lambda: driver.find_elements(By.ID, "token"), "the page asks for the token")
        login("not-the-token")
        wait(lambda: "That is not the service token." in driver.page_source, "a wrong token told")
        login(TOKEN)
        wait(lambda: driver.find_elements(By.CSS_SELECTOR, '#slots tr[data-slot="slot-1"]'),
             "the dashboard after the login")
        cookies = driver.get_cookies()
        assert len(cookies) == 1, cookies
        c = cookies[0]
        assert c["name"] == "__Host-tolvex_session", c
        assert re.fullmatch(r"[0-9a-f]{32}", c["value"]), c
        assert TOKEN not in c["value"] and TOKEN.encode().hex() not in c["value"], c
        assert c["httpOnly"] and c["sameSite"] == "Strict" and c["path"] == "/", c
        print("logged in: the browser holds a session, not the token", flush=True)

        # The same site's other page posts to the dispatcher with the session.
        driver.get(evil.url + "/")
        wait(lambda: driver.current_url.startswith(base), "the form posted to the dispatcher")
        wait(lambda: "403" in driver.page_source or "only read" in driver.page_source,
             "the post refused")
        time.sleep(0.5)
        assert not wakeups, wakeups
        slots = slots_as_operator(base)["slots"]
        assert all(s.get("status") == "free" for s in slots.values()), slots
        print("a same-site page's form post was refused; no slot was assigned", flush=True)
        return 0
    except AssertionError as e:
        print(f"FAILED: {e}", flush=True)
        with open(os.path.join(work, "dispatcher.err"), encoding="utf-8", errors="replace") as f:
            print(f.read())
        return 1
    finally:
        if driver is not None:
            driver.quit()
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=30)
        for s in servers:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
