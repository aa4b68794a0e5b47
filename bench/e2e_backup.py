#!/usr/bin/env python3
"""End-to-end backup and restore of a large database, measured.

Starts its own FerretDB and the kestrune binary in a scratch folder, fills
three databases with generated documents (about 4 KiB each, --gib GiB of
BSON in all), then through the API: one manual backup and, after the
databases have been dropped, one full restore. Reports

  mongodump      "Starting backup process..." -> "Compressing and encrypting backup..."
  packing        "Compressing and encrypting backup..." -> "Backup completed successfully"
  unpacking      "Decrypting backup..." -> "Performing full restore..."
  mongorestore   "Performing full restore..." -> "Restore completed from ..."
  restore        the whole POST /api/restore request

(times are when the live feed delivered each event) and the service's peak
resident memory (VmHWM of /proc/<pid>/status, reset through clear_refs before
each phase). Document counts are compared after the restore.

Not part of the test suite. Usage (with the test venv, which has pymongo and
websocket-client):

  KESTRUNE_BUILD_DIR=build $KESTRUNE_VENV/bin/python bench/e2e_backup.py [--gib 1.1] [--keep]
"""

import argparse
import datetime
import json
import os
import pathlib
import queue
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import bson
import pymongo
import requests
import websocket

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_service import env_setting, free_port, stop, wait_port  # noqa: E402

REPO = pathlib.Path(__file__).resolve().parents[1]
KEY = "bench-key"
WORDS = ("alpha bravo cedar delta ember falcon garnet harbor indigo juniper kepler lumen marble nectar onyx "
         "pepper quartz raven sierra timber umber velvet willow xenon yonder zephyr amber basil cobalt dune").split()
# database, collection, share of the total
PLAN = [("bench_shop", "orders", 0.55), ("bench_shop", "customers", 0.10),
        ("bench_logs", "events", 0.25), ("bench_crm", "notes", 0.10)]


def make_doc(r, i):
    """About 4 KiB: text from a small vocabulary (compresses well), a random
    token and numbers (compress poorly), nested fields and an array."""
    return {
        "_id": i,
        "title": " ".join(r.choice(WORDS) for _ in range(6)),
        "token": "%032x" % r.getrandbits(128),
        "amount": r.randint(0, 10 ** 9) / 100,
        "when": datetime.datetime(2024, 1, 1) + datetime.timedelta(seconds=r.randint(0, 10 ** 8)),
        "lines": [{"sku": f"S{r.randint(0, 99999)}", "qty": r.randint(1, 9), "price": r.random() * 100}
                  for _ in range(r.randint(3, 12))],
        "body": " ".join(r.choice(WORDS) for _ in range(r.randint(350, 650))),
        "blob": r.randbytes(r.randint(200, 900)),
    }


def load(client, total_bytes):
    counts, written = {}, 0
    for n, (db, coll, share) in enumerate(PLAN):
        r = random.Random(n)
        target, size, i, batch = int(total_bytes * share), 0, 0, []
        c = client[db][coll]
        while size < target:
            doc = make_doc(r, i)
            size += len(bson.encode(doc))
            batch.append(doc)
            i += 1
            if len(batch) == 500:
                c.insert_many(batch, ordered=False)
                batch = []
        if batch:
            c.insert_many(batch, ordered=False)
        counts[f"{db}.{coll}"] = i
        written += size
        print(f"  loaded {db}.{coll}: {i} documents, {size / 2 ** 20:.0f} MiB", file=sys.stderr, flush=True)
    return counts, written


def vm_hwm_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def reset_peak(pid):
    # "5" resets the peak resident set size to the current one.
    pathlib.Path(f"/proc/{pid}/clear_refs").write_text("5")


