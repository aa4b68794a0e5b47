"""Start-up of the real binary: the process log it writes while coming up,
and how it ends when it can't listen or can't reach its MongoDB."""

import datetime as dt
import os
import pathlib
import re
import signal
import socket

import pytest

STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
LINE = re.compile(rf"^({STAMP})(.*)$")
# A zone far from UTC and not a whole number of hours off it, so that a log
# stamped in UTC (or with a rounded offset) can't pass for local time.
ZONE = "Asia/Kathmandu"
ZONE_OFFSET = dt.timedelta(hours=5, minutes=45)

STARTED = "System initialized successfully"


def log_lines(text):
    """(stamp, message) of every line; fails on a line without the stamp."""
    out = []
    for line in text.splitlines():
        m = LINE.match(line)
        assert m, f"log line without the date-and-time prefix: {line!r}"
        out.append((m.group(1).strip(), m.group(2)))
    return out


def local_now():
    return (dt.datetime.now(dt.timezone.utc) + ZONE_OFFSET).replace(tzinfo=None)


def test_startup_lines_in_order_with_local_time_stamps(make_service):
    before = local_now().replace(microsecond=0)
    svc = make_service(env={"TZ": ZONE})
    log = svc.wait_log(f"[success] {STARTED}")
    after = local_now()

    lines = log_lines(log)
    messages = [m for _, m in lines]
    first = messages.index(f"🚀 Kestrune started on http://localhost:{svc.port}")
    assert messages[first:first + 4] == [
        f"🚀 Kestrune started on http://localhost:{svc.port}",
        "📦 Backups encrypted with secure server-side validation",
        "\u2699\ufe0f Config loaded from MongoDB",
        f"[success] {STARTED}",
    ]
    for stamp, message in lines:
        when = dt.datetime.strptime(stamp, "%Y/%m/%d %H:%M:%S")
        assert before <= when <= after, f"{message!r} stamped {stamp}, not local time ({ZONE})"

    # The log is standard error only, and the process goes on serving.
    assert svc.stdout() == ""
    assert svc.proc.poll() is None


def listening_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("", 0))
    s.listen()
    return s


@pytest.mark.parametrize("port", ["taken", "99999", "not-a-port"])
def test_unusable_port_ends_with_server_failed(make_service, port):
    holder = None
    if port == "taken":
        holder = listening_socket()
        port = str(holder.getsockname()[1])
    try:
        svc = make_service(config={"port": port}, wait=False)
        assert svc.wait_exit() == 1
    finally:
        if holder is not None:
            holder.close()

    messages = [m for _, m in log_lines(svc.log())]
    # Everything before the server starts still happens, in order; then the
    # failure is the last line.
    assert f"🚀 Kestrune started on http://localhost:{port}" in messages
    assert messages.index(f"[success] {STARTED}") == len(messages) - 2
    assert re.fullmatch(r"Server failed: .+", messages[-1]), messages[-1]


def test_malformed_connection_string_is_fatal_at_once(make_service):
    svc = make_service(mongodb_uri="not-a-mongodb-uri", wait=False)
    assert svc.wait_exit() == 1
    messages = [m for _, m in log_lines(svc.log())]
    assert len(messages) == 1
    assert re.fullmatch(r"Failed to connect to MongoDB: .+", messages[0]), messages[0]


def test_unreachable_server_is_noticed_by_the_config_read(make_service):
    # Nothing listens at this port: setting the client up still succeeds,
    # and it is the configuration read that gives up (after its retry).
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        dead_port = s.getsockname()[1]
    svc = make_service(mongodb_uri=f"mongodb://127.0.0.1:{dead_port}/", wait=False)
    assert svc.wait_exit(timeout=60) == 1
    messages = [m for _, m in log_lines(svc.log())]
    assert not [m for m in messages if m.startswith("Failed to connect to MongoDB")]
    assert re.fullmatch(r"Error loading config: .+, retrying\.\.\.", messages[0]), messages
    assert re.fullmatch(r"Cannot connect to MongoDB config: .+", messages[-1]), messages
    assert not [m for m in messages if "Kestrune started" in m]


@pytest.mark.parametrize("ending", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_stopped_service_leaves_no_driver_shared_memory_behind(make_service, ending):
    # With its counters on, the driver names a /dev/shm segment after the
    # process; a stop by signal skips the driver's own clean-up, and each
    # leftover later made a process with the same pid warn at load time.
    shm = pathlib.Path("/dev/shm")
    assert shm.is_dir()
    svc = make_service(env={"MONGOC_DISABLE_SHM": None})
    segment = shm / f"mongoc-{svc.proc.pid}"
    os.kill(svc.proc.pid, ending)
    svc.proc.wait(timeout=30)
    assert not segment.exists()
    assert all(LINE.match(line) for line in svc.log().splitlines()), svc.log()
