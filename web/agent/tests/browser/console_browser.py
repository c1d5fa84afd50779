"""Drives the console in headless Chromium through chromedriver (WebDriver over HTTP, standard library only).

usage: console_browser.py PHASE BASE_URL SPKI_HASH PASSWORD [ARGUMENTS...]
  login:  the login page loads every file with no 404 and no script error; logging in shows the agent's pages in
          the navigation, which also loads cleanly; logging out returns to the login page; three wrong passwords
          lock the console.
  locked: the console is still locked (after the agent restarted).
  agent:  against the running agent (PASSWORD is then followed by the folder for screenshots): every page loads
          cleanly and is photographed at 1280x800; a debug log is started, downloaded and stopped; the statistics
          graph grows while events flow, with its axis titles and range slider; the heartbeat interval and file
          export are changed and a self-signed console certificate is made and chosen, then applied with a
          restart; the browser reconnects to the console on its new certificate.
  slider: (the console password set) the statistics page is reloaded until the first destination's graph has 5
          points; its range slider is then used with the pointer: a hover shows the selected times, a drag of the
          upper handle narrows the range the graph shows.
  network-clientname: (setting the console password first when none is set) only the client name is changed on
          the network page, which saves with the demo's file output as it is.
  network-tcp PORT: (setting the console password first when none is set) the network page loads cleanly; a TCP
          destination in CEF to 127.0.0.1:PORT is added and the configuration applied.
  network-tls PORT SCREENSHOT: the destination is switched to TLS on PORT with certificates checked (STRICT) and
          applied; the statistics page reports the failing connection; the network page is saved as SCREENSHOT.
Prints one line per check and exits 0 when all hold.
"""

import base64
import hashlib
import ssl

import json
import os
import re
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
                 "--window-size=1280,800", "--user-data-dir=" + self.profile, "--ignore-certificate-errors-spki-list=" + spki]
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

    def clear(self, css):
        self.s("POST", "/element/%s/clear" % self.find(css), {})

    def cdp(self, command, params):
        return self.s("POST", "/goog/cdp/execute", {"cmd": command, "params": params})

    def pointer(self, kind, x, y, pressed=False):
        """A pointer event as the mouse delivers it (DevTools input, not a script's event), at viewport pixels."""
        params = {"type": kind, "x": x, "y": y, "buttons": 1 if pressed else 0}
        if kind != "mouseMoved" or pressed:
            params.update({"button": "left", "clickCount": 1})
        self.cdp("Input.dispatchMouseEvent", params)

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.s("GET", "/screenshot")))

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


# A login's password check takes seconds of its own; on a machine loaded by other work much more.
LOGIN_LIMIT = 90


def phase_login(driver, base, password):
    driver.go(base + "/auth/login")
    driver.wait(lambda: driver.script("return document.readyState") == "complete", "login page")
    clean_load(driver, "login page")
    check(driver.script("return document.activeElement.id") == "username", "the user name has the focus")

    login(driver, base, "vexil", password)
    driver.wait(lambda: driver.url().endswith("/status"), "the status page after login", limit=LOGIN_LIMIT)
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

    driver.go(base + "/auth/login?busy")
    check(driver.script("return getComputedStyle(document.getElementById('notification-busy-login')).display")
          != "none", "a login sent back while another was checked is told so")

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


def served_certificate(base):
    """The certificate the console serves now: the base64 SHA-256 of its public key, and its SHA-1 thumbprint
    written as the certificate store writes it ("a8 29 ...")."""
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    port = int(base.rsplit(":", 1)[1].strip("/"))
    der = ssl.PEM_cert_to_DER_cert(ssl.get_server_certificate(("127.0.0.1", port)))
    key = x509.load_der_x509_certificate(der).public_key()
    spki = key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    thumbprint = " ".join("%02x" % b for b in hashlib.sha1(der).digest())
    return base64.b64encode(hashlib.sha256(spki).digest()).decode(), thumbprint


def loaded(driver):
    driver.wait(lambda: driver.script("return document.readyState") == "complete", "the page to load")


