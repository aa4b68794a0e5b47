"""Helpers shared by the backup, restore and endpoint tests: reading the live
feed, opening archives the way the service seals them, and the scripted
stand-ins for mongodump and mongorestore."""

import datetime as dt
import hashlib
import io
import json
import re
import zipfile

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

NAME_RE = re.compile(r"^backup_\d{8}_\d{6}$")
RECORD_KEYS = ["name", "size", "created_at", "databases", "path", "encrypted", "compressed"]


def is_log(message, level=None):
    return lambda e: (e.get("type") == "log" and e.get("message") == message
                      and (level is None or e.get("level") == level))


def is_type(kind):
    return lambda e: e.get("type") == kind


def logs(events):
    """(level, message) of every log event, in order."""
    return [(e["level"], e["message"]) for e in events if e.get("type") == "log"]


def progress_values(events):
    return [e["data"]["progress"] for e in events if e.get("type") == "backup_progress"]


def connect(svc):
    """A feed connection whose own greeting has been read."""
    ws = svc.ws()
    svc.events_until(ws, is_log("Connected to Kestrune", "success"))
    return ws


def fence(svc, ws):
    """Every event `ws` receives up to now. A second connection makes the
    service greet all clients, so the greeting marks the present moment in
    the feed; the events before it are returned (the greeting is not)."""
    other = svc.ws()
    try:
        events = svc.events_until(ws, is_log("Connected to Kestrune", "success"))
    finally:
        other.close()
    return events[:-1]


def collect_backup_run(svc, ws, timeout=120):
    """Events of one backup run up to its completion, continued until the
    progress announcer has sent 100 (it runs on its own clock)."""
    events = svc.events_until(ws, is_type("backup_complete"), timeout=timeout)
    if 100 not in progress_values(events):
        events += svc.events_until(
            ws, lambda e: e.get("type") == "backup_progress" and e["data"]["progress"] == 100, timeout=30)
    return events


def format_size(n):
    if n < 1024:
        return f"{n} B"
    q, exp = n // 1024, 0
    while q >= 1024:
        q //= 1024
        exp += 1
    return "%.1f %sB" % (n / 1024 ** (exp + 1), "KMGTPE"[exp])


def open_archive(path, key):
    """The plain ZIP inside a sealed archive: nonce, AES-256-GCM, tag."""
    data = open(path, "rb").read()
    plain = AESGCM(hashlib.sha256(key.encode()).digest()).decrypt(data[:12], data[12:], None)
    return zipfile.ZipFile(io.BytesIO(plain))


def top_level_dirs(zf):
    return sorted({n.split("/")[0] for n in zf.namelist() if n.endswith("/") and n.count("/") == 1})


def rfc3339_millis(text):
    """Milliseconds since the epoch of an RFC 3339 time with up to nine
    fractional digits, the part below a millisecond cut off."""
    m = re.match(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d{1,9}))?(Z|[+-]\d\d:\d\d)$", text)
    assert m, text
    zone = "+00:00" if m.group(3) == "Z" else m.group(3)
    whole = dt.datetime.fromisoformat(m.group(1) + zone)
    frac = (m.group(2) or "").ljust(9, "0")
    return int(whole.timestamp()) * 1000 + int(frac[:3])


def unix_millis(naive_utc):
    """Milliseconds since the epoch of a datetime pymongo read back (UTC)."""
    return int(naive_utc.replace(tzinfo=dt.timezone.utc).timestamp()) * 1000 + naive_utc.microsecond // 1000


def pairs(text):
    """A JSON body parsed with member order kept."""
    return json.loads(text, object_pairs_hook=lambda kv: kv)


# --- scripted stand-ins -----------------------------------------------------

# Appends its arguments, one per line, and a separator to ./<name>.args in
# the service's working directory (the tool's working directory).
RECORD_ARGS = 'printf "%s\\n" "$@" >> "./{name}.args"; echo ---- >> "./{name}.args"\n'


def recorded_runs(workdir, name):
    """The argument lists recorded by a stand-in, one list per run."""
    path = workdir / f"{name}.args"
    if not path.exists():
        return []
    chunks = path.read_text().split("----\n")
    return [c.splitlines() for c in chunks[:-1]]


# mongodump that writes a small dump into its --out directory: databases db1
# and db2, a hidden directory and a plain file at the top.
FAKE_DUMP = """#!/bin/sh
""" + RECORD_ARGS.format(name="mongodump") + """
out=""
while [ $# -gt 0 ]; do [ "$1" = "--out" ] && out="$2"; shift; done
mkdir -p "$out/db1" "$out/db2" "$out/.hidden"
printf 'one' > "$out/db1/c1.bson"
printf 'two' > "$out/db2/c2.bson"
printf 'plain' > "$out/plainfile"
"""

# mongorestore that records its arguments and what its last argument (the
# directory or file to restore) held at the time; it fails with exit status 3
# while ./restore-fails exists.
RECORDING_RESTORE = """#!/bin/sh
""" + RECORD_ARGS.format(name="mongorestore") + """
for last; do :; done
if [ -e "$last" ]; then (cd "$last" 2>/dev/null && find . | sort) >> ./mongorestore.seen; echo "== $last" >> ./mongorestore.seen
else echo "missing $last" >> ./mongorestore.seen; fi
if [ -e ./restore-fails ]; then echo "restore went wrong"; echo "details on stderr" >&2; exit 3; fi
"""
