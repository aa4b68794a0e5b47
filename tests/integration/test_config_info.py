"""The configuration endpoint and the status endpoint against the real service
and FerretDB: which requests change the schedule settings, what is stored,
and what the status page is told."""

import datetime as dt
import json

import bson
import pytest

UTC = dt.timezone.utc
CONFIG_KEYS = [
    "_id",
    "backup_path",
    "mongo_host",
    "port",
    "hourly_interval",
    "daily_hour",
    "enable_hourly",
    "enable_daily",
    "enable_realtime",
    "encryption_key",
    "updated_at",
]
SCHEDULE_KEYS = ["hourly_interval", "daily_hour", "enable_hourly", "enable_daily", "enable_realtime"]


def format_size(n):
    if n < 1024:
        return f"{n} B"
    exp, q = 0, n // 1024
    while q >= 1024:
        q //= 1024
        exp += 1
    return "%.1f %cB" % (n / 1024 ** (exp + 1), "KMGTPE"[exp])


def stored_config(ferretdb):
    # Raw BSON types: 32-bit integers come back as int, 64-bit as Int64.
    return ferretdb.client["backup_manager"]["config"].find_one({"_id": "main"})


def pairs(text):
    return json.loads(text, object_pairs_hook=lambda kv: kv)


def is_log(message, level=None):
    return lambda e: e.get("type") == "log" and e.get("message") == message and (level is None or e.get("level") == level)


def post_config(svc, body):
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    return svc.post("/api/config", data=data, headers={"Content-Type": "text/plain"})


# --- POST /api/config -----------------------------------------------------------


def test_config_refusals_change_nothing(make_service, ferretdb):
    svc = make_service()
    key = svc.key
    before = stored_config(ferretdb)
    cases = [
        (b"", "Invalid request format"),
        (b"{not json", "Invalid request format"),
        (b'["password"]', "Invalid request format"),
        (b'"test-key"', "Invalid request format"),
        (b"5", "Invalid request format"),
        (b"true", "Invalid request format"),
        (b"null", "Password required"),
        (b"{}", "Password required"),
        ({"Password": key}, "Password required"),
        ({"password": None}, "Invalid password format"),
        ({"password": 42}, "Invalid password format"),
        ({"password": [key]}, "Invalid password format"),
        # The password is checked before the values.
        ({"password": "wrong", "hourly_interval": 0}, "invalid password"),
        ({"password": key, "hourly_interval": 0}, "hourly_interval must be at least 1 hour, got 0"),
        ({"password": key, "hourly_interval": -5}, "hourly_interval must be at least 1 hour, got -5"),
        ({"password": key, "hourly_interval": 0.9}, "hourly_interval must be at least 1 hour, got 0"),
        ({"password": key, "hourly_interval": -2.9}, "hourly_interval must be at least 1 hour, got -2"),
        ({"password": key, "hourly_interval": 2562048}, "hourly_interval must be at most 2562047 hours, got 2562048"),
        ({"password": key, "hourly_interval": 1e300}, "hourly_interval must be at most 2562047 hours, got 9223372036854775807"),
        ({"password": key, "daily_hour": -1}, "daily_hour must not be negative, got -1"),
        ({"password": key, "daily_hour": -2.9}, "daily_hour must not be negative, got -2"),
        ({"password": key, "enable_hourly": "yes"}, "enable_hourly must be true or false, got string"),
        ({"password": key, "enable_daily": 1}, "enable_daily must be true or false, got number"),
        ({"password": key, "enable_realtime": None}, "enable_realtime must be true or false, got null"),
        # One bad value spoils the whole request, wherever it stands.
        (
            {"password": key, "enable_hourly": True, "daily_hour": 5, "enable_realtime": True, "hourly_interval": 0},
            "hourly_interval must be at least 1 hour, got 0",
        ),
    ]
    for body, error in cases:
        r = post_config(svc, body)
        assert r.status_code == 200, body
        assert r.headers["Content-Type"] == "application/json"
        assert r.json() == {"error": error, "success": False}, body

    assert stored_config(ferretdb) == before
    shown = svc.get("/api/info").json()["config"]
    assert {k: shown[k] for k in SCHEDULE_KEYS} == {k: before[k] for k in SCHEDULE_KEYS}
    assert "Schedule configuration updated" not in svc.log()


