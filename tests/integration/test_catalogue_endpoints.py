"""Catalogue endpoints against the real service and FerretDB: listing the
stored backups (with pruning of records whose archive is gone), the databases
of one backup, and deleting a backup.

Records are written straight into the "backups" collection with pymongo;
their archives are plain files, since these endpoints never open them (except
the databases endpoint, which is only asked here about archives it can't
unpack)."""

import datetime as dt
import json
import os

UTC = dt.timezone.utc
T0 = dt.datetime(2024, 3, 1, 12, 0, 0, 123456, tzinfo=UTC)


def record(name, path, created_at=T0, size="1.5 KB", databases=3):
    return {
        "name": name,
        "size": size,
        "created_at": created_at,
        "databases": databases,
        "path": str(path),
        "encrypted": True,
        "compressed": True,
    }


def archive(directory, name, content=b"sealed"):
    path = directory / f"{name}.zip.enc"
    path.write_bytes(content)
    return path


def names_in(coll):
    return [d.get("name") for d in coll.find({})]


def pairs(text):
    """The reply body parsed with member order kept."""
    return json.loads(text, object_pairs_hook=lambda kv: kv)


def is_log(message, level=None):
    return lambda e: e.get("type") == "log" and e.get("message") == message and (level is None or e.get("level") == level)


# --- GET /api/backups -------------------------------------------------------


def test_list_of_an_empty_collection_is_null(make_service, backups):
    svc = make_service()
    r = svc.get("/api/backups")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json"
    assert r.text == "null\n"


def test_list_orders_newest_first_without_keeping_read_order_of_equal_times(make_service, backups, tmp_path):
    svc = make_service()
    later = T0 + dt.timedelta(hours=1)
    for name, created in (("X", T0), ("Y", T0), ("Z", later)):
        backups.insert_one(record(name, archive(tmp_path, name), created_at=created))
    # The server hands them back in the order they were written.
    assert names_in(backups) == ["X", "Y", "Z"]

    r = svc.get("/api/backups")
    assert r.status_code == 200
    listed = pairs(r.text)
    assert [dict(item)["name"] for item in listed] == ["Z", "Y", "X"]
    # Each element is the stored record in field order, its time read back
    # in UTC with whole milliseconds.
    assert listed[2] == [
        ("name", "X"),
        ("size", "1.5 KB"),
        ("created_at", "2024-03-01T12:00:00.123Z"),
        ("databases", 3),
        ("path", str(tmp_path / "X.zip.enc")),
        ("encrypted", True),
        ("compressed", True),
    ]


def test_list_prunes_only_records_whose_archive_does_not_exist(make_service, backups, tmp_path):
    kept = archive(tmp_path, "kept")
    gone = archive(tmp_path, "gone")
    backups.insert_one(record("kept", kept))
    backups.insert_one(record("gone", gone))
    svc = make_service()  # "gone" is loaded into memory while its file is there
    gone.unlink()

    # A link loop can't be examined, but that doesn't say the archive is gone.
    loop = tmp_path / "loop.zip.enc"
    os.symlink(tmp_path / "loop2", loop)
    os.symlink(loop, tmp_path / "loop2")
    backups.insert_one(record("looping", loop))
    backups.insert_one(record("no-path", ""))
    backups.insert_one(record("under-a-file", kept / "inner.zip.enc"))
    # Not a record at all: left alone.
    backups.insert_one({"name": 42, "path": str(kept), "created_at": T0})

    r = svc.get("/api/backups")
    assert r.status_code == 200
    assert [item["name"] for item in r.json()] == ["kept"]
    assert sorted(map(str, names_in(backups))) == ["42", "kept", "looping"]

    # The pruned record is still in memory: the databases endpoint finds it
    # by name and then fails on the missing archive.
    r = svc.get("/api/backups/gone/databases")
    assert r.status_code == 200
    body = r.json()
    assert body["success"] is False
    assert body["error"] and body["error"] != "backup not found"


def test_list_when_the_server_cannot_be_asked(make_service, backups, ferretdb):
    svc = make_service()
    with ferretdb.down():
        r = svc.get("/api/backups")
    assert r.status_code == 500
    assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert r.text == "Failed to load backups\n"


def test_databases_of_an_unknown_backup(make_service, backups):
    svc = make_service()
    r = svc.get("/api/backups/backup_19990101_000000/databases")
    assert r.status_code == 200
    assert r.text == '{"error":"backup not found","success":false}\n'


# --- POST /api/backup/delete --------------------------------------------------


