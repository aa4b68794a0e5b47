"""Backups and restores end to end: the real service, FerretDB and the real
mongodump and mongorestore. Documents go into two databases, a backup is
taken through the API and watched on the live feed, then the data is
restored in full and database by database and compared document by
document."""

import datetime as dt
import os
import subprocess
from types import SimpleNamespace

import pytest
from bson import ObjectId

from backup_ops import (NAME_RE, RECORD_KEYS, collect_backup_run, connect, fence, format_size, logs,
                        open_archive, progress_values, rfc3339_millis, top_level_dirs, unix_millis)

ALPHA, BETA = "kt_alpha", "kt_beta"


def seed(client):
    client.drop_database(ALPHA)
    client.drop_database(BETA)
    base = dt.datetime(2024, 3, 1, 14, 5, 9, 123000)
    client[ALPHA].users.insert_many([
        {"_id": i, "name": f"user {i}", "note": "ünïcødé <&> \u2028", "score": i * 1.5,
         "tags": ["a", "b", str(i)], "address": {"city": "Lyon", "zip": 69000 + i},
         "joined": base + dt.timedelta(minutes=i), "active": i % 2 == 0, "nothing": None}
        for i in range(300)])
    client[ALPHA].orders.insert_many([
        {"_id": ObjectId(), "n": i, "items": [{"sku": f"S{i}", "qty": i % 5}], "total": 10 ** 12 + i}
        for i in range(150)])
    client[BETA].events.insert_many([{"_id": f"e{i}", "kind": "click", "payload": "x" * (i % 40)} for i in range(120)])


def snapshot(client, db):
    d = client[db]
    return {c: list(d[c].find().sort("_id", 1)) for c in sorted(d.list_collection_names())}


def backups_dir(svc):
    return svc.workdir / "backups"


def take_backup(svc, ws):
    r = svc.post("/api/backup", json={"password": svc.key})
    assert r.status_code == 200
    assert r.json() == {"success": True}
    events = collect_backup_run(svc, ws)
    return events, events[[e["type"] for e in events].index("backup_complete")]["data"]["backup"]


def restore(svc, name, databases, mode):
    return svc.post("/api/restore", json={"backup": name, "databases": databases, "mode": mode,
                                          "password": svc.key}, timeout=180)


@pytest.fixture
def backed_up(make_service, ferretdb):
    """Both databases seeded and snapshotted, then one backup taken through
    the API: client, original ({db: snapshot}), svc, ws, events, record."""
    client = ferretdb.client
    seed(client)
    original = {db: snapshot(client, db) for db in (ALPHA, BETA)}
    svc = make_service()
    ws = connect(svc)
    events, record = take_backup(svc, ws)
    return SimpleNamespace(client=client, original=original, svc=svc, ws=ws, events=events, record=record)


def test_backup_then_full_and_selective_restore(backed_up):
    client, original, svc, ws = backed_up.client, backed_up.original, backed_up.svc, backed_up.ws
    events, record = backed_up.events, backed_up.record

    # The handler's event is handed on before the run starts.
    assert events[0] == {"type": "log", "data": None, "message": "Password verified, starting backup...",
                         "level": "info"}
    name = record["name"]
    assert NAME_RE.match(name)
    archive = backups_dir(svc) / f"{name}.zip.enc"
    size = format_size(archive.stat().st_size)
    assert logs(events) == [
        ("info", "Password verified, starting backup..."),
        ("info", "Starting backup process..."),
        ("info", "Compressing and encrypting backup..."),
        ("success", f"Backup completed successfully ({size}) - Encrypted & Compressed"),
    ]
    kinds = [e["type"] for e in events]
    assert progress_values(events) == list(range(0, 101, 10))
    # Progress starts only after the run's first event.
    assert kinds.index("backup_progress") > logs(events).index(("info", "Starting backup process..."))
    done = kinds.index("backup_complete")
    assert set(kinds[done + 1:]) <= {"backup_progress"}

    # The record: field order, values, and the archive it names.
    assert list(record) == RECORD_KEYS
    assert record["path"] == str(archive)
    assert record["size"] == size
    assert record["encrypted"] is True and record["compressed"] is True
    with open_archive(archive, svc.key) as zf:
        dirs = top_level_dirs(zf)
        assert {ALPHA, BETA} <= set(dirs)
        assert f"{ALPHA}/users.bson" in zf.namelist()
    assert record["databases"] == len(dirs)
    # The dump directory is gone; only the archive is left.
    assert sorted(os.listdir(backups_dir(svc))) == [archive.name]

    stored = list(client["backup_manager"]["backups"].find({"name": name}))
    assert len(stored) == 1
    doc = stored[0]
    assert list(doc)[0] == "_id"
    assert {k: doc[k] for k in RECORD_KEYS if k != "created_at"} == {k: record[k] for k in RECORD_KEYS
                                                                     if k != "created_at"}
    # Stored with the part below a millisecond cut off.
    assert unix_millis(doc["created_at"]) == rfc3339_millis(record["created_at"])

    log = svc.log()
    assert f"[success] Backup completed successfully ({size}) - Encrypted & Compressed" in log

    listed = svc.get(f"/api/backups/{name}/databases")
    if listed.status_code != 404:
        assert listed.json() == {"databases": dirs, "success": True}

    # Full restore after the databases are gone.
    client.drop_database(ALPHA)
    client.drop_database(BETA)
    r = restore(svc, name, [], "full")
    assert r.json() == {"success": True}
    assert logs(fence(svc, ws)) == [
        ("info", f"Starting restore from {name}..."),
        ("info", "Decrypting backup..."),
        ("info", "Performing full restore..."),
        ("success", f"Restore completed from {name}"),
    ]
    for db in (ALPHA, BETA):
        assert snapshot(client, db) == original[db], db
    assert sorted(os.listdir(backups_dir(svc))) == [archive.name]

    # Selective restore of one database leaves the other as it is.
    client[ALPHA].users.delete_many({"_id": {"$lt": 100}})
    client[ALPHA].users.insert_one({"_id": "stray"})
    client[BETA].events.insert_one({"_id": "marker"})
    r = restore(svc, name, [ALPHA], "selective")
    assert r.json() == {"success": True}
    assert logs(fence(svc, ws)) == [
        ("info", f"Starting restore from {name}..."),
        ("info", "Decrypting backup..."),
        ("info", f"Restoring database: {ALPHA}"),
        ("success", f"Restore completed from {name}"),
    ]
    assert snapshot(client, ALPHA) == original[ALPHA]
    assert client[BETA].events.count_documents({}) == len(original[BETA]["events"]) + 1
    assert client[BETA].events.find_one({"_id": "marker"}) is not None
    assert sorted(os.listdir(backups_dir(svc))) == [archive.name]


