"""Backup and restore runs against scripted stand-ins for mongodump and
mongorestore: failures the real tools can't be made to give, the exact
command lines the service hands them, and which file it runs."""

import os

from backup_ops import (FAKE_DUMP, NAME_RE, RECORDING_RESTORE, collect_backup_run, connect, fence, logs,
                        progress_values, recorded_runs, top_level_dirs, open_archive)

FAILING_DUMP = """#!/bin/sh
out=""
while [ $# -gt 0 ]; do [ "$1" = "--out" ] && out="$2"; shift; done
mkdir -p "$out/partial" && printf 'half' > "$out/partial/c.bson"
echo "dump went wrong"
echo "details on stderr" >&2
exit 1
"""


def host(ferretdb):
    return f"127.0.0.1:{ferretdb.port}"


def start_backup(svc):
    r = svc.post("/api/backup", json={"password": svc.key})
    assert r.json() == {"success": True}


def backup_with_fake_dump(svc, ws):
    start_backup(svc)
    events = collect_backup_run(svc, ws)
    return next(e for e in events if e["type"] == "backup_complete")["data"]["backup"]


def restore(svc, name, databases, mode, password=None):
    body = {"backup": name, "databases": databases, "mode": mode,
            "password": svc.key if password is None else password}
    return svc.post("/api/restore", json=body, timeout=60)


def lines_in_order(log, *lines):
    """Each line occurs in the process log, after the one before it."""
    at = 0
    for line in lines:
        found = log.find(line, at)
        assert found >= 0, f"{line!r} not found after offset {at} in:\n{log}"
        at = found + len(line)


# --- backup ----------------------------------------------------------------


def test_failing_dump_reports_twice_and_removes_the_dump_directory(make_service):
    svc = make_service(cwd_files={"mongodump": (FAILING_DUMP, 0o755)})
    ws = connect(svc)
    start_backup(svc)
    output = "dump went wrong\ndetails on stderr\n"
    full = f"mongodump failed: exit status 1 - {output}"
    events = svc.events_until(ws, lambda e: e.get("message") == f"Backup failed: {full}")
    if 100 not in progress_values(events):
        events += svc.events_until(ws, lambda e: e.get("type") == "backup_progress" and e["data"]["progress"] == 100)

    assert logs(events) == [
        ("info", "Password verified, starting backup..."),
        ("info", "Starting backup process..."),
        ("error", "Backup failed: exit status 1"),
        ("error", f"Backup failed: {full}"),
    ]
    # The announcer goes on to 100 after the run has failed.
    assert progress_values(events) == list(range(0, 101, 10))
    assert not any(e["type"] == "backup_complete" for e in events)

    log = svc.wait_log("[error] Backup failed: mongodump failed")
    lines_in_order(log, "[error] Backup failed: exit status 1\n", f"Manual backup failed: {full}",
                   f"[error] Backup failed: {full}")
    # What the tool wrote held a plain copy of the data: it is gone.
    assert os.listdir(svc.workdir / "backups") == []


def test_dump_tool_that_cannot_be_started(make_service):
    svc = make_service(cwd_files={"mongodump": ("#!/bin/sh\nexit 0\n", 0o644)})
    ws = connect(svc)
    start_backup(svc)
    why = "fork/exec ./mongodump: Permission denied"
    events = svc.events_until(ws, lambda e: e.get("message", "").startswith("Backup failed: mongodump failed"))
    assert logs(events)[-2:] == [("error", f"Backup failed: {why}"),
                                 ("error", f"Backup failed: mongodump failed: {why} - ")]
    svc.wait_log(f"Manual backup failed: mongodump failed: {why} - ")
    assert os.listdir(svc.workdir / "backups") == []


