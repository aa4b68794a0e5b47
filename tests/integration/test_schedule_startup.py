"""Start-up of the backup schedules with stored values they can't run with:
the process says why in its log, leaves that schedule off and keeps serving."""


def test_unrunnable_schedule_values_are_reported_and_not_started(make_service):
    svc = make_service(config={"enable_hourly": True, "hourly_interval": 0, "enable_daily": True, "daily_hour": -1})
    log = svc.wait_log("System initialized successfully")
    assert "Hourly backups not started: hourly_interval must be at least 1 hour, got 0" in log
    assert "Daily backups not started: daily_hour must not be negative, got -1" in log
    assert svc.get("/api/info").status_code == 200


def test_runnable_schedule_values_start_quietly(make_service):
    svc = make_service(config={"enable_hourly": True, "hourly_interval": 3, "enable_daily": True, "daily_hour": 30})
    log = svc.wait_log("System initialized successfully")
    assert "not started" not in log
    assert svc.proc.poll() is None