def test_wrong_password_is_answered_then_announced(make_service):
    svc = make_service()
    ws = svc.ws()
    r = post_config(svc, {"password": "test-ke", "enable_hourly": True})
    assert r.json() == {"error": "invalid password", "success": False}
    svc.events_until(ws, is_log("Invalid password attempt for config update", "error"))
    assert svc.get("/api/info").json()["config"]["enable_hourly"] is False


def test_accepted_changes_are_made_and_stored(make_service, ferretdb):
    svc = make_service()
    key = svc.key
    ws = svc.ws()
    cases = [
        # (body, expected stored schedule values after it)
        ({"password": key, "hourly_interval": "3"}, {"hourly_interval": 1}),
        ({"password": key, "hourly_interval": 2.9}, {"hourly_interval": 2}),
        ({"password": key, "daily_hour": 2.9}, {"daily_hour": 2}),
        ({"password": key, "daily_hour": 25, "hourly_interval": None}, {"daily_hour": 25, "hourly_interval": 2}),
        ({"password": key, "daily_hour": 0}, {"daily_hour": 0}),
        ({"password": key, "hourly_interval": 2562047}, {"hourly_interval": 2562047}),
        (
            {"password": key, "enable_hourly": True, "enable_daily": True, "enable_realtime": True},
            {"enable_hourly": True, "enable_daily": True, "enable_realtime": True},
        ),
        ({"password": key, "enable_daily": False}, {"enable_daily": False, "enable_hourly": True}),
        # Keys outside the schedule are ignored.
        (
            {"password": key, "backup_path": "/tmp/elsewhere", "port": "1", "encryption_key": "x", "mongo_host": "h"},
            {},
        ),
        # Only the first JSON value of the body is read.
        (json.dumps({"password": key, "hourly_interval": 4}).encode() + b' {"hourly_interval": 5}', {"hourly_interval": 4}),
    ]
    expected = {k: v for k, v in stored_config(ferretdb).items() if k != "updated_at"}
    for body, changes in cases:
        previous = stored_config(ferretdb)["updated_at"]
        r = post_config(svc, body)
        assert r.json() == {"success": True}, body
        svc.events_until(ws, is_log("Schedule configuration updated", "info"))

        expected.update(changes)
        doc = stored_config(ferretdb)
        assert list(doc) == CONFIG_KEYS
        assert {k: v for k, v in doc.items() if k != "updated_at"} == expected, body
        for k in ("hourly_interval", "daily_hour"):
            assert type(doc[k]) is int, (k, type(doc[k]))  # a 32-bit integer
        assert doc["updated_at"] > previous
        shown = svc.get("/api/info").json()["config"]
        assert {k: shown[k] for k in SCHEDULE_KEYS} == {k: expected[k] for k in SCHEDULE_KEYS}
        assert shown["encryption_key"] == ""

    # An hour far beyond a day is kept, as a 64-bit integer once it needs one.
    assert post_config(svc, {"password": key, "daily_hour": 3e9}).json() == {"success": True}
    assert stored_config(ferretdb)["daily_hour"] == bson.int64.Int64(3000000000)
    assert type(stored_config(ferretdb)["daily_hour"]) is bson.int64.Int64


def test_a_failed_save_is_reported_and_the_change_kept_in_memory(make_service, ferretdb):
    svc = make_service()
    before = stored_config(ferretdb)
    with ferretdb.down():
        r = post_config(svc, {"password": svc.key, "daily_hour": 7})
        body = r.json()
    assert body["success"] is False
    assert isinstance(body["error"], str) and body["error"].strip()
    assert "Schedule configuration updated" not in svc.log()
    assert stored_config(ferretdb)["daily_hour"] == before["daily_hour"]
    assert svc.get("/api/info").json()["config"]["daily_hour"] == 7


# --- GET /api/info ----------------------------------------------------------------


def info_pairs(svc):
    r = svc.get("/api/info")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json"
    return pairs(r.text)