def test_command_lines_of_the_three_tool_runs(make_service, ferretdb):
    svc = make_service(cwd_files={"mongodump": (FAKE_DUMP, 0o755), "mongorestore": (RECORDING_RESTORE, 0o755)})
    ws = connect(svc)
    record = backup_with_fake_dump(svc, ws)
    name = record["name"]
    dump_dir = str(svc.workdir / "backups" / name)
    assert record["path"] == dump_dir + ".zip.enc"
    assert recorded_runs(svc.workdir, "mongodump") == [["--host", host(ferretdb), "--out", dump_dir]]
    # Everything the tool wrote went into the archive; two databases counted.
    with open_archive(record["path"], svc.key) as zf:
        assert sorted(zf.namelist()) == [".hidden/", "db1/", "db1/c1.bson", "db2/", "db2/c2.bson", "plainfile"]
        assert top_level_dirs(zf) == [".hidden", "db1", "db2"]
    assert record["databases"] == 2
    assert not os.path.exists(dump_dir)

    extraction = dump_dir + "_temp"
    assert restore(svc, name, ["db1"], "full").json() == {"success": True}
    assert restore(svc, name, ["db2", "plainfile"], "Full").json() == {"success": True}
    assert recorded_runs(svc.workdir, "mongorestore") == [
        ["--host", host(ferretdb), "--drop", extraction],
        ["--host", host(ferretdb), "--drop", "--db", "db2", extraction + "/db2"],
        ["--host", host(ferretdb), "--drop", "--db", "plainfile", extraction + "/plainfile"],
    ]
    # Each run saw the unpacked data in place; it is removed afterwards.
    seen = (svc.workdir / "mongorestore.seen").read_text()
    assert "./db1/c1.bson\n./db2\n./db2/c2.bson\n./plainfile\n== " + extraction + "\n" in seen
    assert "./c2.bson\n== " + extraction + "/db2\n" in seen
    assert "missing" not in seen
    assert not os.path.exists(extraction)
    assert logs(fence(svc, ws))[-3:] == [("info", "Restoring database: db2"),
                                         ("info", "Restoring database: plainfile"),
                                         ("success", f"Restore completed from {name}")]


def test_relative_backup_path_is_joined_and_cleaned(make_service, ferretdb):
    svc = make_service(config={"backup_path": "./store/../backups//"}, cwd_files={"mongodump": (FAKE_DUMP, 0o755)})
    ws = connect(svc)
    record = backup_with_fake_dump(svc, ws)
    name = record["name"]
    assert record["path"] == f"backups/{name}.zip.enc"
    assert recorded_runs(svc.workdir, "mongodump") == [["--host", host(ferretdb), "--out", f"backups/{name}"]]
    assert os.listdir(svc.workdir / "backups") == [f"{name}.zip.enc"]
    assert not (svc.workdir / "store").exists()


def test_dump_directory_that_cannot_be_created(make_service):
    svc = make_service(config={"backup_path": "blocker/backups"},
                       cwd_files={"blocker": ("a file", 0o644), "mongodump": (FAKE_DUMP, 0o755)})
    ws = connect(svc)
    start_backup(svc)
    why = "failed to create backup directory: mkdir blocker: Not a directory"
    # No event of the run itself: only the handler's and the caller's report.
    assert logs(svc.events_until(ws, lambda e: e.get("level") == "error")) == [
        ("info", "Password verified, starting backup..."), ("error", f"Backup failed: {why}")]
    svc.wait_log(f"Manual backup failed: {why}")
    assert recorded_runs(svc.workdir, "mongodump") == []
    assert fence(svc, ws) == []


def test_working_directory_tool_wins_over_the_search_path(make_service, tmp_path):
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    (stubs / "mongodump").write_text("#!/bin/sh\necho path > ./which-dump\nexit 1\n")
    (stubs / "mongodump").chmod(0o755)
    svc = make_service(extra_path=[str(stubs)], cwd_files={"mongodump": (FAKE_DUMP, 0o755)})
    ws = connect(svc)
    record = backup_with_fake_dump(svc, ws)
    assert NAME_RE.match(record["name"])
    assert len(recorded_runs(svc.workdir, "mongodump")) == 1
    assert not (svc.workdir / "which-dump").exists()

    # Chosen afresh for every run: without the local file, PATH decides.
    (svc.workdir / "mongodump").unlink()
    start_backup(svc)
    svc.wait_log("Manual backup failed: mongodump failed: exit status 1 - ")
    assert (svc.workdir / "which-dump").read_text() == "path\n"


