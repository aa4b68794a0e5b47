"""The status panel, the schedule form, password handling and the layout."""

import datetime
import re

import pytest
from playwright.sync_api import expect

from browser_support import PHONE, make_backup

SCHEDULE = {"enable_hourly": True, "hourly_interval": 6, "enable_daily": False,
            "daily_hour": 2, "enable_realtime": False}


def test_status_panel_shows_the_server_status_and_the_empty_state(seeded, make_service, open_ui):
    service = make_service(config=SCHEDULE)
    ui = open_ui(service)
    page = ui.page
    info = service.get("/api/info").json()

    expect(page.locator("#s-version")).to_have_text(f"v{info['mongoVersion']}")
    expect(page.locator("#s-host")).to_have_text(f"at {info['host']}")
    expect(page.locator("#s-databases")).to_have_text(str(info["databases"]))
    expect(page.locator("#s-size")).to_have_text(f"{info['totalSize']} of data")
    expect(page.locator("#s-backups")).to_have_text("0")
    expect(page.locator("#s-storage")).to_have_text("0 B on disk")
    expect(page.locator("#s-last")).to_have_text("None yet")
    expect(page.locator("#s-next")).to_have_text(info["nextBackup"])
    expect(page.locator("#s-schedule")).to_have_text("every 6 h, daily off")
    expect(page.locator("#s-port")).to_contain_text(f"service port {info['port']}")

    empty = page.locator("#backups-empty")
    expect(empty).to_be_visible()
    expect(empty).to_contain_text("No backups yet")
    expect(empty).to_contain_text("Back up now")
    expect(page.locator("#backup-table")).to_be_hidden()
    ui.shot("empty", docs="empty")


@pytest.mark.parametrize("enable_hourly, enable_daily, next_text", [
    (False, True, "Daily at 07:00"),
    (False, False, "Not scheduled"),
], ids=["daily-only", "no-schedule"])
def test_next_backup_follows_the_schedule(ferretdb, make_service, open_ui, enable_hourly, enable_daily, next_text):
    service = make_service(config={"enable_hourly": enable_hourly, "enable_daily": enable_daily, "daily_hour": 7})
    ui = open_ui(service)
    expect(ui.page.locator("#s-next")).to_have_text(next_text)


def stored_schedule(service):
    config = service.get("/api/info").json()["config"]
    return {key: config[key] for key in SCHEDULE}


def test_schedule_change_is_saved_and_refused_values_are_explained(ferretdb, make_service, open_ui):
    service = make_service(config=SCHEDULE)
    ui = open_ui(service)
    page = ui.page
    expect(page.locator("#f-enable_hourly")).to_be_checked()
    expect(page.locator("#f-hourly_interval")).to_have_value("6")
    expect(page.locator("#f-enable_daily")).not_to_be_checked()
    expect(page.locator("#f-daily_hour")).to_have_value("2")
    expect(page.locator("#f-enable_realtime")).not_to_be_checked()

    for i, (key, value) in enumerate([("hourly_interval", "0"), ("daily_hour", "-1")]):
        page.click("#schedule-reset")
        page.fill(f"#f-{key}", value)
        page.click("#schedule-save")
        if i == 0:
            # The first save asks for the password and keeps it for the tab.
            expect(page.locator("#pw-dialog")).to_be_visible()
            page.fill("#pw-input", service.key)
            page.check("#pw-dialog .pw-keep")
            page.click("#pw-submit")
        error = page.locator(f"#e-{key}")
        expect(error).to_contain_text(key)
        expect(page.locator(f"#f-{key}")).to_have_attribute("aria-invalid", "true")
        expect(page.locator("#schedule-msg")).to_have_text("Not saved: see the marked field.")
        # Only that field is marked.
        others = [k for k in SCHEDULE if k != key]
        for other in others:
            expect(page.locator(f"#e-{other}")).to_have_text("")
        assert stored_schedule(service) == SCHEDULE
        ui.shot(f"refused-{key}")
    refused = ui.posts_to("/api/config")
    assert [body["hourly_interval"] for body in refused] == [0, 6]
    assert [body["daily_hour"] for body in refused] == [2, -1]

    page.click("#schedule-reset")
    page.uncheck("#f-enable_hourly")
    page.check("#f-enable_daily")
    page.fill("#f-daily_hour", "5")
    page.fill("#f-hourly_interval", "3")
    page.check("#f-enable_realtime")
    page.click("#schedule-save")
    expect(page.locator("#schedule-msg")).to_have_text("Schedule saved.")
    expect(page.locator("#pw-dialog")).to_be_hidden()
    for key in SCHEDULE:
        expect(page.locator(f"#e-{key}")).to_have_text("")
    assert stored_schedule(service) == {"enable_hourly": False, "hourly_interval": 3, "enable_daily": True,
                                        "daily_hour": 5, "enable_realtime": True}
    expect(page.locator("#s-schedule")).to_have_text("hourly off, daily 05:00")
    expect(page.locator("#s-port")).to_contain_text("real-time on")


