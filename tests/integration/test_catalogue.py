"""The backup catalogue in the store, against FerretDB: loading the in-memory
list at start (order, skipped records, lastBackupTime), the stored form of a
saved record, deleting by name, and the server queries behind the status
page. The store probe runs each operation in a fresh process and prints what
it left in memory."""

import datetime as dt

import bson
import pytest
from bson.codec_options import CodecOptions
from bson.raw_bson import RawBSONDocument

from conftest import free_port
from store_probe import layout, run_probe

UTC = dt.timezone.utc
T = dt.datetime(2024, 3, 1, 12, 0, 0, 123000, tzinfo=UTC)


def record(name, path, created_at=T, **extra):
    doc = {"name": name, "size": "1.0 KB", "created_at": created_at, "databases": 2,
           "path": str(path), "encrypted": True, "compressed": True}
    doc.update(extra)
    return doc


def archive(directory, name):
    path = directory / f"{name}.zip.enc"
    path.write_bytes(b"sealed")
    return path


def load(ferretdb, cwd=None):
    run = run_probe(ferretdb.uri, "catalogue", cwd=cwd)
    assert run.returncode == 0, run.log
    return run


def names(run):
    return [entry["record"]["name"] for entry in run.result["backups"]]


# --- loading ---------------------------------------------------------------------


def test_empty_collection_gives_an_empty_list_and_no_last_backup(ferretdb, backups):
    run = load(ferretdb)
    assert run.result["backups"] == []
    assert run.result["lastBackupTime"]["zero"] is True
    assert "Failed to load backups" not in run.log


@pytest.mark.parametrize("stored, expected", [
    # Equal times do not keep the order in which they were read.
    pytest.param([("X", 0), ("Y", 0), ("Z", 60)], ["Z", "Y", "X"], id="X(t) Y(t) Z(later)"),
    pytest.param([("A", 0), ("B", 120), ("C", 60), ("D", 120)], ["B", "D", "C", "A"], id="mixed with a tie"),
    pytest.param([("P", 5), ("Q", 5), ("R", 5)], ["P", "Q", "R"], id="all equal"),
])
def test_loaded_list_is_newest_first_by_exchange(ferretdb, backups, tmp_path, stored, expected):
    for name, offset in stored:
        backups.insert_one(record(name, archive(tmp_path, name), T + dt.timedelta(seconds=offset)))
    assert [d["name"] for d in backups.find({})] == [n for n, _ in stored], "server changed the read order"

    run = load(ferretdb)
    assert names(run) == expected
    newest = T + dt.timedelta(seconds=max(offset for _, offset in stored))
    assert run.result["lastBackupTime"] == {"rfc3339": newest.isoformat(timespec="milliseconds").replace("+00:00", "Z"),
                                            "zero": False, "local": False}


def test_loaded_times_are_utc_with_millisecond_precision(ferretdb, backups, tmp_path):
    plus_two = dt.timezone(dt.timedelta(hours=2))
    created = dt.datetime(2024, 3, 1, 14, 5, 9, 456789, tzinfo=plus_two)
    backups.insert_one(record("b", archive(tmp_path, "b"), created))
    [entry] = load(ferretdb).result["backups"]
    assert entry["created_at"] == {"rfc3339": "2024-03-01T12:05:09.456Z", "zero": False, "local": False}
    assert entry["record"]["created_at"] == "2024-03-01T12:05:09.456Z"


