"""Drives the audit policy pages of the running agent in headless Chromium (chromedriver, standard library only).

usage: objective_browser.py PHASE BASE_URL SPKI_HASH PASSWORD
  add:     sees a refused save's reason, adds a trace objective (login type switching, including SELECT, any events with ids 12 and 13) and an
           Extended Events objective (a category box with its preview, an event chosen in the channel tree), sees
           both PENDING in the list, then applies the configuration (the agent's full reset).
  modify:  the list shows each objective's status; modifies the Extended Events objective's criticality and deletes
           the trace objective.
Prints one line per check and exits 0 when all hold.
"""

import os
import sys
import time

# Nothing is written into the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "agent", "tests",
                                "browser"))
import console_browser as cb  # noqa: E402

check = cb.check


def loaded(driver, what):
    driver.wait(lambda: driver.script("return document.readyState") == "complete", what)


def page_text(driver):
    return driver.script("return document.body.innerText")


def rows(driver):
    """Per objective row of the list: its Type, Events and status cell texts."""
    return driver.script(
        "return Array.from(document.querySelectorAll('table.objectives-table td.status')).map(function (c) {"
        "  var cells = c.closest('tr').children;"
        "  return {type: cells[4].innerText, events: cells[7].innerText, status: c.innerText.trim(),"
        "          key: cells[0].querySelector('input').name}; });")


def open_list(driver, base):
    driver.go(base + "/objective")
    loaded(driver, "the list page")
    driver.wait(lambda: driver.script("return document.querySelector('table.objectives-table') !== null"),
                "the objective table")


def disabled(driver, name):
    return driver.script("return document.getElementById('%s').disabled" % name)


def save(driver):
    driver.click("#ui_ChangeConfiguration")
    driver.wait(lambda: driver.url().endswith("/objective"), "the list after saving")
    loaded(driver, "the list page")
    check("Audit Policy Settings updated successfully" in page_text(driver), "saved: " + page_text(driver)[:300])


def phase_add(driver, base, password):
    cb.login(driver, base, "vexil", password)
    driver.wait(lambda: "/auth/" not in driver.url(), "the status page after login")
    open_list(driver, base)
    before = len(rows(driver))

    # A refused save shows its reason on the page it lands on.
    driver.click("#ui_add_trace")
    driver.wait(lambda: driver.url().endswith("/setobjective"), "the trace editor")
    loaded(driver, "the trace editor")
    driver.click("#str_sqldb_filter_type_Exclude")
    driver.click("#ui_ChangeConfiguration")
    time.sleep(0.5)
    loaded(driver, "the editor after the refusal")
    check(driver.url().endswith("/setobjective") and
          "Must specify database(s) for 'Exclude' filter" in page_text(driver),
          "an Exclude filter without databases is refused with its reason: " + page_text(driver)[:300])
    open_list(driver, base)
    check("Must specify database(s)" not in page_text(driver), "the reason is shown once")

    # A trace objective.
    driver.click("#ui_add_trace")
    driver.wait(lambda: driver.url().endswith("/setobjective"), "the trace editor")
    loaded(driver, "the trace editor")
    time.sleep(0.3)
    cb.clean_load(driver, "trace editor")
    check(disabled(driver, "str_sqldb_username") and disabled(driver, "str_sqldb_password"),
          "service credentials: user and password disabled")
    driver.click("#str_sqldb_login_type_Login_User")
    check(not disabled(driver, "str_sqldb_username") and not disabled(driver, "str_sqldb_password"),
          "a SQL login enables user and password")
    driver.click("#str_sqldb_login_type_Login_Local")
    check(disabled(driver, "str_sqldb_username"), "back to service credentials disables them")
    check(disabled(driver, "str_eventid_match_including_select"), "including SELECT waits for data manipulation")
    driver.click("#str_eventid_match_data_manipulation")
    check(not disabled(driver, "str_eventid_match_including_select"), "data manipulation enables including SELECT")
    driver.click("#str_eventid_match_including_select")
    driver.click("#str_eventid_match_logon_logoff")
    driver.click("#str_eventid_match_any_events")
    check(driver.script("return document.getElementById('str_eventid_text').value") == "*",
          "any events prefills the id list with *")
    driver.script("document.getElementById('str_eventid_text').value = '';")
    driver.type("#str_eventid_text", "12, 13")
    save(driver)

    # An Extended Events objective.
    driver.click("#ui_add_Ex_Event")
    driver.wait(lambda: driver.url().endswith("/setobjective"), "the Extended Events editor")
    loaded(driver, "the Extended Events editor")
    driver.wait(lambda: driver.script("return document.querySelectorAll('#jstreeExEventsChannels .jstree-node')"
                                      ".length > 0"), "the channel tree")
    time.sleep(0.3)
    cb.clean_load(driver, "Extended Events editor")
    driver.click("#str_eventid_match_exception_reporting")
    preview = driver.script("return document.getElementById('selected_group_events').value")
    check("sqlserver.error_reported" in preview, "a category box fills the preview")
    # Open the Operational channel and choose the login event.
    group = driver.script(
        "var tree = jQuery('#jstreeExEventsChannels').jstree(true);"
        "return tree.get_node('#').children.filter(function (id) {"
        "  return tree.get_node(id).text === 'Operational'; })[0];")
    driver.click('#jstreeExEventsChannels [id="%s"] > .jstree-ocl' % group)
    driver.wait(lambda: driver.script(
        "return document.querySelector('#jstreeExEventsChannels [id=\"sqlserver.login_anchor\"]') !== null"),
        "the login event in its channel")
    driver.click('#jstreeExEventsChannels [id="sqlserver.login_anchor"]')
    chosen = driver.script("return document.getElementById('SELECTED_NODES_IDS_jstreeExEventsChannels').value")
    check(chosen == "sqlserver.login", "the tree posts the chosen event: " + repr(chosen))
    save(driver)

    listed = rows(driver)
    check(len(listed) == before + 2, "two objectives added: %r" % listed)
    check(all(r["status"] == "pending" for r in listed[before:]), "the new objectives are pending: %r" % listed)
    check(any("sqlserver.login" in r["events"] for r in listed), "the list names the chosen event")

    # Apply: the agent's full reset reads the objectives again.
    driver.script("document.getElementById('action-form').submit();")
    driver.wait(lambda: "/restart" in driver.url(), "the restart page")
    check(True, "configuration applied")


