"""Drives the console in headless Chromium through chromedriver (WebDriver over HTTP, standard library only).

usage: console_browser.py PHASE BASE_URL SPKI_HASH PASSWORD
  login:  the login page loads every file with no 404 and no script error; logging in shows the agent's pages in
          the navigation, which also loads cleanly; logging out returns to the login page; three wrong passwords
          lock the console.
  locked: the console is still locked (after the agent restarted).
Prints one line per check and exits 0 when all hold.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, spki):
        self.profile = tempfile.mkdtemp(prefix="vexil-chromium-")
        self.port = free_port()
        self.proc = subprocess.Popen(["/usr/bin/chromedriver", "--port=%d" % self.port],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = "http://127.0.0.1:%d" % self.port
        deadline = time.time() + 30
        while True:
            try:
                self.call("GET", "/status")
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.1)
        flags = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + self.profile, "--ignore-certificate-errors-spki-list=" + spki]
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": "/usr/bin/chromium", "args": flags},
            "goog:loggingPrefs": {"browser": "ALL", "performance": "ALL"}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read().decode() or "{}").get("value")

    def s(self, method, path, body=None):
        return self.call(method, "/session/%s%s" % (self.session, path), body)

    def go(self, url):
        self.s("POST", "/url", {"url": url})

    def url(self):
        return self.s("GET", "/url")

    def script(self, code):
        return self.s("POST", "/execute/sync", {"script": code, "args": []})

    def find(self, css):
        element = self.s("POST", "/element", {"using": "css selector", "value": css})
        return list(element.values())[0]

    def type(self, css, text):
        self.s("POST", "/element/%s/value" % self.find(css), {"text": text})

    def click(self, css):
        self.s("POST", "/element/%s/click" % self.find(css), {})

    def logs(self, kind):
        return self.s("POST", "/se/log", {"type": kind}) or []

    def wait(self, condition, what, limit=30):
        deadline = time.time() + limit
        while time.time() < deadline:
            if condition():
                return
            time.sleep(0.1)
        raise AssertionError("timed out waiting for %s (at %s)" % (what, self.url()))

    def close(self):
        try:
            self.s("DELETE", "")
        finally:
            self.proc.terminate()
            self.proc.wait(timeout=30)
            shutil.rmtree(self.profile, ignore_errors=True)


failures = []


def check(ok, text):
    print(("ok   " if ok else "FAIL ") + text, flush=True)
    if not ok:
        failures.append(text)


def clean_load(driver, page):
    """Every response of the page's loads below 400, and no script error in the console."""
    statuses = []
    for entry in driver.logs("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.responseReceived":
            response = message["params"]["response"]
            statuses.append((response["status"], response["url"]))
    bad = [s for s in statuses if s[0] >= 400]
    check(statuses and not bad, "%s loads %d files, none failing %s" % (page, len(statuses), bad))
    errors = [e["message"] for e in driver.logs("browser") if e["level"] == "SEVERE"]
    check(not errors, "%s has no script error %s" % (page, errors))


def login(driver, base, user, password):
    driver.go(base + "/auth/login")
    driver.wait(lambda: driver.script("return document.readyState") == "complete", "login page")
    driver.type("#username", user)
    driver.type("#password", password)
    driver.wait(lambda: driver.script("return !document.getElementById('submit').disabled"), "submit enabled")
    driver.click("#submit")


def phase_login(driver, base, password):
    driver.go(base + "/auth/login")
    driver.wait(lambda: driver.script("return document.readyState") == "complete", "login page")
    clean_load(driver, "login page")
    check(driver.script("return document.activeElement.id") == "username", "the user name has the focus")

    login(driver, base, "vexil", password)
    driver.wait(lambda: driver.url().endswith("/status"), "the status page after login")
    driver.wait(lambda: driver.script("return document.readyState") == "complete", "status page")
    time.sleep(0.5)
    clean_load(driver, "status page")
    labels = driver.script(
        "return Array.from(document.querySelectorAll('.sidebar-list > li:not(.hidden) a'))"
        ".map(function (a) { return a.textContent.trim(); });")
    for label in ["Audit Service Status", "Destination Configuration", "Access Configuration",
                  "Audit Policy Configuration", "Security Certificates", "Restart Service"]:
        check(label in labels, "navigation shows " + label)
    check(driver.script("return !document.querySelector('.sidebar-list').classList.contains('hidden')"),
          "the page script ran (navigation shown)")
    check(driver.script("return typeof jQuery === 'function' && jQuery.fn.jquery"), "jQuery loaded")
    check(driver.script("return document.querySelector('.sidebar-list li.selected a').getAttribute('href')")
          == "/status", "the current page is marked in the navigation")

    driver.click("#logout")
    driver.wait(lambda: "/auth/login" in driver.url(), "the login page after logging out")
    driver.go(base + "/status")
    driver.wait(lambda: "/auth/login" in driver.url(), "the status page needs a login again")
    check(True, "logged out")

    for attempt in range(3):
        login(driver, base, "vexil", "wrong password")
        driver.wait(lambda: "/auth/login?" in driver.url(), "answer to a wrong password")
    check(driver.url().endswith("/auth/login?locked"), "three wrong passwords lock the console")
    check(driver.script("return getComputedStyle(document.getElementById('notification-failed-locked')).display")
          != "none", "the lock message is shown")


def phase_locked(driver, base, password):
    driver.go(base + "/status")
    driver.wait(lambda: driver.url().endswith("/auth/login?locked"), "the locked login page")
    check(True, "the lock holds after the restart")
    check(driver.script("return document.getElementById('username').disabled"), "the inputs are disabled")
    text = driver.script("return document.getElementById('notification-failed-locked').textContent")
    check("Try after 1" in text and "minutes" in text, "the remaining time is shown: " + text)


def main():
    phase, base, spki, password = sys.argv[1:5]
    driver = Driver(spki)
    try:
        {"login": phase_login, "locked": phase_locked}[phase](driver, base, password)
    except Exception as e:  # report and fail, never hang
        check(False, "%s: %r" % (phase, e))
    finally:
        driver.close()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
