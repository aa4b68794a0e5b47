"""Runs tests/tools/store_probe (built beside the binary) against a server:
it performs one store operation in a fresh process and prints the outcome as
JSON, so tests can see the in-memory catalogue and the store's own writes."""

import json
import os
import pathlib
import struct
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("KESTRUNE_BUILD_DIR") or REPO / "build")
PROBE = BUILD_DIR / "tests" / "tools" / "store_probe"


class ProbeRun:
    def __init__(self, proc):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.log = proc.stderr  # the process log
        self.result = json.loads(proc.stdout) if proc.returncode == 0 and proc.stdout.strip() else None


def run_probe(uri, *args, env=None, cwd=None, timeout=30):
    if not os.access(PROBE, os.X_OK):
        pytest.fail(f"{PROBE} not built (ninja store_probe in {BUILD_DIR})", pytrace=False)
    full_env = {k: v for k, v in os.environ.items()
                if k not in ("KESTRUNE_ENCRYPTION_KEY", "KESTRUNE_ENCRYPTION_KEY_FILE")}
    full_env["KESTRUNE_MONGODB_URI"] = uri
    full_env.update(env or {})
    proc = subprocess.run([str(PROBE), *[str(a) for a in args]], env=full_env, cwd=cwd,
                          capture_output=True, text=True, timeout=timeout)
    return ProbeRun(proc)


_FIXED_SIZES = {0x01: 8, 0x07: 12, 0x08: 1, 0x09: 8, 0x0A: 0, 0x10: 4, 0x11: 8, 0x12: 8, 0x13: 16}


def layout(raw):
    """(key, type byte) of each top-level member of a BSON document."""
    out, pos = [], 4
    while raw[pos] != 0:
        kind = raw[pos]
        end = raw.index(b"\x00", pos + 1)
        out.append((raw[pos + 1:end].decode(), kind))
        pos = end + 1
        if kind in _FIXED_SIZES:
            pos += _FIXED_SIZES[kind]
        elif kind in (0x02, 0x0D, 0x0E):            # string-like: int32 length + bytes
            pos += 4 + struct.unpack_from("<i", raw, pos)[0]
        elif kind in (0x03, 0x04):                  # document, array: length includes itself
            pos += struct.unpack_from("<i", raw, pos)[0]
        elif kind == 0x05:                          # binary: length, subtype, bytes
            pos += 5 + struct.unpack_from("<i", raw, pos)[0]
        else:
            raise AssertionError(f"unexpected BSON type {kind:#x} for {out[-1][0]}")
    return out