def test_delete_refusals(make_service, backups, tmp_path):
    path = archive(tmp_path, "b1")
    backups.insert_one(record("b1", path))
    svc = make_service()
    backups.insert_one(record("only-stored", archive(tmp_path, "only-stored")))

    cases = [
        (b"", "Invalid request"),
        (b"{", "Invalid request"),
        (b'{"backup": 5, "password": "test-key"}', "Invalid request"),
        (b"[]", "Invalid request"),
        (json.dumps({"backup": "b1", "password": "TEST-KEY"}).encode(), "invalid password"),
        (json.dumps({"backup": "b1"}).encode(), "invalid password"),
        (json.dumps({"backup": "only-stored", "password": svc.key}).encode(), "Backup not found"),
        (json.dumps({"backup": "B1", "password": svc.key}).encode(), "Backup not found"),
        (b"null", "invalid password"),
    ]
    for body, error in cases:
        r = svc.post("/api/backup/delete", data=body, headers={"Content-Type": "text/plain"})
        assert r.status_code == 200, body
        assert r.json() == {"error": error, "success": False}, body

    # Nothing was removed by any of them.
    assert path.exists()
    assert sorted(names_in(backups)) == ["b1", "only-stored"]
    assert "Backup deleted" not in svc.log()


def test_delete_with_wrong_password_is_refused_before_the_name_is_looked_up(make_service, backups):
    svc = make_service()
    ws = svc.ws()
    r = svc.post("/api/backup/delete", json={"backup": "no-such-backup", "password": "wrong"})
    assert r.json() == {"error": "invalid password", "success": False}
    events = svc.events_until(ws, is_log("Invalid password attempt for delete", "error"))
    assert not any(e.get("message", "").startswith("Backup deleted") for e in events)


def test_delete_removes_archive_record_and_stored_document(make_service, backups, tmp_path):
    keep = archive(tmp_path, "keep")
    doomed = archive(tmp_path, "doomed")
    empty_dir = tmp_path / "empty-dump"
    empty_dir.mkdir()
    backups.insert_one(record("keep", keep))
    backups.insert_one(record("doomed", doomed))
    backups.insert_one(record("empty-dir", empty_dir))
    svc = make_service()
    ws = svc.ws()

    for name, path in (("doomed", doomed), ("empty-dir", empty_dir)):
        r = svc.post("/api/backup/delete", json={"backup": name, "password": svc.key})
        assert r.json() == {"success": True}
        svc.events_until(ws, is_log(f"Backup deleted: {name}", "info"))
        assert not path.exists()

    assert names_in(backups) == ["keep"]
    assert keep.exists()
    assert "Failed to delete" not in svc.log()
    info = svc.get("/api/info").json()
    assert info["totalBackups"] == 1


def test_delete_when_the_archive_is_already_gone(make_service, backups, tmp_path):
    path = archive(tmp_path, "vanished")
    backups.insert_one(record("vanished", path))
    svc = make_service()
    path.unlink()
    ws = svc.ws()

    r = svc.post("/api/backup/delete", json={"backup": "vanished", "password": svc.key})
    assert r.json() == {"success": True}
    svc.events_until(ws, is_log("Backup deleted: vanished", "info"))
    log = svc.wait_log("[info] Backup deleted: vanished")
    failure = log.find(f"Failed to delete file: remove {path}: no such file or directory")
    assert failure != -1, log
    assert failure < log.find("[info] Backup deleted: vanished")
    assert names_in(backups) == []

    # The record has left memory too.
    r = svc.post("/api/backup/delete", json={"backup": "vanished", "password": svc.key})
    assert r.json() == {"error": "Backup not found", "success": False}


def test_delete_of_a_non_empty_directory_keeps_it_but_forgets_the_record(make_service, backups, tmp_path):
    dump = tmp_path / "backup_20240301_120000"
    (dump / "shop").mkdir(parents=True)
    (dump / "shop" / "orders.bson").write_bytes(b"\x05\x00\x00\x00\x00")
    backups.insert_one(record("dump-dir", dump))
    svc = make_service()
    ws = svc.ws()

    r = svc.post("/api/backup/delete", json={"backup": "dump-dir", "password": svc.key})
    assert r.json() == {"success": True}
    svc.events_until(ws, is_log("Backup deleted: dump-dir", "info"))
    assert "Failed to delete file: remove " in svc.log()
    assert (dump / "shop" / "orders.bson").exists()
    assert names_in(backups) == []
    r = svc.post("/api/backup/delete", json={"backup": "dump-dir", "password": svc.key})
    assert r.json() == {"error": "Backup not found", "success": False}
