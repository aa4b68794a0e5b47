"""Helpers shared by the browser test modules (fixtures live in conftest.py)."""

import datetime
import pathlib
import time
import zoneinfo

# A zone far from UTC and without daylight saving, so that "local time" on the
# page is told apart from the UTC times the server sends.
BROWSER_ZONE = "Asia/Kolkata"
DESKTOP = {"width": 1280, "height": 900}
PHONE = {"width": 360, "height": 740}
WRONG_PASSWORD = "not-the-key"

SHOP_ORDERS = [{"_id": 1, "item": "apple", "qty": 3}, {"_id": 2, "item": "pear", "qty": 1},
               {"_id": 3, "item": "plum", "qty": 12}]
CRM_CUSTOMERS = [{"_id": 1, "name": "Ada"}, {"_id": 2, "name": "Grace"}]


def local_text(rfc3339):
    """An RFC 3339 time as the page shows it: the browser's local time."""
    when = datetime.datetime.fromisoformat(rfc3339.replace("Z", "+00:00"))
    return when.astimezone(zoneinfo.ZoneInfo(BROWSER_ZONE)).strftime("%Y-%m-%d %H:%M:%S")


def make_backup(service):
    """Runs a real backup through the API and returns its record from the completion event."""
    ws = service.ws()
    try:
        # A run's name has a resolution of one second: never start two in one.
        time.sleep(1.05 - (time.time() % 1.0))
        reply = service.post("/api/backup", json={"password": service.key})
        assert reply.json() == {"success": True}
        events = service.events_until(
            ws, lambda e: e.get("type") == "backup_complete"
            or (e.get("type") == "log" and e.get("level") == "error"), timeout=60)
        last = events[-1]
        assert last["type"] == "backup_complete", f"backup failed: {last}"
        return last["data"]["backup"]
    finally:
        ws.close()


class Gate:
    """A stand-in for a real tool that waits until the test opens the gate and
    then runs the real tool with the same arguments. It lets a test look at
    the page while a backup or restore is under way."""

    def __init__(self, directory, tool, real, write_tool):
        self.directory = pathlib.Path(directory)
        self.flag = self.directory / f"{tool}.open"
        write_tool(self.directory, tool,
                   f"while [ ! -e '{self.flag}' ]; do sleep 0.1; done\n"
                   f"exec '{real}' \"$@\"\n")

    def open(self):
        self.flag.touch()


def log_lines(page, level=None):
    selector = "#log-lines li" if level is None else f'#log-lines li[data-level="{level}"]'
    return page.locator(selector)


def wait_until(page, check, what, timeout=20.0):
    """Polls check() until it is true. The page's security policy forbids the
    string evaluation that Playwright's wait_for_function relies on; waiting
    through the page lets Playwright deliver its events meanwhile."""
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        page.wait_for_timeout(100)