def show(driver, base, path, shots=None, name=None):
    driver.go(base + path)
    loaded(driver)
    check(driver.url().endswith(path), "%s is shown (at %s)" % (path, driver.url()))
    clean_load(driver, path)
    if shots:
        driver.screenshot(os.path.join(shots, (name or path.strip("/") or "index") + ".png"))


def page_has(driver, text):
    return driver.script("return document.body.innerText.indexOf(%s) >= 0;" % json.dumps(text))


def download(driver, path):
    return driver.script("var x = new XMLHttpRequest(); x.open('GET', %s, false); x.send();"
                         "return [x.status, x.responseText];" % json.dumps(path))


def last_plot_value(driver):
    return driver.script("return destinations.length ? destinations[0].plot[destinations[0].plot.length - 1].y"
                         " : null;")


TIMES = re.compile(r"^\d\d:\d\d:\d\d to \d\d:\d\d:\d\d$")


def slider_checks(driver):
    """The range slider under the first graph, used with the pointer. A drag may narrow the range only when the graph
    has 5 points or more; it then changes the times shown and the drawing."""
    slider = driver.script("return destinations[0].id;") + "_slider"
    driver.script("document.getElementById(%s).scrollIntoView({block: 'center'});" % json.dumps(slider))
    # The slider, its range and its handles: [class, left, top, width, height] in viewport pixels.
    shapes = driver.script(
        "var s = document.getElementById(%s);"
        "return [s].concat(Array.from(s.querySelectorAll('.ui-slider-range, .ui-slider-handle'))).map(function (e) {"
        "  var r = e.getBoundingClientRect(); return [e.className, r.left, r.top, r.width, r.height]; });"
        % json.dumps(slider))
    sized = len(shapes) == 4 and all(shape[3] >= 4 and shape[4] >= 4 for shape in shapes)
    check(sized, "the range slider, its range and both handles have a size: %r" % shapes)
    if not sized:
        return

    def tip():
        return driver.script(
            "var t = document.querySelector(%s); if (!t) return ['', false]; var r = t.getBoundingClientRect();"
            "return [t.textContent, r.width > 0 && r.height > 0];" % json.dumps("#" + slider + " .slider-tooltip"))

    def values():
        return driver.script("return jQuery(%s).slider('values');" % json.dumps("#" + slider))

    def drawing():
        return driver.script("return document.querySelector('#' + destinations[0].id + '_chart svg path')"
                             ".getAttribute('d');")

    _, left, top, width, height = shapes[0]
    middle = top + height / 2
    driver.pointer("mouseMoved", 1, 1)
    check(not tip()[1], "no tooltip before the pointer is on the slider")
    driver.pointer("mouseMoved", left + width / 2, middle)
    driver.wait(lambda: tip()[1], "the slider's tooltip under the pointer", 10)
    shown = tip()[0]
    check(TIMES.match(shown) is not None, "hovering the slider shows the selected times: %r" % shown)

    # The upper handle, dragged to 60 % of the way.
    handles = sorted((shape for shape in shapes if "ui-slider-handle" in shape[0]), key=lambda shape: shape[1])
    _, hleft, htop, hwidth, hheight = handles[-1]
    before, drawn = values(), drawing()
    x, y = hleft + hwidth / 2, htop + hheight / 2
    driver.pointer("mousePressed", x, y)
    target = left + width * 0.6
    for step in range(1, 11):
        driver.pointer("mouseMoved", x + (target - x) * step / 10, y, pressed=True)
    driver.pointer("mouseReleased", target, y)
    after = values()
    points = driver.script("return destinations[0].plot.length;")
    if points >= 5:
        check(after[0] == before[0] and after[1] < before[1],
              "dragging the upper handle narrows the range (%d points): %r to %r" % (points, before, after))
        driver.pointer("mouseMoved", target, middle)
        driver.wait(lambda: tip()[1] and tip()[0] != shown, "the tooltip to show the new range", 10)
        check(TIMES.match(tip()[0]) is not None, "the tooltip shows the new range: %r (was %r)" % (tip()[0], shown))
        check(drawing() != drawn, "the graph shows the narrowed range")
    else:
        check(after == before and drawing() == drawn,
              "a drag is refused while the graph has %d points: %r to %r" % (points, before, after))
    driver.pointer("mouseMoved", 1, 1)
    driver.wait(lambda: not tip()[1], "the tooltip to go when the pointer leaves", 10)
    check(True, "the tooltip goes when the pointer leaves the slider")