def phase_modify(driver, base, password):
    cb.login(driver, base, "vexil", password)
    driver.wait(lambda: "/auth/" not in driver.url(), "the status page after login")
    open_list(driver, base)
    listed = rows(driver)
    check(len(listed) == 3, "three objectives listed: %r" % listed)
    check(all(r["status"] in ("connected", "pending", "connecting") or r["status"].startswith("error")
              for r in listed), "every row shows a status: %r" % listed)
    check(any(r["status"] == "connected" for r in listed), "the collecting objectives show connected: %r" % listed)
    xe = [r for r in listed if r["type"].startswith("Extended")][0]
    trace = [r for r in listed if r["type"].startswith("Trace") and "12,13" in r["events"]][0]

    driver.click('input[name="%s"][value="Modify"]' % xe["key"])
    driver.wait(lambda: driver.url().endswith("/setobjective"), "the editor of the objective")
    loaded(driver, "the editor of the objective")
    driver.wait(lambda: driver.script("return document.querySelectorAll('#jstreeExEventsChannels .jstree-node')"
                                      ".length > 0"), "the channel tree")
    check(driver.script("return jQuery('#jstreeExEventsChannels').jstree(true).get_selected().indexOf("
                        "'sqlserver.login') >= 0"), "the stored event is selected in its tree")
    driver.script("var s = document.getElementById('VexilAlertLevel'); s.value = '4';"
                  "s.dispatchEvent(new Event('change'));")
    save(driver)

    driver.click('input[name="%s"][value="Delete"]' % trace["key"])
    driver.wait(lambda: "Audit Policy deleted successfully" in page_text(driver), "the delete")
    check(len(rows(driver)) == 2, "one objective deleted")


def main():
    phase, base, spki, password = sys.argv[1:5]
    driver = cb.Driver(spki)
    try:
        {"add": phase_add, "modify": phase_modify}[phase](driver, base, password)
    except Exception as e:  # report and fail, never hang
        check(False, "%s: %r" % (phase, e))
        try:
            print(page_text(driver)[:2000])
        except Exception:
            pass
    finally:
        driver.close()
    return 1 if cb.failures else 0


if __name__ == "__main__":
    sys.exit(main())