def test_password_stays_in_memory_only(ferretdb, make_service, open_ui):
    service = make_service(config=SCHEDULE)
    ui = open_ui(service)
    page = ui.page

    page.click("#schedule-save")
    page.fill("#pw-input", service.key)
    page.check("#pw-dialog .pw-keep")
    page.click("#pw-submit")
    expect(page.locator("#schedule-msg")).to_have_text("Schedule saved.")
    expect(page.locator("#session")).to_be_visible()

    # A second action does not ask again.
    page.click("#schedule-save")
    expect(page.locator("#schedule-msg")).to_have_text("Schedule saved.")
    expect(page.locator("#pw-dialog")).to_be_hidden()
    assert len(ui.posts_to("/api/config")) == 2
    assert ui.posts_to("/api/validate") == [{"password": service.key, "action": "config"}]

    stored = page.evaluate("""() => JSON.stringify({
        local: Object.entries(localStorage), session: Object.entries(sessionStorage),
        cookie: document.cookie, url: location.href, history: history.state })""")
    assert service.key not in stored
    assert ui.context.cookies() == []
    assert not [url for url in ui.urls if service.key in url]
    assert page.locator("#pw-input").input_value() == ""

    # "Forget" drops it; a reload starts without it too.
    page.click("#session-forget")
    expect(page.locator("#session")).to_be_hidden()
    page.click("#schedule-save")
    expect(page.locator("#pw-dialog")).to_be_visible()
    page.click("#pw-cancel")
    expect(page.locator("#pw-dialog")).to_be_hidden()

    page.click("#schedule-save")
    page.fill("#pw-input", service.key)
    page.check("#pw-dialog .pw-keep")
    page.click("#pw-submit")
    expect(page.locator("#session")).to_be_visible()
    ui.open()
    expect(page.locator("#session")).to_be_hidden()
    page.click("#schedule-save")
    expect(page.locator("#pw-dialog")).to_be_visible()


def test_server_texts_are_shown_as_text(ferretdb, make_service, open_ui, tmp_path):
    hostile = '<img src=x onerror="window.pwned=1">'
    # A catalogue record written by another writer, pointing at a plain dump
    # directory whose one database has a hostile name.
    dump = tmp_path / "foreign-dump"
    (dump / hostile).mkdir(parents=True)
    ferretdb.drop_all()
    ferretdb.client["backup_manager"]["backups"].insert_one({
        "name": f"backup_{hostile}", "size": "<b>1 KB</b>",
        "created_at": datetime.datetime(2024, 3, 1, 12, 0, tzinfo=datetime.timezone.utc),
        "databases": 1, "path": str(dump), "encrypted": False, "compressed": False})
    service = make_service()
    ui = open_ui(service)
    page = ui.page

    row = page.locator("#backup-rows tr")
    expect(row).to_have_count(1)
    expect(row.locator("td").nth(0)).to_have_text(f"backup_{hostile}")
    expect(row.locator("td").nth(2)).to_have_text("<b>1 KB</b>")
    expect(row.locator("td").nth(4)).to_have_text("Not encryptedNot compressed")

    row.locator('[data-act="restore"]').click()
    expect(page.locator("#restore-title")).to_have_text(f"Restore backup_{hostile}")
    expect(page.locator("#restore-dbs label")).to_have_text(hostile)
    page.keyboard.press("Escape")

    # A log event that carries a name the client chose.
    reply = service.post("/api/restore", json={"backup": f"backup_{hostile}", "databases": ["<script>window.pwned=2</script>"],
                                                "mode": "selective", "password": service.key}).json()
    assert reply == {"success": True}
    expect(page.locator("#log-lines")).to_contain_text("Database <script>window.pwned=2</script> not found in backup")

    assert page.locator("main img, main b, main script, dialog img").count() == 0
    assert page.evaluate("window.pwned") is None


def test_narrow_screen(seeded, make_service, open_ui):
    service = make_service()
    backup = make_backup(service)
    ui = open_ui(service, viewport=PHONE)
    page = ui.page

    row = page.locator(f'#backup-rows tr[data-name="{backup["name"]}"]')
    expect(row).to_be_visible()
    width = page.evaluate("document.documentElement.scrollWidth")
    assert width <= PHONE["width"], f"the page scrolls sideways: {width}px"
    for selector in ["#backup-now", '[data-act="restore"]', '[data-act="delete"]', "#schedule-save", "#log"]:
        box = page.locator(selector).first.bounding_box()
        assert box["x"] >= 0 and box["x"] + box["width"] <= PHONE["width"], selector
    # Each backup is a card whose cells are labelled.
    expect(row.locator("td").nth(2)).to_have_attribute("data-label", "Size")
    assert page.locator("#backup-table thead").is_hidden()
    ui.shot("phone", docs="narrow")

    page.locator('[data-act="restore"]').first.click()
    dialog_box = page.locator("#restore-dialog").bounding_box()
    assert dialog_box["x"] >= 0 and dialog_box["x"] + dialog_box["width"] <= PHONE["width"]
    ui.shot("phone-restore")


def test_dark_colour_scheme(seeded, make_service, open_ui):
    service = make_service()
    make_backup(service)
    light = open_ui(service)
    dark = open_ui(service, color_scheme="dark")
    background = "getComputedStyle(document.body).backgroundColor"
    light_bg = light.page.evaluate(background)
    dark_bg = dark.page.evaluate(background)
    assert light_bg != dark_bg

    def lightness(css):
        r, g, b = (int(v) for v in re.findall(r"\d+", css)[:3])
        return (r + g + b) / 3

    assert lightness(dark_bg) < 60
    assert lightness(light_bg) > 200
    dark.shot("dark", docs="dark")
    # The operator can override the browser's choice.
    dark.page.click("#theme")  # auto -> light
    expect(dark.page.locator("html")).to_have_attribute("data-theme", "light")
    assert lightness(dark.page.evaluate(background)) > 200