def test_unusable_records_are_left_out_of_the_list_but_kept_in_the_collection(ferretdb, backups, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    (work / "relative.zip.enc").write_bytes(b"sealed")
    (tmp_path / "a-directory").mkdir()
    docs = [
        record("kept", archive(tmp_path, "kept"), T),
        # The newest record, but its archive is gone: it must not set lastBackupTime.
        record("file-gone", tmp_path / "gone.zip.enc", T + dt.timedelta(hours=5)),
        record("empty-path", "", T),
        record("undecodable", archive(tmp_path, "undecodable"), T + dt.timedelta(hours=6), databases="two"),
        record("relative", "relative.zip.enc", T + dt.timedelta(hours=1)),
        record("directory", tmp_path / "a-directory", T - dt.timedelta(hours=1)),
        {"name": "no-time", "path": str(archive(tmp_path, "no-time"))},
    ]
    backups.insert_many(docs)

    run = load(ferretdb, cwd=work)
    assert names(run) == ["relative", "kept", "directory", "no-time"]
    no_time = run.result["backups"][-1]
    assert no_time["created_at"]["zero"] is True
    assert run.result["lastBackupTime"]["rfc3339"] == "2024-03-01T13:00:00.123Z"
    assert backups.count_documents({}) == len(docs)
    assert "Failed to load backups" not in run.log


def test_query_failure_is_logged_and_leaves_the_list_empty():
    run = run_probe(f"mongodb://127.0.0.1:{free_port()}/", "catalogue")
    assert run.returncode == 0, run.log
    assert "Failed to load backups from DB: " in run.log
    assert run.result["backups"] == []
    assert run.result["lastBackupTime"]["zero"] is True


# --- saving and deleting ------------------------------------------------------------


def test_saved_record_is_stored_in_record_order_behind_an_object_id(ferretdb, backups, tmp_path):
    path = archive(tmp_path, "backup_20240301_140509")
    # 0.123999999 s past the second: stored as .123, not rounded up.
    run = run_probe(ferretdb.uri, "save", "backup_20240301_140509", "1.5 MB", 1709301909, 123999999,
                    3000000000, path)
    assert run.returncode == 0, run.log
    assert "Failed to save backup info" not in run.log

    raw = backups.with_options(codec_options=CodecOptions(document_class=RawBSONDocument)).find_one({}).raw
    assert layout(raw) == [("_id", 0x07), ("name", 0x02), ("size", 0x02), ("created_at", 0x09),
                           ("databases", 0x12), ("path", 0x02), ("encrypted", 0x08), ("compressed", 0x08)]
    doc = bson.decode(raw, CodecOptions(tz_aware=True))
    assert doc["created_at"] == dt.datetime(2024, 3, 1, 14, 5, 9, 123000, tzinfo=UTC)
    assert (doc["name"], doc["size"], doc["databases"], doc["path"]) == (
        "backup_20240301_140509", "1.5 MB", 3000000000, str(path))
    assert doc["encrypted"] is True and doc["compressed"] is True

    [entry] = load(ferretdb).result["backups"]
    assert entry["record"]["created_at"] == "2024-03-01T14:05:09.123Z"
    assert entry["record"]["databases"] == 3000000000


def test_failed_save_is_logged_only():
    run = run_probe(f"mongodb://127.0.0.1:{free_port()}/", "save", "b", "1 B", 0, 0, 1, "/x.zip.enc")
    assert run.returncode == 0, run.log
    assert "Failed to save backup info: " in run.log


def test_delete_by_name_removes_at_most_one_document(ferretdb, backups, tmp_path):
    backups.insert_many([record("twin", tmp_path / "1"), record("twin", tmp_path / "2"),
                         record("other", tmp_path / "3")])
    for name, left in (("twin", ["twin", "other"]), ("nobody", ["twin", "other"]), ("twin", ["other"])):
        run = run_probe(ferretdb.uri, "delete", name)
        assert run.result == {"ok": True}
        assert sorted(d["name"] for d in backups.find({})) == sorted(left)


# --- the server --------------------------------------------------------------------


def test_server_database_names_sizes_and_version(ferretdb, backups):
    ferretdb.client["kestrune_probe_db"]["items"].insert_many([{"n": i, "pad": "x" * 100} for i in range(50)])
    try:
        run = run_probe(ferretdb.uri, "server")
        assert run.returncode == 0, run.log
        result = run.result
        assert {"kestrune_probe_db", "backup_manager"} <= set(result["databases"])
        assert set(result["dataSize"]) == set(result["databases"])
        assert isinstance(result["dataSize"]["kestrune_probe_db"], int)
        assert result["dataSize"]["kestrune_probe_db"] > 0
        assert result["version"] and result["versionError"] is None
    finally:
        ferretdb.client.drop_database("kestrune_probe_db")


def test_unreachable_server_lists_no_databases():
    run = run_probe(f"mongodb://127.0.0.1:{free_port()}/", "server")
    assert run.returncode == 0, run.log
    assert run.result["databases"] == []
    assert run.result["version"] is None
    assert "deadline exceeded" in run.result["versionError"]
