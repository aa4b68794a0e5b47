"""Browser tests: the real page in headless Chromium against the real binary.

The service, FerretDB and the real tools come from the integration rig
(tests/integration/conftest.py), whose fixtures are re-exported here. This
file adds the browser, a per-test page wrapper that records console errors
and every request, and helpers shared by the test modules.

Each page saves a screenshot of its last state to
test-output/browser/<test>.png. With KESTRUNE_DOCS_SCREENSHOTS=1 the shots
that a test marks for the README are also written to docs/screenshots/.
"""

import importlib.util
import os
import pathlib
import re
import sys
from urllib.parse import urlsplit

import pytest
from playwright.sync_api import expect, sync_playwright

from browser_support import BROWSER_ZONE, CRM_CUSTOMERS, DESKTOP, SHOP_ORDERS, Gate

REPO = pathlib.Path(__file__).resolve().parents[2]
OUT_DIR = REPO / "test-output" / "browser"
DOCS_DIR = REPO / "docs" / "screenshots"

# ---- the integration rig -------------------------------------------------

_RIG_PATH = REPO / "tests" / "integration" / "conftest.py"
_spec = importlib.util.spec_from_file_location("kestrune_integration_rig", _RIG_PATH)
rig = importlib.util.module_from_spec(_spec)
sys.modules[_spec.name] = rig
_spec.loader.exec_module(rig)

# Fixtures and helpers of the rig become this directory's too. Hooks stay
# with the rig's own conftest so that nothing is registered twice.
for _name in dir(rig):
    if not _name.startswith(("pytest_", "__")):
        globals().setdefault(_name, getattr(rig, _name))

# ---- the browser -----------------------------------------------------------

CHROMIUM = os.environ.get("KESTRUNE_CHROMIUM", "/usr/bin/chromium")
CHROMIUM_ARGS = [
    "--no-sandbox", "--disable-gpu", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic",
]

# Playwright waits (expect) use this; runs with the real tools take seconds.
expect.set_options(timeout=20_000)


@pytest.fixture(scope="session")
def browser():
    with sync_playwright() as pw:
        chromium = pw.chromium.launch(executable_path=CHROMIUM, args=CHROMIUM_ARGS, headless=True)
        yield chromium
        chromium.close()


class Ui:
    """One browser page on one service, with what it logged and asked for."""

    def __init__(self, context, service, test_name):
        self.context = context
        self.service = service
        self.test_name = test_name
        self.page = context.new_page()
        self.console_errors = []      # (text, allowed at that moment)
        self.urls = []                # every HTTP request and WebSocket the page opened
        self.posts = []               # (path, parsed JSON body) of every POST
        self._allowed = []
        self.page.on("console", self._on_console)
        self.page.on("pageerror", lambda err: self.console_errors.append((f"uncaught: {err}", False)))
        self.page.on("request", self._on_request)
        self.page.on("websocket", lambda ws: self.urls.append(ws.url))

    def _on_console(self, msg):
        if msg.type == "error":
            text = msg.text
            self.console_errors.append((text, any(p.search(text) for p in self._allowed)))

    def _on_request(self, req):
        self.urls.append(req.url)
        if req.method == "POST":
            try:
                body = req.post_data_json
            except Exception:  # not JSON: keep the raw text
                body = req.post_data
            self.posts.append((urlsplit(req.url).path, body))

    def allow_console_errors(self, *patterns):
        """Errors that Chromium itself logs while the server is really down."""
        self._allowed = [re.compile(p) for p in patterns]

    def disallow_console_errors(self):
        self._allowed = []

    def open(self):
        self.page.goto(self.service.url + "/")
        expect(self.page.locator("#conn")).to_have_attribute("data-state", "live")
        expect(self.page.locator("#status-note")).to_contain_text("updated")
        expect(self.page.locator("#backups-loading")).to_be_hidden()
        return self.page

    def shot(self, label=None, docs=None, full_page=False):
        name = self.test_name if label is None else f"{self.test_name}-{label}"
        OUT_DIR.mkdir(parents=True, exist_ok=True)
        path = OUT_DIR / f"{name}.png"
        self.page.screenshot(path=str(path), full_page=full_page)
        if docs and os.environ.get("KESTRUNE_DOCS_SCREENSHOTS") == "1":
            DOCS_DIR.mkdir(parents=True, exist_ok=True)
            self.page.screenshot(path=str(DOCS_DIR / f"{docs}.png"), full_page=full_page)
        return path

    def posts_to(self, path):
        return [body for p, body in self.posts if p == path]

    def foreign_urls(self):
        own = urlsplit(self.service.url).netloc
        bad = []
        for url in self.urls:
            parts = urlsplit(url)
            if parts.scheme == "data":
                continue
            if parts.scheme not in ("http", "ws") or parts.netloc != own:
                bad.append(url)
        return bad


@pytest.fixture
def open_ui(browser, request):
    """open_ui(service, viewport=DESKTOP, color_scheme="light") -> Ui with the page loaded.

    On teardown every page saves its screenshot, and the test fails if a page
    logged a console error or asked another origin for anything."""
    made = []
    test_name = re.sub(r"[^A-Za-z0-9_.-]+", "-", request.node.name).strip("-")

    def factory(service, viewport=DESKTOP, color_scheme="light", load=True):
        context = browser.new_context(viewport=viewport, color_scheme=color_scheme,
                                      timezone_id=BROWSER_ZONE, locale="en-GB")
        suffix = "" if not made else f"-{len(made) + 1}"
        ui = Ui(context, service, test_name + suffix)
        made.append(ui)
        if load:
            ui.open()
        return ui

    yield factory

    problems = []
    for ui in made:
        try:
            ui.shot()
        except Exception as err:  # a closed page can't be shot; say so, don't hide the test's own failure
            problems.append(f"{ui.test_name}: no screenshot: {err}")
        errors = [text for text, allowed in ui.console_errors if not allowed]
        if errors:
            problems.append(f"{ui.test_name}: console errors: {errors}")
        foreign = ui.foreign_urls()
        if foreign:
            problems.append(f"{ui.test_name}: requests to other origins: {foreign}")
        ui.context.close()
    assert not problems, "\n".join(problems)


# ---- data and tools ------------------------------------------------------------

@pytest.fixture
def seeded(ferretdb):
    """Two small databases, shop and crm, on a server emptied of earlier tests' data."""
    ferretdb.drop_all()
    ferretdb.client["shop"]["orders"].insert_many([dict(d) for d in SHOP_ORDERS])
    ferretdb.client["crm"]["customers"].insert_many([dict(d) for d in CRM_CUSTOMERS])
    return ferretdb


@pytest.fixture
def gate(tmp_path, tools_bin):
    """gate("mongodump") -> Gate whose directory goes into make_service(extra_path=[...])."""
    def factory(tool):
        return Gate(tmp_path / "gated-tools", tool, pathlib.Path(tools_bin) / tool, rig.stub_tool)
    return factory