# --- restore ----------------------------------------------------------------


def restore_service(make_service):
    svc = make_service(cwd_files={"mongodump": (FAKE_DUMP, 0o755), "mongorestore": (RECORDING_RESTORE, 0o755)})
    ws = connect(svc)
    name = backup_with_fake_dump(svc, ws)["name"]
    fence(svc, ws)
    return svc, ws, name


def test_restore_refusals_emit_at_most_the_password_event(make_service):
    svc, ws, name = restore_service(make_service)
    cases = [
        # name, password, error, events
        ("no_such_backup", "wrong", "invalid password", [("error", "Invalid password for restore")]),
        (name, "wrong", "invalid password", [("error", "Invalid password for restore")]),
        ("no_such_backup", None, "backup not found: no_such_backup", []),
        (name + " ", None, f"backup not found: {name} ", []),
    ]
    for backup, password, error, events in cases:
        r = restore(svc, backup, ["db1"], "full", password)
        assert r.status_code == 200
        assert r.headers["Content-Type"] == "application/json"
        assert r.json() == {"error": error, "success": False}, backup
        assert logs(fence(svc, ws)) == events, backup
    assert recorded_runs(svc.workdir, "mongorestore") == []


def test_failing_full_restore(make_service):
    svc, ws, name = restore_service(make_service)
    (svc.workdir / "restore-fails").write_text("")
    output = "restore went wrong\ndetails on stderr\n"
    r = restore(svc, name, [], "full")
    assert r.json() == {"error": f"mongorestore failed: exit status 3 - {output}", "success": False}
    assert logs(fence(svc, ws)) == [
        ("info", f"Starting restore from {name}..."),
        ("info", "Decrypting backup..."),
        ("info", "Performing full restore..."),
        ("error", f"Restore failed: exit status 3 - {output}"),
    ]
    assert sorted(os.listdir(svc.workdir / "backups")) == [f"{name}.zip.enc"]


def test_failing_database_does_not_end_a_selective_restore(make_service):
    svc, ws, name = restore_service(make_service)
    (svc.workdir / "restore-fails").write_text("")
    output = "restore went wrong\ndetails on stderr\n"
    r = restore(svc, name, ["db1", "gone", "db2"], "selective")
    assert r.json() == {"success": True}
    assert logs(fence(svc, ws)) == [
        ("info", f"Starting restore from {name}..."),
        ("info", "Decrypting backup..."),
        ("info", "Restoring database: db1"),
        ("error", f"Failed to restore db1: exit status 3 - {output}"),
        ("warning", "Database gone not found in backup"),
        ("info", "Restoring database: db2"),
        ("error", f"Failed to restore db2: exit status 3 - {output}"),
        ("success", f"Restore completed from {name}"),
    ]
    assert [run[-2] for run in recorded_runs(svc.workdir, "mongorestore")] == ["db1", "db2"]
    assert sorted(os.listdir(svc.workdir / "backups")) == [f"{name}.zip.enc"]


def test_archive_that_does_not_open(make_service):
    svc, ws, name = restore_service(make_service)
    archive = svc.workdir / "backups" / f"{name}.zip.enc"
    data = bytearray(archive.read_bytes())
    data[-1] ^= 0x01
    archive.write_bytes(bytes(data))
    r = restore(svc, name, [], "full")
    assert r.json() == {"error": "decryption failed: cipher: message authentication failed", "success": False}
    assert logs(fence(svc, ws)) == [("info", f"Starting restore from {name}..."), ("info", "Decrypting backup...")]
    # The listing passes the same error on without a prefix.
    listed = svc.get(f"/api/backups/{name}/databases")
    assert listed.json() == {"error": "cipher: message authentication failed", "success": False}
    assert recorded_runs(svc.workdir, "mongorestore") == []
    assert sorted(os.listdir(svc.workdir / "backups")) == [f"{name}.zip.enc"]
