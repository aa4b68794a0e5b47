"""Starts FerretDB and the kestrune binary for a benchmark, in a scratch
folder, and stops both afterwards.

    with running_service() as svc:      # svc.port, svc.workdir, svc.log()
        ...

As a program it starts both, prints "port <n>" and runs until stdin closes
(for shell scripts):  python bench/bench_service.py <<< "" & ...

Settings: KESTRUNE_BUILD_DIR (default <repo>/build) holds the binary;
KESTRUNE_FERRETDB comes from the environment or the env.sh of
scripts/setup.sh. Needs pymongo (the test venv has it)."""

import contextlib
import datetime
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import pymongo

REPO = pathlib.Path(__file__).resolve().parents[1]


def env_setting(name):
    if os.environ.get(name):
        return os.environ[name]
    cache = os.environ.get("KESTRUNE_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "kestrune")
    env_sh = pathlib.Path(cache) / "env.sh"
    if env_sh.exists():
        for line in env_sh.read_text().splitlines():
            if line.startswith(f"export {name}="):
                return line.split("=", 1)[1].strip().strip('"')
    sys.exit(f"{name} not set and no env.sh: run scripts/setup.sh")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, what, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} did not listen on {port}")


def stop(proc, timeout=10):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Service:
    def __init__(self, port, workdir, pid):
        self.port = port
        self.workdir = workdir
        self.pid = pid

    def cpu_seconds(self):
        """User plus system CPU time the service has used so far."""
        fields = pathlib.Path(f"/proc/{self.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def log(self):
        return (self.workdir / "kestrune.log").read_text(errors="replace")


@contextlib.contextmanager
def running_service(index_html=None):
    build = pathlib.Path(os.environ.get("KESTRUNE_BUILD_DIR") or REPO / "build")
    binary = build / "kestrune"
    if not os.access(binary, os.X_OK):
        sys.exit(f"{binary} not built (set KESTRUNE_BUILD_DIR)")
    base = pathlib.Path(tempfile.mkdtemp(prefix="kestrune-bench-"))
    ferret = service = None
    try:
        fport = free_port()
        (base / "ferret").mkdir()
        ferret = subprocess.Popen(
            [env_setting("KESTRUNE_FERRETDB"), "--handler=sqlite", f"--sqlite-url=file:{base / 'ferret'}/",
             f"--state-dir={base / 'ferret'}", f"--listen-addr=127.0.0.1:{fport}",
             "--telemetry=disable", "--debug-addr=-", "--log-level=error"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        wait_port(fport, ferret, "FerretDB")

        port = free_port()
        uri = f"mongodb://127.0.0.1:{fport}/"
        client = pymongo.MongoClient(uri, serverSelectionTimeoutMS=10000)
        client["backup_manager"]["config"].replace_one({"_id": "main"}, {
            "_id": "main", "backup_path": str(base / "backups"), "mongo_host": f"127.0.0.1:{fport}",
            "port": str(port), "hourly_interval": 1, "daily_hour": 2, "enable_hourly": False,
            "enable_daily": False, "enable_realtime": False, "encryption_key": "bench-key",
            "updated_at": datetime.datetime.now(datetime.timezone.utc)}, upsert=True)
        client.close()

        workdir = base / "work"
        workdir.mkdir()
        shutil.copyfile(index_html or REPO / "index.html", workdir / "index.html")
        env = dict(os.environ, KESTRUNE_MONGODB_URI=uri)
        with open(workdir / "kestrune.log", "wb") as err:
            service = subprocess.Popen([str(binary)], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=err)
        wait_port(port, service, "kestrune")
        yield Service(port, workdir, service.pid)
    finally:
        stop(service)
        stop(ferret)
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    page = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else None
    with running_service(page) as svc:
        print(f"port {svc.port}", flush=True)
        sys.stdin.read()