def y_axis_checks(driver, when):
    """Every label of the first graph's y axis is drawn whole inside its axis (which clips what lies outside it),
    and inside the page, in the graph library's short form of bytes."""
    labels = driver.script(
        "var axis = document.querySelector('#' + destinations[0].id + '_y_axis svg');"
        "var a = axis.getBoundingClientRect();"
        "return Array.from(axis.querySelectorAll('.y_ticks text')).map(function (t) {"
        "  var r = t.getBoundingClientRect();"
        "  return [t.textContent, r.left - a.left, a.right - r.right, r.left + window.scrollX, r.width]; });")
    check(len(labels) >= 2, "the y axis has labels %s: %r" % (when, labels))
    wide = driver.script("return [document.documentElement.scrollWidth, document.documentElement.clientWidth];")
    check(wide[0] <= wide[1], "the page is no wider than the window %s: %r" % (when, wide))
    for text, from_left, to_right, page_left, width in labels:
        check(re.match(r"^\d+(\.\d\d)?[kMBT]?B$", text) and width > 0,
              "the y axis label %r reads as bytes %s" % (text, when))
        check(from_left >= 0 and to_right >= 0 and page_left >= 0,
              "the y axis label %r lies inside its axis and the page %s (%.1f px from its left edge, %.1f px from "
              "its right, %.1f px from the page's)" % (text, when, from_left, to_right, page_left))


def viewport_1280x800(driver):
    """Screenshots show the page's viewport: the window is made larger by what its frame takes."""
    driver.s("POST", "/window/rect", {"width": 1280, "height": 800})
    extra = driver.script("return [window.outerWidth - window.innerWidth, window.outerHeight - window.innerHeight];")
    driver.s("POST", "/window/rect", {"width": 1280 + extra[0], "height": 800 + extra[1]})