def test_info_of_a_fresh_system(make_service, ferretdb):
    ferretdb.client["shop"]["orders"].insert_many([{"item": "pen", "qty": i} for i in range(50)])
    svc = make_service()
    before = dt.datetime.now()
    info_list = info_pairs(svc)
    keys = [k for k, _ in info_list]
    assert keys == sorted(keys)
    info = dict(info_list)
    assert keys == [
        "config",
        "databases",
        "host",
        "lastBackup",
        "mongoVersion",
        "nextBackup",
        "port",
        "storageUsed",
        "totalBackups",
        "totalSize",
    ]

    assert info["totalBackups"] == 0
    assert info["lastBackup"] == ""
    assert info["storageUsed"] == "0 B"
    assert info["host"] == f"127.0.0.1:{ferretdb.port}"
    assert info["port"] == str(svc.port)
    assert info["mongoVersion"] == ferretdb.client.server_info()["version"]
    assert info["databases"] == len(ferretdb.client.list_database_names())

    config = info["config"]
    assert [k for k, _ in config] == CONFIG_KEYS
    config = dict(config)
    assert config["encryption_key"] == ""
    assert config["_id"] == "main"
    assert config["hourly_interval"] == 1 and config["daily_hour"] == 2

    # Announced one interval after start, in local time.
    announced = dt.datetime.strptime(info["nextBackup"], "%Y-%m-%d %H:%M:%S")
    assert abs(announced - (before + dt.timedelta(hours=1))) < dt.timedelta(minutes=5)


def test_info_when_the_server_cannot_be_asked(make_service, ferretdb):
    svc = make_service()
    with ferretdb.down():
        r = svc.get("/api/info")
    assert r.status_code == 200
    info = r.json()
    assert (info["databases"], info["totalSize"], info["mongoVersion"]) == (0, "0 B", "unknown")
    assert info["host"] == f"127.0.0.1:{ferretdb.port}"
    assert info["config"]["port"] == str(svc.port)


def test_total_size_adds_up_the_servers_data_sizes(make_service, ferretdb):
    ferretdb.client["shop"]["orders"].insert_many([{"item": "pen" * 20, "qty": i} for i in range(200)])
    ferretdb.client["crm"]["people"].insert_one({"name": "Ada"})
    svc = make_service()
    info = svc.get("/api/info").json()
    total = 0
    for name in ferretdb.client.list_database_names():
        total += int(ferretdb.client[name].command("dbStats")["dataSize"])
    assert total > 0
    assert info["totalSize"] == format_size(total)


def test_storage_used_counts_the_archives_that_exist(make_service, ferretdb, tmp_path):
    coll = ferretdb.client["backup_manager"]["backups"]
    coll.delete_many({})
    created = dt.datetime(2024, 3, 1, 12, 0, 0, tzinfo=UTC)
    sizes = {"a": 1536, "b": 1024, "c": 100}
    for name, size in sizes.items():
        path = tmp_path / f"{name}.zip.enc"
        path.write_bytes(b"x" * size)
        coll.insert_one({"name": name, "size": "", "created_at": created, "databases": 1, "path": str(path),
                         "encrypted": True, "compressed": True})
    svc = make_service()
    (tmp_path / "c.zip.enc").unlink()
    info = svc.get("/api/info").json()
    assert info["totalBackups"] == 3
    assert info["storageUsed"] == format_size(1536 + 1024)
    # Loaded from the catalogue: shown in UTC.
    assert info["lastBackup"] == "2024-03-01 12:00:00"


def test_last_backup_is_local_after_a_run_and_utc_after_a_restart(make_service, ferretdb):
    ferretdb.client["shop"]["orders"].insert_one({"item": "pen"})
    svc = make_service(env={"TZ": "Asia/Kolkata"})
    ws = svc.ws()
    r = svc.post("/api/backup", json={"password": svc.key})
    assert r.json() == {"success": True}
    svc.events_until(ws, lambda e: e.get("type") == "backup_complete", timeout=120)

    doc = ferretdb.client["backup_manager"]["backups"].find_one({})
    created_utc = doc["created_at"].replace(tzinfo=UTC)
    kolkata = dt.timezone(dt.timedelta(hours=5, minutes=30))
    shown = dt.datetime.strptime(svc.get("/api/info").json()["lastBackup"], "%Y-%m-%d %H:%M:%S")
    # Set by this run, a moment after its record was made: local clock time.
    local_created = created_utc.astimezone(kolkata).replace(tzinfo=None)
    assert dt.timedelta(seconds=-1) <= shown - local_created < dt.timedelta(minutes=1)

    svc.restart()
    shown = svc.get("/api/info").json()["lastBackup"]
    assert shown == created_utc.strftime("%Y-%m-%d %H:%M:%S")
