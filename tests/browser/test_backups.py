"""Making, restoring and deleting backups from the page, with the real tools."""

import re

import pytest
from playwright.sync_api import expect

from browser_support import CRM_CUSTOMERS, SHOP_ORDERS, local_text, make_backup, wait_until
from browser_support import WRONG_PASSWORD as WRONG
from kestrune_integration_rig import stub_tool  # loaded by conftest.py


def test_manual_backup_shows_progress_then_the_new_row(seeded, make_service, open_ui, gate):
    dump = gate("mongodump")
    service = make_service(extra_path=[dump.directory])
    ui = open_ui(service)
    page = ui.page
    expect(page.locator("#backups-empty")).to_be_visible()

    page.click("#backup-now")
    expect(page.locator("#pw-dialog")).to_be_visible()
    page.fill("#pw-input", WRONG)
    page.click("#pw-submit")
    expect(page.locator("#pw-error")).to_have_text(
        "Wrong password. Enter the encryption key this server was set up with.")
    expect(page.locator("#pw-dialog")).to_be_visible()
    assert ui.posts_to("/api/backup") == [], "a wrong password must not start a backup"

    page.fill("#pw-input", service.key)
    page.click("#pw-submit")
    expect(page.locator("#pw-dialog")).to_be_hidden()

    # The dump tool is held: the bar moves with the progress events while no
    # backup has finished yet.
    bar = page.locator("#progress-bar")
    wait_until(page, lambda: int(bar.get_attribute("aria-valuenow")) >= 30, "the bar to pass 30")
    expect(page.locator("#progress")).to_have_attribute("data-state", "running")
    expect(page.locator("#backup-now")).to_be_disabled()
    expect(page.locator("#backup-rows tr")).to_have_count(0)
    ui.shot("running", docs="backup-in-progress")

    dump.open()
    row = page.locator("#backup-rows tr")
    expect(row).to_have_count(1)
    expect(page.locator("#progress-bar")).to_have_attribute("aria-valuenow", "100")
    expect(page.locator("#progress")).to_have_attribute("data-state", "complete")
    expect(page.locator("#backup-now")).to_be_enabled()
    expect(page.locator("#backups-empty")).to_be_hidden()

    stored = service.get("/api/backups").json()
    assert len(stored) == 1
    b = stored[0]
    assert b["databases"] >= 2
    expect(row).to_have_attribute("data-name", b["name"])
    cells = row.locator("td")
    expect(cells.nth(0)).to_have_text(b["name"])
    expect(cells.nth(1)).to_have_text(local_text(b["created_at"]))
    expect(cells.nth(2)).to_have_text(b["size"])
    expect(cells.nth(3)).to_have_text(str(b["databases"]))
    expect(cells.nth(4)).to_have_text("EncryptedCompressed")
    expect(page.locator("#progress-text")).to_contain_text(b["name"])
    # The status panel follows the change.
    expect(page.locator("#s-backups")).to_have_text("1")
    expect(page.locator("#s-last")).not_to_have_text("None yet")
    assert ui.posts_to("/api/backup") == [{"password": service.key}]


COUNT_DONE = "test proxy: the counter has reached 100"
COUNT_DONE_FRAME = '{"type":"log","data":null,"message":"%s","level":"info"}\n' % COUNT_DONE


def is_first_count(frame):
    return '"type":"backup_progress"' in frame and '"progress":0}' in frame


def is_failure(frame):
    return '"message":"Backup failed: ' in frame


# A failed manual run sends "Backup failed: ..." twice: from the run and from
# the request that started it.
@pytest.mark.parametrize("held_back, released_by, releases", [
    (is_first_count, is_failure, 2),
    (is_failure, is_first_count, 1),
], ids=["failure-before-count-starts", "failure-after-count-starts"])
def test_failed_backup_is_shown_from_the_log(seeded, make_service, open_ui, tmp_path,
                                            held_back, released_by, releases):
    # A run that fails at once races its own progress counter: the counter's
    # first event may come before or after the failure. The feed is passed
    # through a proxy that fixes the order, so both cases run every time.
    failing = tmp_path / "failing-tools"
    stub_tool(failing, "mongodump", "echo 'Failed: cannot reach the server' >&2\nexit 3\n")
    service = make_service(extra_path=[failing])
    ui = open_ui(service, load=False)
    delivered = []

    def proxy(ws):
        server = ws.connect_to_server()
        held = []

        def from_server(frame):
            released = sum(1 for f in delivered if isinstance(f, str) and released_by(f))
            if isinstance(frame, str) and held_back(frame) and released < releases:
                held.append(frame)
                return
            ws.send(frame)
            delivered.append(frame)
            if isinstance(frame, str) and released_by(frame) and released + 1 == releases:
                for h in held:
                    ws.send(h)
                    delivered.append(h)
                held.clear()
            if isinstance(frame, str) and '"progress":100}' in frame:
                # Frames arrive in order: once the page shows this line it
                # has handled the whole count.
                ws.send(COUNT_DONE_FRAME)

        server.on_message(from_server)

    ui.page.route_web_socket(re.compile(r"/ws$"), proxy)
    page = ui.open()

    page.click("#backup-now")
    page.fill("#pw-input", service.key)
    page.click("#pw-submit")

    expect(page.locator("#progress")).to_have_attribute("data-state", "failed")
    # The counter goes on to 100 after the failure; the page stays on it.
    expect(page.locator("#log-lines")).to_contain_text(COUNT_DONE, timeout=20_000)
    racing = [str(f) for f in delivered if is_first_count(str(f)) or is_failure(str(f))]
    assert len(racing) == 3 and all(released_by(f) for f in racing[:releases]), racing
    expect(page.locator("#progress")).to_have_attribute("data-state", "failed")
    expect(page.locator("#progress-text")).to_contain_text("Backup failed")
    expect(page.locator("#progress-text")).to_contain_text("exit status 3")
    expect(page.locator("#backup-now")).to_be_enabled()
    expect(page.locator("#backup-rows tr")).to_have_count(0)


