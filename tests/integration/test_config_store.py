"""The configuration document at start-up, against the real binary and
FerretDB: creation on first start (key, order and BSON types of its members),
reading it back on later starts, the encryption key settings, the retry and
fatal end when the server can't be reached, and credentials kept out of the
log.

A first start creates a configuration whose port is "8013", so those tests
don't wait for the port (another run may hold it): they watch the log."""

import datetime as dt
import time

import bson
import pytest
from bson.codec_options import CodecOptions
from bson.raw_bson import RawBSONDocument
from bson.son import SON

from conftest import free_port
from store_probe import layout, run_probe

INITIAL = "Initial config created with default password"
RAW = CodecOptions(document_class=RawBSONDocument)

# (key, BSON type byte) of a freshly created document, in stored order.
CREATED_LAYOUT = [
    ("_id", 0x02),
    ("backup_path", 0x02),
    ("mongo_host", 0x02),
    ("port", 0x02),
    ("hourly_interval", 0x10),   # int32
    ("daily_hour", 0x10),        # int32
    ("enable_hourly", 0x08),
    ("enable_daily", 0x08),
    ("enable_realtime", 0x08),
    ("encryption_key", 0x02),
    ("updated_at", 0x09),        # UTC datetime
]

def stored_config(ferretdb):
    """The stored document: (raw bytes, decoded with order kept), or None."""
    coll = ferretdb.client["backup_manager"].get_collection("config", codec_options=RAW)
    doc = coll.find_one({"_id": "main"})
    if doc is None:
        return None, None
    raw = doc.raw
    return raw, bson.decode(raw, CodecOptions(document_class=SON, tz_aware=True))


def config_count(ferretdb):
    return ferretdb.client["backup_manager"]["config"].count_documents({})


# --- first start -----------------------------------------------------------------


def test_first_start_creates_the_default_document(make_service, ferretdb):
    before = dt.datetime.now(dt.timezone.utc)
    service = make_service(write_config=False, env={"KESTRUNE_ENCRYPTION_KEY": "first-key"}, wait=False)
    log = service.wait_log(INITIAL)
    after = dt.datetime.now(dt.timezone.utc)
    service.stop()

    assert "Failed to create initial config" not in log
    assert "Error loading config" not in log
    raw, doc = stored_config(ferretdb)
    assert raw is not None, "no configuration document was created"
    assert layout(raw) == CREATED_LAYOUT
    assert doc["_id"] == "main"
    assert doc["backup_path"] == "./backups"
    host, _, port = doc["mongo_host"].rpartition(":")
    assert host and port == "27017"
    assert doc["port"] == "8013"
    assert (doc["hourly_interval"], doc["daily_hour"]) == (1, 2)
    assert not isinstance(doc["hourly_interval"], bson.int64.Int64)
    assert (doc["enable_hourly"], doc["enable_daily"], doc["enable_realtime"]) == (True, True, False)
    assert doc["encryption_key"] == "first-key"
    # The moment of creation, in whole milliseconds.
    updated = doc["updated_at"]
    assert updated.microsecond % 1000 == 0
    assert before - dt.timedelta(seconds=1) <= updated <= after + dt.timedelta(seconds=1)


def test_a_later_start_reads_the_stored_document(make_service, ferretdb):
    service = make_service(write_config=False, env={"KESTRUNE_ENCRYPTION_KEY": "first-key"}, wait=False)
    service.wait_log(INITIAL)
    service.stop()
    _, created = stored_config(ferretdb)

    # Move the service off the first-start port so that it can be asked over
    # HTTP; a different key setting must not matter any more.
    port = free_port()
    ferretdb.client["backup_manager"]["config"].update_one({"_id": "main"}, {"$set": {"port": str(port)}})
    service.port, service.url = port, f"http://127.0.0.1:{port}"
    service.env["KESTRUNE_ENCRYPTION_KEY"] = "other-key"
    service.start()

    assert INITIAL not in service.log()
    assert service.post("/api/validate", json={"password": "first-key"}).json()["success"] is True
    assert service.post("/api/validate", json={"password": "other-key"}).json()["success"] is False
    info = service.get("/api/info").json()["config"]
    assert (info["hourly_interval"], info["daily_hour"], info["enable_hourly"]) == (1, 2, True)
    _, after = stored_config(ferretdb)
    assert after["updated_at"] == created["updated_at"]
    assert after["encryption_key"] == "first-key"
    assert config_count(ferretdb) == 1


