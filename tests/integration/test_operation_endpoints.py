"""The validate, backup and restore endpoints at the HTTP level: body
decoding, exact reply bodies, and which events and process-log lines each
answer brings."""

import json

from backup_ops import connect, fence, logs

INVALID_FORMAT = '{"error":"Invalid request format","success":false}\n'


def raw_post(svc, path, body):
    return svc.post(path, data=body.encode() if isinstance(body, str) else body,
                    headers={"Content-Type": "text/plain"})


def new_log(svc, before):
    """Process-log lines written since `before` was read."""
    log = svc.log()
    assert log.startswith(before)
    return log[len(before):]


def test_validate_answers_and_echoes_the_action(make_service):
    svc = make_service()
    ws = connect(svc)
    key = svc.key
    cases = [
        (json.dumps({"password": key}), '{"action":"","success":true}\n'),
        (json.dumps({"password": "wrong", "action": "delete"}), '{"action":"delete","success":false}\n'),
        (json.dumps({"password": key + " "}), '{"action":"","success":false}\n'),
        (json.dumps({"Password": key, "ACTION": "restore"}), '{"action":"restore","success":true}\n'),
        (json.dumps({"password": key, "action": "<b>&"}), '{"action":"\\u003cb\\u003e\\u0026","success":true}\n'),
        (json.dumps({"password": key, "unknown": [1, {"x": 2}]}) + " trailing", '{"action":"","success":true}\n'),
        ("null", '{"action":"","success":false}\n'),
        (json.dumps({"password": 123}), INVALID_FORMAT),
        (json.dumps({"password": key, "action": False}), INVALID_FORMAT),
        ("", INVALID_FORMAT),
        ("[1]", INVALID_FORMAT),
        ('{"password":', INVALID_FORMAT),
    ]
    fence(svc, ws)
    log_before = svc.log()
    for body, reply in cases:
        r = raw_post(svc, "/api/validate", body)
        assert r.status_code == 200, body
        assert r.headers["Content-Type"] == "application/json"
        assert r.text == reply, body
    assert fence(svc, ws) == []
    # Only the fence's own greeting reached the process log.
    assert [line.split(" ", 2)[2] for line in new_log(svc, log_before).splitlines()] == \
        ["[success] Connected to Kestrune"]


def test_backup_with_a_body_that_does_not_decode(make_service):
    svc = make_service()
    ws = connect(svc)
    for body in (json.dumps({"password": 123}), "", "[]", '{"password": "test-key"'):
        r = raw_post(svc, "/api/backup", body)
        assert r.text == INVALID_FORMAT, body
    assert fence(svc, ws) == []
    assert not (svc.workdir / "backups").exists() or list((svc.workdir / "backups").iterdir()) == []


def test_backup_with_a_wrong_password_answers_then_reports(make_service):
    svc = make_service()
    ws = connect(svc)
    r = svc.post("/api/backup", json={"password": "wrong"})
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json"
    assert r.text == '{"error":"invalid password","success":false}\n'
    assert fence(svc, ws) == [{"type": "log", "data": None, "message": "Invalid password attempt for backup",
                               "level": "error"}]
    log = svc.wait_log("Invalid backup password attempt")
    event_line = log.index("[error] Invalid password attempt for backup\n")
    assert log.index("Invalid backup password attempt\n") > event_line
    assert "Starting backup process" not in log
    assert not (svc.workdir / "backups").exists() or list((svc.workdir / "backups").iterdir()) == []


def test_restore_with_a_body_that_does_not_decode_is_a_plain_400(make_service):
    svc = make_service()
    ws = connect(svc)
    for body in ("", "   ", '{"backup": "b", "databases": "db1"}', '{"databases": [1]}', '{"password": 5}', "7",
                 "{"):
        r = raw_post(svc, "/api/restore", body)
        assert r.status_code == 400, body
        assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
        assert r.headers["X-Content-Type-Options"] == "nosniff"
        assert r.text.endswith("\n") and r.text.strip(), body
    assert fence(svc, ws) == []


def test_restore_of_null_body_is_a_restore_with_every_field_empty(make_service):
    svc = make_service()
    ws = connect(svc)
    r = raw_post(svc, "/api/restore", "null")
    assert r.status_code == 200
    assert r.text == '{"error":"invalid password","success":false}\n'
    assert logs(fence(svc, ws)) == [("error", "Invalid password for restore")]