def test_counting_after_a_finished_run_is_not_taken_for_a_new_run(seeded, make_service, open_ui):
    # The server's progress announcer counts on to 100 after a short run has
    # finished. A page opened in between must not show a run that is over.
    service = make_service()
    make_backup(service)
    ui = open_ui(service, load=False)
    frames = []
    ui.page.on("websocket", lambda ws: ws.on("framereceived", frames.append))
    page = ui.open()
    wait_until(page, lambda: any('"progress":100' in str(f) for f in frames), "the announcer to reach 100")
    assert any('"backup_progress"' in str(f) for f in frames), "the page connected too late to see the counting"
    expect(page.locator("#progress")).to_be_hidden()
    expect(page.locator("#backup-now")).to_be_enabled()
    expect(page.locator("#backup-rows tr")).to_have_count(1)


def read_all(client, db, coll):
    return sorted(client[db][coll].find({}), key=lambda d: d["_id"])


@pytest.mark.parametrize("mode, picked, restored", [
    ("selective", ["shop"], {"shop"}),
    ("full", [], {"shop", "crm"}),
], ids=["one-database", "whole-backup"])
def test_restore_from_the_dialog(seeded, make_service, open_ui, gate, mode, picked, restored):
    restore_tool = gate("mongorestore")
    service = make_service(extra_path=[restore_tool.directory])
    backup = make_backup(service)
    name = backup["name"]

    # Both databases change after the backup.
    client = seeded.client
    client["shop"]["orders"].delete_many({})
    client["shop"]["orders"].insert_one({"_id": 99, "item": "changed"})
    client["crm"]["customers"].update_one({"_id": 1}, {"$set": {"name": "Changed"}})

    ui = open_ui(service)
    page = ui.page
    page.locator(f'#backup-rows tr[data-name="{name}"] [data-act="restore"]').click()
    dialog = page.locator("#restore-dialog")
    expect(dialog).to_be_visible()
    expect(page.locator("#restore-title")).to_have_text(f"Restore {name}")

    listed = service.get(f"/api/backups/{name}/databases").json()["databases"]
    assert {"shop", "crm"} <= set(listed)
    boxes = page.locator("#restore-dbs input")
    expect(boxes).to_have_count(len(listed))
    assert [boxes.nth(i).get_attribute("value") for i in range(len(listed))] == listed
    expect(dialog).to_contain_text("mongorestore --drop")

    page.check(f'#restore-dialog input[name="restore-mode"][value="{mode}"]')
    for db in picked:
        page.check(f'#restore-dbs input[value="{db}"]')
    if mode == "selective":
        ui.shot("dialog", docs="restore-dialog")

    # Refusals that never reach the server: no confirmation, then a wrong password.
    page.click("#restore-submit")
    expect(page.locator("#restore-confirm-error")).to_be_visible()
    page.check("#restore-confirm")
    page.fill("#restore-pw", WRONG)
    page.click("#restore-submit")
    expect(page.locator("#restore-pw-error")).to_contain_text("Wrong password")
    assert ui.posts_to("/api/restore") == []

    page.fill("#restore-pw", service.key)
    page.click("#restore-submit")
    # The restore tool is held: the dialog stays busy and can't be dismissed.
    expect(page.locator("#restore-busy")).to_be_visible()
    expect(dialog).to_have_attribute("aria-busy", "true")
    expect(page.locator("#restore-submit")).to_be_disabled()
    page.keyboard.press("Escape")
    expect(dialog).to_be_visible()
    ui.shot("busy")

    restore_tool.open()
    expect(page.locator("#restore-outcome")).to_have_class("notice ok")
    expect(page.locator("#restore-outcome")).to_contain_text(f"Restore from {name} finished")
    expect(page.locator("#restore-busy")).to_be_hidden()
    expect(page.locator("#restore-steps")).to_contain_text(f"Restore completed from {name}")

    assert ui.posts_to("/api/restore") == [
        {"backup": name, "databases": picked, "mode": mode, "password": service.key}]
    assert read_all(client, "shop", "orders") == SHOP_ORDERS
    crm = read_all(client, "crm", "customers")
    if "crm" in restored:
        assert crm == CRM_CUSTOMERS
    else:
        assert crm[0]["name"] == "Changed"

    page.click("#restore-cancel")
    expect(dialog).to_be_hidden()