def phase_agent(driver, base, password, shots):
    viewport_1280x800(driver)
    login(driver, base, "vexil", password)
    driver.wait(lambda: "/auth/" not in driver.url(), "the status page after login", limit=LOGIN_LIMIT)
    for path in ["/status", "/agentlog", "/remote", "/vexillog", "/stats", "/certificate"]:
        show(driver, base, path, shots)

    # The debug log: started for a minute in a folder of drive C, downloaded while it runs, stopped early.
    show(driver, base, "/vexillog")
    driver.clear("#debug_output_path")
    driver.type("#debug_output_path", "C:\\logs")
    driver.click("#debug_output_duration option[value='1']")
    driver.click("#ui_start_log")
    driver.wait(lambda: driver.script("return document.getElementById('ui_start_log').value") == "Stop Debug Log",
                "the debug log to run")
    check(page_has(driver, "Debug log is running and will finish in"), "the page says the debug log runs")
    clean_load(driver, "/vexillog with the debug log running")
    driver.screenshot(os.path.join(shots, "vexillog-running.png"))
    status, text = download(driver, "/vexillog/download")
    check(status == 200 and text.startswith("Vexil debug log started"),
          "the debug log downloads (%d, %r)" % (status, text[:60]))
    # The primary loop writes a debug record at least every five seconds.
    driver.wait(lambda: "[DEBUG]" in download(driver, "/vexillog/download")[1], "a debug record in the debug log")
    check(True, "the debug log holds the agent's detailed records")
    driver.click("#ui_start_log")
    driver.wait(lambda: driver.script("return document.getElementById('ui_start_log').value") == "Start Debug Log",
                "the debug log to stop")
    status, text = download(driver, "/vexillog/download")
    check(text.rstrip().endswith("Vexil debug log stopped"), "the downloaded log ends with its stop")

    # The statistics graph grows while events flow.
    show(driver, base, "/stats")
    count = driver.script("return destinationsCount;")
    if count == 0:
        print("skip the statistics graph: the agent lists no destinations to the console", flush=True)
    else:
        check(driver.script("return document.querySelectorAll('.chart svg path').length > 0;"),
              "the statistics graph is drawn")
        first = last_plot_value(driver)
        driver.wait(lambda: show(driver, base, "/stats") or last_plot_value(driver) > first,
                    "the graph to grow", limit=60)
        check(True, "the statistics graph grew from %s to %s" % (first, last_plot_value(driver)))
        titles = driver.script("return Array.from(document.querySelectorAll('.chart svg text.axis-title'))"
                               ".map(function (t) { return t.textContent; });")
        check(titles == ["Time of day", "Average daily bytes"], "the graph's axes have their titles: %r" % titles)
        slider_checks(driver)

    # Heartbeats every minute, also into a file in C:\hb; applied by the restart below.
    show(driver, base, "/agentlog")
    driver.click("#HeartbeatFrequency option[value='Custom']")
    driver.type("#HeartbeatFrequency_custom", "1")
    if not driver.script("return document.getElementById('HeartBeatFileExport').checked"):
        driver.click("#HeartBeatFileExport")
    driver.clear("#HeartBeatOutputPath")
    driver.type("#HeartBeatOutputPath", "C:\\hb")
    post(driver, "#ui_submit")
    check(page_has(driver, "Configuration Settings updated successfully"), "the heartbeat settings are saved")
    clean_load(driver, "/agentlog after the save")

    # A new self-signed console certificate, made on the page and chosen.
    show(driver, base, "/certificate")
    before = driver.script("return Array.from(document.querySelectorAll('#web_select option'))"
                           ".map(function (o) { return o.value; });")
    post(driver, "#web_generate")
    check(page_has(driver, "Self Signed certificate successfully created and installed"), "a certificate is made")
    after = driver.script("return Array.from(document.querySelectorAll('#web_select option'))"
                          ".map(function (o) { return o.value; });")
    made = [v for v in after if v not in before]
    check(len(made) == 1, "the new certificate is offered (%s)" % made)
    if made:
        driver.click("#web_select option[value='%s']" % made[0])
        post(driver, "#ui_submit")
        check(page_has(driver, "Certificate Settings updated successfully"), "the certificate is chosen")

    # Apply and restart from the navigation: the waiting page, then the console on its new certificate.
    driver.click(".service-action:not(.hidden) a")
    driver.wait(lambda: page_has(driver, "Applying Settings!"), "the waiting page")
    clean_load(driver, "the waiting page")
    driver.screenshot(os.path.join(shots, "restart.png"))
    deadline = time.time() + 90
    served = (None, None)
    while made and time.time() < deadline and served[1] != made[0]:
        try:
            served = served_certificate(base)
        except OSError:
            pass
        time.sleep(0.2)
    check(made and served[1] == made[0], "the console serves the new certificate after the restart (%s)" % served[1])
    return served[0]


def phase_reconnected(driver, base, password, shots):
    """On the new certificate: log in again and see the applied settings."""
    viewport_1280x800(driver)
    login(driver, base, "vexil", password)
    driver.wait(lambda: "/auth/" not in driver.url(), "the status page after login on the new certificate", limit=LOGIN_LIMIT)
    show(driver, base, "/agentlog", shots, "agentlog-applied")
    check(driver.script("return document.getElementById('HeartbeatFrequency_custom').value") == "1",
          "the heartbeat interval is one minute")
    show(driver, base, "/certificate", shots, "certificate-applied")
def phase_slider(driver, base, password, screenshot):
    viewport_1280x800(driver)
    login(driver, base, "vexil", password)
    driver.wait(lambda: "/auth/" not in driver.url(), "the status page after login", limit=LOGIN_LIMIT)

    def five_points():
        show(driver, base, "/stats")
        return driver.script("return destinations.length > 0 && destinations[0].plot.length >= 5;")
    driver.wait(five_points, "a graph of 5 points", 120)
    check(driver.script("return document.querySelectorAll('.chart svg path').length > 0;"),
          "the statistics graph is drawn")
    y_axis_checks(driver, "as drawn")
    slider_checks(driver)
    y_axis_checks(driver, "after the slide")
    driver.screenshot(screenshot)