def test_failed_insert_is_logged_and_the_defaults_are_used(make_service, ferretdb):
    # A unique index on "port" and another document holding "8013" make the
    # insert of the default document fail while the find still finds nothing.
    service = make_service(write_config=False, wait=False)  # no key: ends at once
    assert service.wait_exit(timeout=30) == 1
    coll = ferretdb.client["backup_manager"]["config"]
    coll.create_index("port", unique=True)
    coll.insert_one({"_id": "blocker", "port": "8013"})
    service.env["KESTRUNE_ENCRYPTION_KEY"] = "first-key"
    service.start(wait=False)

    log = service.wait_log("Config loaded from MongoDB")
    service.stop()
    failed = log.index("Failed to create initial config: ")
    assert log.index(INITIAL) > failed
    assert "duplicate key" in log[failed:log.index("\n", failed)]
    assert coll.find_one({"_id": "main"}) is None


# --- the initial encryption key ------------------------------------------------


@pytest.mark.parametrize("env_key, file_content, expected", [
    pytest.param(None, b"file-key\n", "file-key", id="file, newline dropped"),
    pytest.param(None, b"file-key", "file-key", id="file without newline"),
    pytest.param(None, b"file-key\n\n", "file-key\n", id="only one newline dropped"),
    pytest.param("env-key", b"file-key\n", "env-key", id="variable before file"),
])
def test_key_file_supplies_the_first_key(make_service, ferretdb, tmp_path, env_key, file_content, expected):
    key_file = tmp_path / "key"
    key_file.write_bytes(file_content)
    env = {"KESTRUNE_ENCRYPTION_KEY_FILE": key_file}
    if env_key is not None:
        env["KESTRUNE_ENCRYPTION_KEY"] = env_key
    service = make_service(write_config=False, env=env, wait=False)
    service.wait_log(INITIAL)
    service.stop()
    _, doc = stored_config(ferretdb)
    assert doc["encryption_key"] == expected


@pytest.mark.parametrize("env, file_content", [
    pytest.param({}, None, id="nothing set"),
    pytest.param({"KESTRUNE_ENCRYPTION_KEY": ""}, None, id="empty variable"),
    pytest.param({}, b"\n", id="file holding only a newline"),
    pytest.param({"KESTRUNE_ENCRYPTION_KEY_FILE": "/nonexistent/kestrune-key"}, None, id="missing file"),
])
def test_first_start_without_a_key_ends_with_instructions(make_service, ferretdb, tmp_path, env, file_content):
    env = dict(env)
    if file_content is not None:
        key_file = tmp_path / "key"
        key_file.write_bytes(file_content)
        env["KESTRUNE_ENCRYPTION_KEY_FILE"] = key_file
    service = make_service(write_config=False, env=env, wait=False)
    assert service.wait_exit(timeout=30) == 1

    last = service.log().rstrip("\n").splitlines()[-1]
    assert "KESTRUNE_ENCRYPTION_KEY " in last and "KESTRUNE_ENCRYPTION_KEY_FILE" in last, last
    assert "set KESTRUNE_ENCRYPTION_KEY" in last, last
    assert INITIAL not in service.log()
    assert config_count(ferretdb) == 0