def test_mode_and_database_list_choose_full_or_selective(backed_up):
    client, original, svc, ws = backed_up.client, backed_up.original, backed_up.svc, backed_up.ws
    name = backed_up.record["name"]
    fence(svc, ws)

    cases = [
        # mode, databases, full?
        ("full", [ALPHA], True),
        ("Full", [ALPHA], False),
        ("", [], True),
        ("selective", [], True),
        ("Full", [], True),
        ("anything", [ALPHA], False),
    ]
    for mode, databases, full in cases:
        client[ALPHA].users.insert_one({"_id": "marker"})
        client[BETA].events.insert_one({"_id": "marker"})
        r = restore(svc, name, databases, mode)
        assert r.json() == {"success": True}, (mode, databases)
        messages = [m for _, m in logs(fence(svc, ws))]
        if full:
            assert "Performing full restore..." in messages, (mode, databases)
            assert not any(m.startswith("Restoring database") for m in messages)
            assert snapshot(client, BETA) == original[BETA]
        else:
            assert f"Restoring database: {ALPHA}" in messages, (mode, databases)
            assert "Performing full restore..." not in messages
            assert client[BETA].events.find_one({"_id": "marker"}) is not None
            client[BETA].events.delete_one({"_id": "marker"})
        assert snapshot(client, ALPHA) == original[ALPHA], (mode, databases)


def test_selective_restore_skips_names_that_are_not_databases_of_the_backup(backed_up):
    client, svc, ws = backed_up.client, backed_up.svc, backed_up.ws
    name = backed_up.record["name"]
    fence(svc, ws)

    client[ALPHA].users.insert_one({"_id": "marker"})
    asked = ["", ".", "..", "a/b", "a\\b", "../" + ALPHA, "no_such_db", ALPHA]
    r = restore(svc, name, asked, "selective")
    assert r.json() == {"success": True}
    assert logs(fence(svc, ws)) == (
        [("info", f"Starting restore from {name}..."), ("info", "Decrypting backup...")]
        + [("warning", f"Database {n} not found in backup") for n in asked[:-1]]
        + [("info", f"Restoring database: {ALPHA}"), ("success", f"Restore completed from {name}")])
    assert snapshot(client, ALPHA) == backed_up.original[ALPHA]


@pytest.fixture
def plain_dump(ferretdb, tools_bin, tmp_path):
    """A dump directory written by the real mongodump, with a plain file
    beside the databases, recorded in "backups" as another writer would."""
    seed(ferretdb.client)
    dump = tmp_path / "plain_dump"
    subprocess.run([str(tools_bin / "mongodump"), "--host", f"127.0.0.1:{ferretdb.port}", "--out", str(dump)],
                   check=True, capture_output=True)
    (dump / "notes.txt").write_text("not a database")
    coll = ferretdb.client["backup_manager"]["backups"]
    coll.delete_many({})
    coll.insert_one({"name": "plain_one", "size": "1 KB", "created_at": dt.datetime(2024, 3, 1), "databases": 2,
                     "path": str(dump), "encrypted": False, "compressed": False})
    return dump


def tree(path):
    return sorted(str(p.relative_to(path)) for p in path.rglob("*"))


def test_stored_plain_directory_is_used_in_place(make_service, ferretdb, plain_dump):
    client = ferretdb.client
    original = {db: snapshot(client, db) for db in (ALPHA, BETA)}
    before = tree(plain_dump)
    svc = make_service()
    ws = connect(svc)

    dirs = sorted(p.name for p in plain_dump.iterdir() if p.is_dir() and not p.name.startswith("."))
    listed = svc.get("/api/backups/plain_one/databases")
    if listed.status_code != 404:
        assert listed.json() == {"databases": dirs, "success": True}

    client.drop_database(ALPHA)
    client.drop_database(BETA)
    r = restore(svc, "plain_one", [], "full")
    assert r.json() == {"success": True}
    assert logs(fence(svc, ws)) == [
        ("info", "Starting restore from plain_one..."),
        ("info", "Performing full restore..."),
        ("success", "Restore completed from plain_one"),
    ]
    for db in (ALPHA, BETA):
        assert snapshot(client, db) == original[db]

    # A name that is a plain file in the dump is handed to the tool all the same.
    r = restore(svc, "plain_one", ["notes.txt"], "selective")
    assert r.json() == {"success": True}
    messages = [m for _, m in logs(fence(svc, ws))]
    assert "Restoring database: notes.txt" in messages
    assert "Database notes.txt not found in backup" not in messages

    assert tree(plain_dump) == before