class Feed:
    """Reads the live feed on a thread, stamping each event on arrival."""

    def __init__(self, port):
        self.ws = websocket.create_connection(f"ws://127.0.0.1:{port}/ws", timeout=None)
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                text = self.ws.recv()
            except Exception:
                return
            self.events.put((time.monotonic(), json.loads(text)))

    def wait(self, predicate, timeout=7200):
        """(time, event) of the first event matching, and every event before it."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            t, e = self.events.get(timeout=max(1, deadline - time.monotonic()))
            seen.append((t, e))
            if predicate(e):
                return t, e, seen


def message_is(text, prefix=False):
    return lambda e: e.get("type") == "log" and (e.get("message", "").startswith(text) if prefix
                                                 else e.get("message") == text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gib", type=float, default=1.1, help="GiB of BSON documents to load")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = ap.parse_args()

    binary = (pathlib.Path(os.environ.get("KESTRUNE_BUILD_DIR") or REPO / "build") / "kestrune").resolve()
    if not os.access(binary, os.X_OK):
        sys.exit(f"{binary} not built (set KESTRUNE_BUILD_DIR)")
    tools = env_setting("KESTRUNE_TOOLS_BIN")
    base = pathlib.Path(tempfile.mkdtemp(prefix="kestrune-e2e-"))
    ferret = service = None
    results = {}
    try:
        fport = free_port()
        (base / "ferret").mkdir()
        ferret = subprocess.Popen(
            [env_setting("KESTRUNE_FERRETDB"), "--handler=sqlite", f"--sqlite-url=file:{base / 'ferret'}/",
             f"--state-dir={base / 'ferret'}", f"--listen-addr=127.0.0.1:{fport}", "--telemetry=disable",
             "--debug-addr=-", "--log-level=error"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(fport, ferret, "FerretDB", timeout=60)
        uri = f"mongodb://127.0.0.1:{fport}/"
        client = pymongo.MongoClient(uri, serverSelectionTimeoutMS=10000)

        t0 = time.monotonic()
        counts, loaded = load(client, int(args.gib * 2 ** 30))
        results["load_s"] = round(time.monotonic() - t0, 1)
        results["documents"] = sum(counts.values())
        results["bson_mib"] = round(loaded / 2 ** 20)

        port = free_port()
        client["backup_manager"]["config"].replace_one({"_id": "main"}, {
            "_id": "main", "backup_path": str(base / "backups"), "mongo_host": f"127.0.0.1:{fport}",
            "port": str(port), "hourly_interval": 1, "daily_hour": 2, "enable_hourly": False,
            "enable_daily": False, "enable_realtime": False, "encryption_key": KEY,
            "updated_at": datetime.datetime.now(datetime.timezone.utc)}, upsert=True)
        work = base / "work"
        work.mkdir()
        env = dict(os.environ, KESTRUNE_MONGODB_URI=uri, PATH=tools + os.pathsep + os.environ.get("PATH", ""))
        with open(base / "kestrune.log", "wb") as err:
            service = subprocess.Popen([str(binary)], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=err)
        wait_port(port, service, "kestrune", timeout=60)
        url = f"http://127.0.0.1:{port}"
        feed = Feed(port)
        feed.wait(message_is("Connected to Kestrune"))

        # Backup.
        reset_peak(service.pid)
        posted = time.monotonic()
        assert requests.post(url + "/api/backup", json={"password": KEY}).json() == {"success": True}
        t_start, _, _ = feed.wait(message_is("Starting backup process..."))
        t_pack, _, _ = feed.wait(message_is("Compressing and encrypting backup..."))
        t_done, _, seen = feed.wait(lambda e: e.get("type") == "backup_complete"
                                    or message_is("Backup failed", prefix=True)(e))
        if seen[-1][1].get("type") != "backup_complete":
            sys.exit(f"backup failed: {seen[-1][1]}")
        record = seen[-1][1]["data"]["backup"]
        results["backup_peak_rss_mib"] = round(vm_hwm_kib(service.pid) / 1024)
        results["mongodump_s"] = round(t_pack - t_start, 1)
        results["packing_s"] = round(t_done - t_pack, 1)
        results["backup_total_s"] = round(t_done - posted, 1)
        results["archive_mib"] = round(os.path.getsize(record["path"]) / 2 ** 20)
        results["archive_size_text"] = record["size"]

        for db in {db for db, _, _ in PLAN}:
            client.drop_database(db)

        # Full restore.
        reset_peak(service.pid)
        posted = time.monotonic()
        r = requests.post(url + "/api/restore", json={"backup": record["name"], "databases": [], "mode": "full",
                                                       "password": KEY}, timeout=None)
        answered = time.monotonic()
        if r.json() != {"success": True}:
            sys.exit(f"restore failed: {r.text}")
        results["restore_peak_rss_mib"] = round(vm_hwm_kib(service.pid) / 1024)
        t_dec, _, _ = feed.wait(message_is("Decrypting backup..."))
        t_full, _, _ = feed.wait(message_is("Performing full restore..."))
        t_end, _, _ = feed.wait(message_is("Restore completed from", prefix=True))
        results["unpacking_s"] = round(t_full - t_dec, 1)
        results["mongorestore_s"] = round(t_end - t_full, 1)
        results["restore_total_s"] = round(answered - posted, 1)

        restored = {f"{db}.{c}": client[db][c].estimated_document_count() for db, c, _ in PLAN}
        results["counts_match"] = restored == counts
        print(json.dumps(results, indent=2))
        if not results["counts_match"]:
            sys.exit(f"document counts differ: {restored} != {counts}")
    finally:
        stop(service, timeout=20)
        stop(ferret, timeout=20)
        if args.keep:
            print(f"scratch kept in {base}", file=sys.stderr)
        else:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