def test_key_setting_is_ignored_once_the_document_exists(make_service, ferretdb):
    # A stored document without a key setting in the environment starts fine.
    service = make_service(env={"KESTRUNE_ENCRYPTION_KEY": None})
    assert service.post("/api/validate", json={"password": service.key}).json()["success"] is True
    assert INITIAL not in service.log()


# --- an unreachable server -------------------------------------------------------


def test_unreachable_server_is_retried_once_then_ends_the_process(make_service):
    started = time.monotonic()
    service = make_service(mongodb_uri=f"mongodb://127.0.0.1:{free_port()}/", wait=False)
    code = service.wait_exit(timeout=30)
    elapsed = time.monotonic() - started

    assert code == 1
    lines = service.log().rstrip("\n").splitlines()
    errors = [line for line in lines if "Error loading config: " in line]
    assert len(errors) == 1, lines
    assert errors[0].endswith(", retrying...")
    assert len(errors[0].split("Error loading config: ", 1)[1]) > len(", retrying...")
    assert "Cannot connect to MongoDB config: " in lines[-1]
    assert lines[-1].split("Cannot connect to MongoDB config: ", 1)[1].strip()
    assert lines.index(errors[0]) < len(lines) - 1
    # One 5 s deadline plus the 1 s pause: loosely bounded.
    assert elapsed < 15


def test_undecodable_document_is_retried_then_ends_without_replacing_it(make_service, ferretdb):
    service = make_service(config={"hourly_interval": "every hour"}, wait=False)
    assert service.wait_exit(timeout=30) == 1

    lines = service.log().rstrip("\n").splitlines()
    errors = [line for line in lines if "Error loading config: " in line]
    assert len(errors) == 1 and "hourly_interval" in errors[0], lines
    assert "Cannot connect to MongoDB config: " in lines[-1] and "hourly_interval" in lines[-1]
    assert INITIAL not in service.log()
    _, doc = stored_config(ferretdb)
    assert doc["hourly_interval"] == "every hour"


@pytest.mark.parametrize("uri_template", [
    pytest.param("mongodb://kestrune-user:Pa55-w0rd-xyz@127.0.0.1:{closed}/", id="unreachable"),
    pytest.param("mongodb://kestrune-user:Pa55-w0rd-xyz@127.0.0.1:notaport/", id="malformed"),
])
def test_credentials_of_the_connection_string_never_reach_the_log(make_service, uri_template):
    uri = uri_template.format(closed=free_port())
    service = make_service(mongodb_uri=uri, wait=False)
    assert service.wait_exit(timeout=30) == 1
    log = service.log()
    assert log.strip(), "the failure was not logged"
    assert "Pa55-w0rd-xyz" not in log
    assert uri not in log


# --- saving --------------------------------------------------------------------


def test_save_replaces_the_document_with_int32_or_int64_integers(ferretdb):
    coll = ferretdb.client["backup_manager"]["config"]
    coll.delete_many({})
    env = {"KESTRUNE_ENCRYPTION_KEY": "k"}
    for interval, kind, in ((3000000000, 0x12), (-5, 0x10), (2147483647, 0x10)):
        run = run_probe(ferretdb.uri, "save-config", interval, env=env)
        assert run.returncode == 0, run.log
        assert run.result["status"] == {"ok": True}
        # The record in memory holds the local time of the save.
        assert run.result["updated_at"]["local"] is True
        raw, doc = stored_config(ferretdb)
        assert layout(raw) == [(k, kind if k == "hourly_interval" else t) for k, t in CREATED_LAYOUT]
        assert doc["hourly_interval"] == interval
    assert coll.count_documents({}) == 1

    # Read back, the time is UTC with millisecond precision.
    run = run_probe(ferretdb.uri, "load-config")
    assert run.result["updated_at"]["local"] is False
    stamp = run.result["config"]["updated_at"]
    assert stamp.endswith("Z") and len(stamp.partition(".")[2].rstrip("Z")) <= 3
    coll.delete_many({})
