"""Drives the running agent's SQL Server pages in headless Chromium (through chromedriver; the driver code is the
agent console's, web/agent/tests/browser/console_browser.py).

usage: mssql_browser.py AGENT_BROWSER_DIR BASE_URL SPKI_HASH PASSWORD
Logs in, then: the status page shows the audited instance; the latest events are listed newest first with hostile
texts shown as text; the event-ID lookup finds a trace class by form and by an event's link; the database pages list
the scripted server's databases and tables; the domain page shows the host's domains; the general page saves trace
settings and the restart applies them. Prints one line per check and exits 0 when all hold.
"""

import sys
import time

# The driver is imported from the source tree, which must stay free of byte-code files.
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
import console_browser as cb  # noqa: E402

check = cb.check


def loaded(driver):
    driver.wait(lambda: driver.script("return document.readyState") == "complete", "page load")


def text(driver, css):
    return driver.script("var e = document.querySelector(arguments[0]); return e ? e.textContent : '';"
                         .replace("arguments[0]", repr(css)))


def reload_until(driver, url, condition, what, limit=60):
    deadline = time.time() + limit
    while True:
        driver.go(url)
        loaded(driver)
        if condition():
            return True
        if time.time() > deadline:
            check(False, what)
            return False
        time.sleep(0.5)


def status_page(driver, base):
    reload_until(driver, base + "/status",
                 lambda: "MSSQLSERVER, version 15.00.2000" in text(driver, ".table-agent-status"),
                 "the status page shows the audited instance")
    cell = driver.script("return Array.from(document.querySelectorAll('.table-agent-status tr')).filter("
                         "function (r) { return r.cells[0].textContent == 'Monitoring SQL Server Instances'; })"
                         "[0].cells[1].textContent;")
    check(cell.startswith("Audit Policies are active on following MSSQL instances"), "instances: " + cell)
    check(text(driver, ".main-header h1").strip() == "Agent Status", "the status page's heading")


def latest_events(driver, base):
    reload_until(driver, base + "/eventlog",
                 lambda: "Sales<script>" in text(driver, "table.latest-events"),
                 "the hostile event is listed")
    times = driver.script("return Array.from(document.querySelectorAll('table.latest-events tbody tr'))"
                          ".map(function (r) { return r.cells[1].textContent; });")
    check(len(times) > 1 and times == sorted(times, reverse=True), "events newest first: %s" % times[:3])
    databases = driver.script("return Array.from(document.querySelectorAll('table.latest-events tbody tr'))"
                              ".map(function (r) { return r.cells[3].textContent; });")
    check(any(d.endswith("Sales<script>window.__xss=1</script>") for d in databases),
          "the hostile database name is shown as text")
    check(driver.script("return document.querySelectorAll('table.latest-events script, table.latest-events img')"
                        ".length") == 0, "no element came from an event")
    check(driver.script("return typeof window.__xss") == "undefined", "no script of an event ran")
    check(driver.script("return document.querySelector('meta[http-equiv=refresh]') === null"), "no refresh meta")
    # The newest event with a numeric id links to its description.
    ids = driver.script("return Array.from(document.querySelectorAll('table.latest-events tbody tr a'))"
                        ".map(function (a) { return a.textContent; });")
    first = [i for i in ids if i.isdigit()][0]
    driver.script("document.querySelector('table.latest-events tbody tr form a').click();")
    driver.wait(lambda: driver.url().endswith("/IDLookup"), "the lookup of the newest event")
    loaded(driver)
    check("Event Lookup" in text(driver, ".main-header h1") and first in text(driver, "body"),
          "the newest event's link shows the lookup of " + first)


def event_lookup(driver, base):
    driver.go(base + "/FindIDLookup")
    loaded(driver)
    cb.clean_load(driver, "event lookup page")
    driver.type("#EVENTID", "14")
    driver.script("document.getElementById('MSSQLVERSION').value = '2005';")
    driver.click("#ui_submit")
    driver.wait(lambda: driver.url().endswith("/IDLookup"), "the lookup result")
    loaded(driver)
    check("Occurs when a user successfully logs in to SQL Server." in text(driver, "body"),
          "event 14 is described from the 2005 list")
    driver.go(base + "/FindIDLookup")
    loaded(driver)
    driver.type("#EVENTID", "204")
    # Refused, the post is answered on the page it came from.
    cb.post(driver, "#ui_submit")
    check("<= 203" in text(driver, "body"), "an id past the list is refused with its bounds")


def databases(driver, base):
    driver.go(base + "/Enum")
    loaded(driver)
    cb.clean_load(driver, "database page")
    items = driver.script("return Array.from(document.querySelectorAll('.mssql-enum-table li'))"
                          ".map(function (li) { return li.textContent.trim(); });")
    check("master" in items and "Pay<b>roll\"" in items, "the server's databases are listed: %s" % items)
    check("\\MSSQLSERVER" in text(driver, ".mssql-enum-table"), "the instance is labelled with the host")
    driver.click(".toggleTables")
    driver.wait(lambda: driver.url().endswith("/EnumTables"), "the table listing")
    loaded(driver)
    tables = driver.script("return Array.from(document.querySelectorAll('.db-table-list li'))"
                           ".map(function (li) { return li.textContent.trim(); });")
    check("Orders" in tables and "<img src=x onerror=window.__xss=2>" in tables, "tables listed: %s" % tables[:4])
    check(driver.script("return typeof window.__xss") == "undefined", "no script of a table name ran")


def domains(driver, base):
    driver.go(base + "/DomainInfo")
    loaded(driver)
    rows = driver.script("return Array.from(document.querySelectorAll('tbody tr')).map(function (r) {"
                         " return Array.from(r.cells).map(function (c) { return c.textContent; }).join('|'); });")
    check(rows[:3] == ["corp.example|CORP|\\\\dc1.corp.example", "partner.example|PARTNER|\\\\dc.partner.example",
                       "|OLDNT|ERROR : 1355"], "the host's domains: %s" % rows)


def general(driver, base):
    driver.go(base + "/general")
    loaded(driver)
    cb.clean_load(driver, "general page")
    for field, value in (("TraceSize", "20"), ("TraceCount", "12")):
        driver.script("document.getElementById('%s').value = '';" % field)
        driver.type("#" + field, value)
    driver.click("#ui_submit")
    driver.wait(lambda: "Configuration Settings updated successfully" in text(driver, "body"), "the saved message")
    check(driver.script("return document.getElementById('TraceSize').value") == "20", "the page shows the saved size")
    check("240" in text(driver, "body"), "the total trace size follows the stored values")
    driver.go(base + "/restart")
    loaded(driver)
    driver.click("#restart")
    driver.wait(lambda: "Applying Settings" in text(driver, "body"), "the restart page")
    check(True, "restart requested")


def main():
    _, agent_dir, base, spki, password = sys.argv[:5]
    driver = cb.Driver(spki)
    try:
        cb.login(driver, base, "vexil", password)
        driver.wait(lambda: "/auth" not in driver.url(), "the console after login")
        for step in (status_page, latest_events, event_lookup, databases, domains, general):
            try:
                step(driver, base)
            except Exception as e:  # report and go on with the next page
                check(False, "%s: %r" % (step.__name__, e))
    finally:
        driver.close()
    return 1 if cb.failures else 0


if __name__ == "__main__":
    sys.exit(main())