def text_of(driver):
    return driver.script("return document.body ? document.body.innerText : ''") or ""


def enter_console(driver, base, password):
    """Logs in; an agent without a console password gets one first (its set-up page answers on loopback)."""
    driver.go(base + "/auth/login")
    loaded(driver)
    if "/auth/setup" in driver.url():
        driver.type("#password", password)
        driver.type("#confirm", password)
        driver.click("#submit")
        driver.wait(lambda: "/auth/login" in driver.url(), "the login page after the set-up")
        check(True, "console password set")
    login(driver, base, "vexil", password)
    driver.wait(lambda: "/auth/" not in driver.url(), "the status page after login", limit=LOGIN_LIMIT)


def post(driver, button):
    """Clicks a form's submit button and waits for the page that answers the post: the page it leaves is loaded
    already, and on a busy machine the answer may come seconds later."""
    driver.script("window.vexilOldPage = true;")
    driver.click(button)
    driver.wait(lambda: driver.script("return !window.vexilOldPage && document.readyState === 'complete'"),
                "the answer to the post", limit=90)


def save_network_page(driver, what):
    post(driver, "#ui_submit")
    saved = "Configuration Settings updated successfully" in text_of(driver)
    check(saved, what + ": " + ("" if saved else text_of(driver)[:600]))


def edit_destination(driver, base, port, protocol, fmt, delimiter):
    driver.go(base + "/network")
    loaded(driver)
    time.sleep(0.5)
    clean_load(driver, "network page")
    driver.clear("#NetworkOutput1_DNSNAME")
    driver.type("#NetworkOutput1_DNSNAME", "127.0.0.1")
    driver.clear("#NetworkOutput1_PORT")
    driver.type("#NetworkOutput1_PORT", str(port))
    driver.click("#NetworkOutput1_PROTOCOL option[value='%s']" % protocol)
    driver.click("#NetworkOutput1_FORMAT option[value='%s']" % fmt)
    if delimiter != "\t":
        # The custom entry: the page script enables its input and posts what is typed there as the delimiter.
        driver.click("#NetworkOutput1_DELIMITER option:nth-child(5)")
        check(not driver.script("return document.getElementById('NetworkOutput1_DELIMITER_CUSTOM').disabled"),
              "choosing Custom enables the delimiter input")
        driver.clear("#NetworkOutput1_DELIMITER_CUSTOM")
        driver.type("#NetworkOutput1_DELIMITER_CUSTOM", delimiter)
    check(driver.script("return document.getElementById('NetworkOutput1_PROTOCOL_TLSAUTHKEY').disabled"),
          "the key input stays disabled for " + protocol)
    save_network_page(driver, "the destination is saved")
    row = driver.script(
        "return [document.getElementById('NetworkOutput1_DNSNAME').value,"
        " document.getElementById('NetworkOutput1_PORT').value,"
        " document.getElementById('NetworkOutput1_PROTOCOL').value,"
        " document.getElementById('NetworkOutput1_FORMAT').value,"
        " document.getElementById('NetworkOutput1_DELIMITER').value,"
        " !!document.getElementById('NetworkOutput2_DNSNAME')];")
    check(row == ["127.0.0.1", str(port), protocol, fmt, delimiter, True],
          "the page shows the saved destination %s" % row)
    check("Changes have been updated but not yet applied" in text_of(driver), "the change waits to be applied")


def apply_configuration(driver, base, password):
    driver.click(".sidebar-list li.service-action.pending a")
    driver.wait(lambda: "Applying Settings" in text_of(driver), "the restart page")
    check(True, "configuration applied")

    def console_back():
        try:
            driver.go(base + "/auth/login")
            return driver.script("return !!document.getElementById('username')")
        except Exception:
            return False
    driver.wait(console_back, "the console after the restart", 90)
    login(driver, base, "vexil", password)
    driver.wait(lambda: "/auth/" not in driver.url(), "the status page after the restart")
    # The console answered 503 while it restarted: only what loads from here on must be clean.
    driver.logs("performance")
    driver.logs("browser")


