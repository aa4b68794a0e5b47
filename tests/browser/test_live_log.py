"""The live log: events from /ws, scrolling, and losing and regaining the feed."""

import re

from playwright.sync_api import expect

from browser_support import WRONG_PASSWORD, log_lines, wait_until

# Chromium's own lines while the server is down; nothing else may be logged.
REFUSED = [r"net::ERR_CONNECTION_REFUSED", r"WebSocket connection to 'ws://[^']+/ws' failed"]


def refused_backup(service, times=1):
    """Each refused backup request makes the server emit one error event."""
    for _ in range(times):
        reply = service.post("/api/backup", json={"password": WRONG_PASSWORD}).json()
        assert reply == {"error": "invalid password", "success": False}


def test_events_appear_with_time_and_level(ferretdb, make_service, open_ui):
    service = make_service()
    ui = open_ui(service)
    page = ui.page

    connected = log_lines(page, "success").filter(has_text="Connected to Kestrune")
    expect(connected).to_have_count(1)
    refused_backup(service)
    assert service.post("/api/config", json={"password": service.key}).json() == {"success": True}

    error = log_lines(page, "error").filter(has_text="Invalid password attempt for backup")
    info = log_lines(page, "info").filter(has_text="Schedule configuration updated")
    expect(error).to_have_count(1)
    expect(info).to_have_count(1)
    # Server order is kept.
    texts = log_lines(page).locator(".msg").all_text_contents()
    assert texts.index("Invalid password attempt for backup") < texts.index("Schedule configuration updated")

    for line in (connected, error, info):
        assert re.fullmatch(r"\d\d:\d\d:\d\d", line.locator("time").inner_text())
    expect(error.locator(".lvl")).to_have_text("error")
    colour = "e => getComputedStyle(e).color"
    colours = {line.locator(".lvl").evaluate(colour) for line in (connected, error, info)}
    assert len(colours) == 3, f"levels share a colour: {colours}"
    # The schedule change refreshed the status panel without a reload.
    expect(page.locator("#status-note")).to_contain_text("updated")


def test_log_follows_new_lines_until_the_operator_scrolls_up(ferretdb, make_service, open_ui):
    service = make_service()
    ui = open_ui(service)
    page = ui.page
    log = page.locator("#log")
    at_bottom = "e => e.scrollHeight - e.scrollTop - e.clientHeight < 2"

    refused_backup(service, 40)
    expect(log_lines(page)).to_have_count(41)
    assert log.evaluate(at_bottom), "new lines must scroll into view"

    log.hover()
    page.mouse.wheel(0, -400)
    wait_until(page, lambda: not log.evaluate(at_bottom), "the log to scroll up")
    held = log.evaluate("e => e.scrollTop")

    refused_backup(service, 5)
    expect(log_lines(page)).to_have_count(46)
    jump = page.locator("#log-jump")
    expect(jump).to_have_text("↓ 5 new lines")
    assert log.evaluate("e => e.scrollTop") == held, "the log moved while the operator read it"
    ui.shot("held")

    jump.click()
    expect(jump).to_be_hidden()
    assert log.evaluate(at_bottom)
    refused_backup(service)
    expect(log_lines(page)).to_have_count(47)
    wait_until(page, lambda: log.evaluate(at_bottom), "the log to follow the new line")


def test_feed_is_lost_and_regained(ferretdb, make_service, open_ui):
    service = make_service()
    ui = open_ui(service)
    page = ui.page
    conn = page.locator("#conn")
    expect(page.locator("#conn-text")).to_have_text("Live")

    ui.allow_console_errors(*REFUSED)
    service.stop()
    expect(conn).to_have_attribute("data-state", "down")
    expect(page.locator("#conn-text")).to_contain_text("Offline · retrying in")
    expect(page.locator("#conn-retry")).to_be_visible()
    expect(log_lines(page, "warning").filter(has_text="Live log connection lost")).to_have_count(1)
    # The status panel says its values are old rather than going blank.
    expect(page.locator("#status")).to_have_attribute("data-stale", "true")
    expect(page.locator("#s-version")).not_to_have_text("…")
    ui.shot("offline")

    service.restart()
    # Reconnects by itself, backing off between tries.
    expect(conn).to_have_attribute("data-state", "live", timeout=60_000)
    ui.disallow_console_errors()
    expect(page.locator("#conn-text")).to_have_text("Live")
    expect(page.locator("#conn-retry")).to_be_hidden()
    expect(log_lines(page).filter(has_text="Live log reconnected.")).to_have_count(1)
    expect(log_lines(page, "success").filter(has_text="Connected to Kestrune")).to_have_count(2)
    expect(page.locator("#status")).to_have_attribute("data-stale", "false")

    refused_backup(service)
    expect(log_lines(page, "error").filter(has_text="Invalid password attempt for backup")).to_have_count(1)
