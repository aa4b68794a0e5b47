"""Backup runs that would share a name, and a restore and a database listing
of the same backup at the same time."""

import datetime as dt
import os
import threading
import time

from backup_ops import FAKE_DUMP, connect, is_type, logs, recorded_runs


def stamp(t):
    return "backup_" + t.strftime("%Y%m%d_%H%M%S")


def test_two_requests_in_one_second_give_two_backups(make_service, ferretdb):
    ferretdb.client["kt_conc"].items.insert_many([{"_id": i} for i in range(50)])
    svc = make_service()
    ws = connect(svc)
    for _ in range(2):
        assert svc.post("/api/backup", json={"password": svc.key}).json() == {"success": True}
    events = svc.events_until(ws, is_type("backup_complete"), timeout=120)
    events += svc.events_until(ws, is_type("backup_complete"), timeout=120)

    records = [e["data"]["backup"] for e in events if e["type"] == "backup_complete"]
    names = [r["name"] for r in records]
    assert len(set(names)) == 2 and names == sorted(names)
    for r in records:
        assert os.path.isfile(r["path"])
    assert sorted(os.listdir(svc.workdir / "backups")) == sorted(n + ".zip.enc" for n in names)
    stored = sorted(d["name"] for d in ferretdb.client["backup_manager"]["backups"].find({}))
    assert stored == sorted(names)

    # One run at a time: the second starts after the first has completed.
    messages = [e.get("message") or e["type"] for e in events if e["type"] != "backup_progress"]
    starts = [i for i, m in enumerate(messages) if m == "Starting backup process..."]
    first_done = messages.index("backup_complete")
    assert len(starts) == 2 and starts[0] < first_done < starts[1]


def test_a_run_skips_names_already_taken_in_the_catalogue_or_on_disk(make_service, ferretdb, tmp_path):
    # Every second from now for a while is taken, in turns by a catalogue
    # record, a dump directory and an archive, so the run must take the
    # first second after them.
    now = dt.datetime.now().replace(microsecond=0)
    window = [now + dt.timedelta(seconds=i) for i in range(40)]
    elsewhere = tmp_path / "elsewhere.zip.enc"
    elsewhere.write_bytes(b"kept")
    coll = ferretdb.client["backup_manager"]["backups"]
    coll.delete_many({})
    coll.insert_many([{"name": stamp(t), "size": "4 B", "created_at": dt.datetime(2024, 1, 1), "databases": 0,
                       "path": str(elsewhere), "encrypted": True, "compressed": True}
                      for i, t in enumerate(window) if i % 3 == 0])

    def taken_on_disk(workdir):
        backups = workdir / "backups"
        backups.mkdir(exist_ok=True)
        for i, t in enumerate(window):
            if i % 3 == 1:
                (backups / stamp(t)).mkdir()
                (backups / stamp(t) / "keep").write_text("mine")
            elif i % 3 == 2:
                (backups / (stamp(t) + ".zip.enc")).write_bytes(b"not ours")

    svc = make_service(cwd_files={"mongodump": (FAKE_DUMP, 0o755)})
    taken_on_disk(svc.workdir)  # looked at when the run starts
    ws = connect(svc)
    assert svc.post("/api/backup", json={"password": svc.key}).json() == {"success": True}
    record = svc.events_until(ws, is_type("backup_complete"), timeout=60)[-1]["data"]["backup"]

    assert record["name"] == stamp(window[-1] + dt.timedelta(seconds=1))
    backups = svc.workdir / "backups"
    for i, t in enumerate(window):
        if i % 3 == 1:
            assert (backups / stamp(t) / "keep").read_text() == "mine"
        elif i % 3 == 2:
            assert (backups / (stamp(t) + ".zip.enc")).read_bytes() == b"not ours"
    assert elsewhere.read_bytes() == b"kept"
    assert coll.count_documents({"name": record["name"]}) == 1


# Holds the unpacked directory for a while, then checks that it is still
# whole: an operation that removed or rewrote it meanwhile makes it fail.
SLOW_RESTORE = """#!/bin/sh
for last; do :; done
before=$(cd "$last" && find . | sort)
touch ./restore-started
sleep 2
after=$(cd "$last" && find . | sort)
[ -n "$before" ] && [ "$before" = "$after" ] || { echo "extraction directory changed under me"; exit 1; }
"""


def test_restore_and_listing_of_one_backup_at_the_same_time(make_service):
    svc = make_service(cwd_files={"mongodump": (FAKE_DUMP, 0o755), "mongorestore": (SLOW_RESTORE, 0o755)})
    ws = connect(svc)
    assert svc.post("/api/backup", json={"password": svc.key}).json() == {"success": True}
    name = svc.events_until(ws, is_type("backup_complete"), timeout=60)[-1]["data"]["backup"]["name"]
    assert recorded_runs(svc.workdir, "mongodump")

    results = {}

    def do_restore():
        results["restore"] = svc.post("/api/restore", json={"backup": name, "databases": [], "mode": "full",
                                                           "password": svc.key}, timeout=60).json()

    restoring = threading.Thread(target=do_restore)
    restoring.start()
    started = svc.workdir / "restore-started"
    while not started.exists() and restoring.is_alive():
        time.sleep(0.05)
    listing = svc.get(f"/api/backups/{name}/databases", timeout=60).json()
    restoring.join(60)

    assert results["restore"] == {"success": True}
    assert listing == {"databases": ["db1", "db2"], "success": True}
    assert sorted(os.listdir(svc.workdir / "backups")) == [f"{name}.zip.enc"]
    assert logs(svc.events_until(ws, lambda e: e.get("message", "").startswith("Restore completed")))[-1] == \
        ("success", f"Restore completed from {name}")