def phase_network_clientname(driver, base, password):
    """Only the client name changes: the demo's file output (a path of this machine) saves as it is."""
    enter_console(driver, base, password)
    driver.go(base + "/network")
    loaded(driver)
    time.sleep(0.5)
    clean_load(driver, "network page")
    file_output = driver.script("return document.getElementById('FileOutput1_FILENAME').value")
    check(file_output.startswith("/"), "the demo's file output is a path of this machine: " + repr(file_output))
    driver.clear("#Clientname")
    driver.type("#Clientname", "demo-agent")
    save_network_page(driver, "the page saves")
    check(driver.script("return document.getElementById('Clientname').value") == "demo-agent",
          "the page shows the new client name")
    check(driver.script("return document.getElementById('FileOutput1_FILENAME').value") == file_output,
          "the file output is kept")


def phase_network_tcp(driver, base, password, port):
    enter_console(driver, base, password)
    edit_destination(driver, base, port, "TCP", "CEF", ";")
    apply_configuration(driver, base, password)


def phase_network_tls(driver, base, password, port, screenshot):
    enter_console(driver, base, password)
    driver.go(base + "/certificate")
    loaded(driver)
    check(driver.script("return document.getElementById('destination_preference').value") == "STRICT",
          "destination certificates are checked (STRICT)")
    edit_destination(driver, base, port, "TLS", "CEF", ";")
    apply_configuration(driver, base, password)

    def failing():
        driver.go(base + "/stats")
        loaded(driver)
        return driver.script(
            "var cells = Array.from(document.querySelectorAll('td span.error'));"
            "return cells.some(function (s) { return /Connect (Failed|Delay)/.test(s.textContent); });")
    driver.wait(failing, "the statistics page to report the failing connection", 120)
    # The demo's file output is listed too: the failing destination is the one that reports it.
    endpoint = driver.script(
        "return Array.from(document.querySelectorAll('.ind-destination')).filter(function (d) {"
        "  return Array.from(d.querySelectorAll('td span.error')).some(function (s) {"
        "    return /Connect (Failed|Delay)/.test(s.textContent); }); })"
        ".map(function (d) { return d.querySelector('small').textContent; }).join(' ')")
    check(str(port) in endpoint, "the failing destination is the TLS collector: " + endpoint)
    clean_load(driver, "statistics page")
    driver.go(base + "/network")
    loaded(driver)
    time.sleep(0.5)
    check(driver.script("return document.getElementById('NetworkOutput1_PROTOCOL').value") == "TLS",
          "the network page shows the TLS destination")
    clean_load(driver, "network page after the restart")
    driver.screenshot(screenshot)
    check(os.path.getsize(screenshot) > 0, "screenshot saved to " + screenshot)


def main():
    phase, base, spki, password = sys.argv[1:5]
    if phase == "agent":
        shots = sys.argv[5]
        os.makedirs(shots, exist_ok=True)
        driver = Driver(served_certificate(base)[0])
        new_spki = None
        try:
            new_spki = phase_agent(driver, base, password, shots)
        except Exception as e:  # report and fail, never hang
            check(False, "%s: %r" % (phase, e))
        finally:
            driver.close()
        if new_spki:
            # A new browser that trusts the served certificate's key reaches the console.
            driver = Driver(new_spki)
            try:
                phase_reconnected(driver, base, password, shots)
            except Exception as e:
                check(False, "reconnected: %r" % e)
            finally:
                driver.close()
        return 1 if failures else 0
    # "-": whatever key the console serves now.
    driver = Driver(served_certificate(base)[0] if spki == "-" else spki)
    try:
        {"login": phase_login, "locked": phase_locked, "slider": phase_slider,
         "network-clientname": phase_network_clientname,
         "network-tcp": phase_network_tcp,
         "network-tls": phase_network_tls}[phase](driver, base, password, *sys.argv[5:])
    except Exception as e:  # report and fail, never hang
        check(False, "%s: %r" % (phase, e))
    finally:
        driver.close()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