def test_selective_restore_needs_a_pick(seeded, make_service, open_ui):
    service = make_service()
    backup = make_backup(service)
    ui = open_ui(service)
    page = ui.page
    page.locator(f'#backup-rows tr[data-name="{backup["name"]}"] [data-act="restore"]').click()
    expect(page.locator("#restore-dbs input").first).to_be_visible()
    # In full mode the list is shown but can't be picked from.
    expect(page.locator("#restore-dbs input").first).to_be_disabled()
    page.check('#restore-dialog input[name="restore-mode"][value="selective"]')
    page.check("#restore-confirm")
    page.fill("#restore-pw", service.key)
    page.click("#restore-submit")
    # An empty list would make the server restore everything.
    expect(page.locator("#restore-dbs-error")).to_contain_text("Pick at least one database")
    assert ui.posts_to("/api/restore") == []
    assert ui.posts_to("/api/validate") == []


def test_unreadable_backup_is_explained_in_the_dialog(seeded, make_service, open_ui):
    service = make_service()
    backup = make_backup(service)
    archive = service.workdir / backup["path"]
    archive.write_bytes(b"not an archive" * 10)
    reply = service.get(f"/api/backups/{backup['name']}/databases").json()
    assert reply["success"] is False

    ui = open_ui(service)
    page = ui.page
    page.locator(f'#backup-rows tr[data-name="{backup["name"]}"] [data-act="restore"]').click()
    status = page.locator("#restore-dbs-status")
    expect(status).to_have_text(f"The databases could not be read: {reply['error']}")
    expect(page.locator("#restore-dbs input")).to_have_count(0)


def test_delete_names_the_backup_and_removes_it(seeded, make_service, open_ui):
    service = make_service()
    older = make_backup(service)
    newer = make_backup(service)
    ui = open_ui(service)
    page = ui.page

    rows = page.locator("#backup-rows tr")
    expect(rows).to_have_count(2)
    assert [rows.nth(i).get_attribute("data-name") for i in range(2)] == [newer["name"], older["name"]]
    ui.shot("list", docs="with-backups")

    # Keyboard only: open, dismiss with Escape, focus comes back.
    delete_button = page.locator(f'#backup-rows tr[data-name="{older["name"]}"] [data-act="delete"]')
    delete_button.focus()
    page.keyboard.press("Enter")
    dialog = page.locator("#delete-dialog")
    expect(dialog).to_be_visible()
    expect(page.locator("#delete-title")).to_have_text(f"Delete {older['name']}?")
    expect(page.locator("#delete-pw")).to_be_focused()
    page.keyboard.press("Escape")
    expect(dialog).to_be_hidden()
    expect(delete_button).to_be_focused()
    expect(rows).to_have_count(2)

    page.keyboard.press("Enter")
    expect(dialog).to_be_visible()
    page.keyboard.type(WRONG)
    page.keyboard.press("Enter")
    expect(page.locator("#delete-pw-error")).to_contain_text("Wrong password")
    assert ui.posts_to("/api/backup/delete") == []

    page.fill("#delete-pw", service.key)
    page.keyboard.press("Enter")
    expect(dialog).to_be_hidden()
    expect(rows).to_have_count(1)
    expect(rows.first).to_have_attribute("data-name", newer["name"])
    expect(page.locator("#toasts")).to_contain_text(f"Deleted {older['name']}.")
    expect(page.locator("#s-backups")).to_have_text("1")

    assert [b["name"] for b in service.get("/api/backups").json()] == [newer["name"]]
    assert not (service.workdir / older["path"]).exists()
    assert ui.posts_to("/api/backup/delete") == [{"backup": older["name"], "password": service.key}]


@pytest.mark.parametrize("dialog_name", ["delete", "restore"])
def test_dialog_closed_and_reopened_at_once_keeps_working(seeded, make_service, open_ui, dialog_name):
    # The close event of a dialog arrives after the call that closed it; a
    # quick reopen (Escape then Enter) must not be undone by it.
    service = make_service()
    backup = make_backup(service)
    ui = open_ui(service)
    page = ui.page
    row_button = f'#backup-rows tr[data-name="{backup["name"]}"] [data-act="{dialog_name}"]'
    page.click(row_button)
    dialog = page.locator(f"#{dialog_name}-dialog")
    expect(dialog).to_be_visible()
    page.evaluate("""([dialogId, rowButton]) => {
        document.getElementById(dialogId).close();
        document.querySelector(rowButton).click();
    }""", [f"{dialog_name}-dialog", row_button])
    expect(dialog).to_be_visible()

    if dialog_name == "restore":
        expect(page.locator("#restore-dbs input").first).to_be_visible()
        page.check("#restore-confirm")
    page.fill(f"#{dialog_name}-pw", WRONG)
    page.press(f"#{dialog_name}-pw", "Enter")
    expect(page.locator(f"#{dialog_name}-pw-error")).to_contain_text("Wrong password")
    assert ui.posts_to("/api/validate") == [{"action": dialog_name, "password": WRONG}]
