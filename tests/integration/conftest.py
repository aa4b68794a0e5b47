"""The integration rig: a real FerretDB and the real kestrune binary.

Fixtures
  ferretdb      (module) FerretDB on a free loopback port, SQLite state in a
                temporary folder: .port .uri .client .start() .stop() .down() .drop_all()
  backups       (function) the "backups" collection, emptied before and after
  make_service  (function) factory that writes the configuration document,
                starts the binary in a fresh working directory and gives a
                Service; every service is stopped and the backup_manager
                database dropped on teardown
  tools_bin     (session) folder with the real mongodump and mongorestore

Helpers
  stub_tool(directory, name, script)  an executable /bin/sh stand-in tool
  free_port()                         a TCP port free at the time of asking
  OMIT                                as a value in make_service(config=...),
                                      leaves that key out of the document

Settings come from the environment: KESTRUNE_BUILD_DIR (default <repo>/build)
holds the binary; KESTRUNE_FERRETDB and KESTRUNE_TOOLS_BIN come from the
env.sh that scripts/setup.sh writes, which is read here when they are unset.
"""

import atexit
import contextlib
import datetime
import json
import os
import pathlib
import shutil
import signal
import socket
import stat
import subprocess
import time

import pymongo
import pytest
import requests
import websocket

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("KESTRUNE_BUILD_DIR") or REPO / "build")
BINARY = BUILD_DIR / "kestrune"
DEFAULT_KEY = "test-key"
DB_NAME = "backup_manager"
FIRST_START_PORT = 8013  # the port of a configuration created on first start

DEFAULT = object()  # make_service(index_html=DEFAULT): copy the repository's page
OMIT = object()     # make_service(config={"key": OMIT}): leave the key out

_STARTED = []  # every process the rig started, for the last-resort clean-up


# ---- environment ------------------------------------------------------------

def _setup_env():
    """KESTRUNE_* settings from the environment, else from setup's env.sh."""
    names = ("KESTRUNE_FERRETDB", "KESTRUNE_TOOLS_BIN")
    found = {n: os.environ[n] for n in names if os.environ.get(n)}
    if len(found) < len(names):
        cache = os.environ.get("KESTRUNE_CACHE") or os.path.join(
            os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "kestrune")
        env_sh = pathlib.Path(cache) / "env.sh"
        if env_sh.exists():
            for line in env_sh.read_text().splitlines():
                if line.startswith("export ") and "=" in line:
                    name, value = line[len("export "):].split("=", 1)
                    found.setdefault(name, value.strip().strip('"'))
    missing = [n for n in names if not found.get(n)]
    if missing:
        pytest.fail(f"{', '.join(missing)} not set and no env.sh found: run scripts/setup.sh", pytrace=False)
    return found


def free_port():
    """A TCP port that nothing listens on at the moment (on any interface)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("", 0))
        return s.getsockname()[1]


def _accepts(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def _spawn(args, cwd, env, stdout, stderr):
    # Own process group, so that stopping also ends whatever the process
    # started (tools, stand-in scripts) and nothing outlives the test.
    proc = subprocess.Popen(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=stdout, stderr=stderr, start_new_session=True)
    _STARTED.append(proc)
    return proc


def _end(proc, grace=10):
    """Stops a process group: SIGTERM, then SIGKILL after `grace` seconds."""
    if proc is None:
        return
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 10)):
        try:
            os.killpg(proc.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass
        try:
            proc.wait(timeout=wait)
            break
        except subprocess.TimeoutExpired:
            continue
    # The leader may be gone while others of its group still run.
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


@atexit.register
def _end_leftovers():
    for proc in _STARTED:
        if proc.poll() is None:
            _end(proc, grace=2)


# ---- FerretDB ---------------------------------------------------------------

class FerretDB:
    """One FerretDB process with its own SQLite state; stop() and start()
    keep the port and the data."""

    def __init__(self, binary, base):
        self.binary = binary
        self.base = pathlib.Path(base)
        self.port = free_port()
        self.uri = f"mongodb://127.0.0.1:{self.port}/"
        self.proc = None
        (self.base / "data").mkdir(parents=True, exist_ok=True)
        (self.base / "state").mkdir(parents=True, exist_ok=True)
        self.client = pymongo.MongoClient(self.uri, serverSelectionTimeoutMS=5000, connectTimeoutMS=2000)

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def log(self):
        path = self.base / "ferretdb.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def start(self, timeout=30):
        if self.running:
            return
        with open(self.base / "ferretdb.log", "ab") as log:
            self.proc = _spawn([
                str(self.binary),
                "--handler=sqlite",
                f"--sqlite-url=file:{self.base / 'data'}/",
                f"--state-dir={self.base / 'state'}",
                f"--listen-addr=127.0.0.1:{self.port}",
                "--telemetry=disable",
                "--debug-addr=-",
                "--log-level=warn",
            ], cwd=self.base, env=dict(os.environ), stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + timeout
        probe = pymongo.MongoClient(self.uri, serverSelectionTimeoutMS=500, connectTimeoutMS=500)
        try:
            while True:
                if self.proc.poll() is not None:
                    raise AssertionError(f"FerretDB exited with {self.proc.returncode}:\n{self.log()[-3000:]}")
                try:
                    probe.admin.command("ping")
                    return
                except pymongo.errors.PyMongoError:
                    if time.monotonic() > deadline:
                        self.stop()
                        raise AssertionError(f"FerretDB did not answer within {timeout}s:\n{self.log()[-3000:]}")
                    time.sleep(0.1)
        finally:
            probe.close()

    def stop(self):
        _end(self.proc)
        self.proc = None

    @contextlib.contextmanager
    def down(self):
        """Stops the server for the body of a with-block, then starts it
        again on the same port with the same data."""
        self.stop()
        try:
            yield
        finally:
            self.start()

    def drop_all(self):
        """Drops every database but admin, config and local."""
        for name in self.client.list_database_names():
            if name not in ("admin", "config", "local"):
                self.client.drop_database(name)


@pytest.fixture(scope="module")
def ferretdb(tmp_path_factory):
    server = FerretDB(_setup_env()["KESTRUNE_FERRETDB"], tmp_path_factory.mktemp("ferretdb"))
    server.start()
    try:
        yield server
    finally:
        server.client.close()
        server.stop()


@pytest.fixture
def backups(ferretdb):
    """The "backups" collection of the service's database, empty before and
    after the test."""
    coll = ferretdb.client["backup_manager"]["backups"]
    coll.delete_many({})
    yield coll
    coll.delete_many({})


@pytest.fixture(scope="session")
def tools_bin():
    path = pathlib.Path(_setup_env()["KESTRUNE_TOOLS_BIN"])
    for tool in ("mongodump", "mongorestore"):
        assert os.access(path / tool, os.X_OK), f"{path / tool} missing: run scripts/setup.sh"
    return path


def stub_tool(directory, name, script):
    """Writes an executable /bin/sh script `name` into `directory` and gives
    its path. A script without a #! line gets "#!/bin/sh" in front."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    if not script.startswith("#!"):
        script = "#!/bin/sh\n" + script
    path = directory / name
    path.write_text(script)
    path.chmod(0o755)
    return path


# ---- the service --------------------------------------------------------------

class Service:
    """One kestrune process in its own working directory."""

    LOG = "kestrune.log"         # standard error: the process log
    STDOUT = "kestrune.stdout"

    def __init__(self, workdir, port, env, key, config):
        self.workdir = pathlib.Path(workdir)
        self.port = port
        self.url = f"http://127.0.0.1:{port}"
        self.env = env
        self.key = key
        self.config = config          # the document written before start (None: none)
        self.proc = None
        self.previous_logs = []       # process logs of earlier runs (restart)
        self._sockets = []

    # process

    def start(self, wait=True, timeout=30):
        assert self.proc is None or self.proc.poll() is not None, "already running"
        if not os.access(BINARY, os.X_OK):
            pytest.fail(f"{BINARY} not built (set KESTRUNE_BUILD_DIR or build into {BUILD_DIR})", pytrace=False)
        log_path = self.workdir / self.LOG
        if log_path.exists():
            self.previous_logs.append(log_path.read_text(errors="replace"))
        with open(log_path, "wb") as err, open(self.workdir / self.STDOUT, "ab") as out:
            self.proc = _spawn([str(BINARY)], cwd=self.workdir, env=self.env, stdout=out, stderr=err)
        if wait:
            self.wait_ready(timeout)
        return self

    def wait_ready(self, timeout=30):
        """Waits until the port accepts connections while the process runs."""
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise AssertionError(f"kestrune exited with {self.proc.returncode} before serving:\n{self.log()}")
            if self.port is not None and _accepts(self.port):
                if self.proc.poll() is None:
                    return
                continue
            if time.monotonic() > deadline:
                raise AssertionError(f"kestrune did not listen on {self.port} within {timeout}s:\n{self.log()}")
            time.sleep(0.05)

    def log(self):
        """The process log (standard error) of the current run so far."""
        path = self.workdir / self.LOG
        return path.read_text(errors="replace") if path.exists() else ""

    def stdout(self):
        path = self.workdir / self.STDOUT
        return path.read_text(errors="replace") if path.exists() else ""

    def wait_log(self, text, timeout=15):
        """Gives the log once it contains `text`; fails when the time is up or
        the process ended without writing it."""
        deadline = time.monotonic() + timeout
        while True:
            exited = self.proc is not None and self.proc.poll() is not None
            current = self.log()
            if text in current:
                return current
            if exited:
                raise AssertionError(f"kestrune exited ({self.proc.returncode}) without logging {text!r}:\n{current}")
            if time.monotonic() > deadline:
                raise AssertionError(f"{text!r} not logged within {timeout}s:\n{current}")
            time.sleep(0.05)

    def wait_exit(self, timeout=30):
        """The exit code once the process ends by itself; fails on time-out."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"kestrune still running after {timeout}s:\n{self.log()}") from None

    def stop(self):
        for ws in self._sockets:
            try:
                ws.close(timeout=1)
            except Exception:
                pass
        self._sockets.clear()
        _end(self.proc)

    def restart(self, wait=True):
        self.stop()
        return self.start(wait=wait)

    # HTTP and WebSocket

    def get(self, path, **kw):
        kw.setdefault("timeout", 60)
        kw.setdefault("allow_redirects", False)
        return requests.get(self.url + path, **kw)

    def post(self, path, json=None, data=None, **kw):
        kw.setdefault("timeout", 300)
        kw.setdefault("allow_redirects", False)
        return requests.post(self.url + path, json=json, data=data, **kw)

    def ws(self, origin=None, header=None, timeout=10, **kw):
        """A connected WebSocket on /ws. Without `origin` the client sends its
        default Origin (http://127.0.0.1:<port>); pass suppress_origin=True
        to send none."""
        sock = websocket.create_connection(f"ws://127.0.0.1:{self.port}/ws", origin=origin,
                                           header=header, timeout=timeout, **kw)
        self._sockets.append(sock)
        return sock

    def recv_event(self, ws, timeout=10):
        """The next text message, parsed; it must end with a newline."""
        ws.settimeout(timeout)
        try:
            opcode, data = ws.recv_data()
        except websocket.WebSocketTimeoutException:
            raise AssertionError(f"no WebSocket message within {timeout}s") from None
        assert opcode == websocket.ABNF.OPCODE_TEXT, f"expected a text message, got opcode {opcode}: {data!r}"
        text = data.decode("utf-8")
        assert text.endswith("\n"), f"message does not end with a newline: {text!r}"
        return json.loads(text)

    def events_until(self, ws, predicate, timeout=30):
        """Events up to and including the first for which predicate(event) holds."""
        deadline = time.monotonic() + timeout
        events = []
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"no matching event within {timeout}s; got {events}")
            try:
                event = self.recv_event(ws, timeout=remaining)
            except AssertionError as err:
                raise AssertionError(f"{err}; events so far: {events}") from None
            events.append(event)
            if predicate(event):
                return events


def _now_ms():
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.replace(microsecond=now.microsecond // 1000 * 1000)


def _write_file(path, content, mode=None):
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(content, str):
        content = content.encode()
    path.write_bytes(content)
    if mode is not None:
        path.chmod(mode)


@pytest.fixture
def make_service(ferretdb, tools_bin, tmp_path):
    """make_service(config=None, write_config=True, env=None, extra_path=None,
    index_html=DEFAULT, mongodb_uri=None, wait=True, cwd_files=None) -> Service

    config: overrides merged into the default document (OMIT drops a key).
    write_config=False: no document ("config" emptied): the first-start path.
    env: extra environment (a None value removes that variable).
    extra_path: folders put on PATH before the real tools.
    index_html: DEFAULT copies the repository's page, None leaves it out,
    str/bytes is written as the page.
    cwd_files: {name: content or (content, mode)} more files in the working dir.
    """
    services = []

    def factory(config=None, write_config=True, env=None, extra_path=None, index_html=DEFAULT,
                mongodb_uri=None, wait=True, cwd_files=None):
        workdir = tmp_path / f"service{len(services) + 1}"
        workdir.mkdir()
        port = free_port()

        doc = None
        collection = ferretdb.client[DB_NAME]["config"]
        if write_config:
            doc = {
                "_id": "main",
                "backup_path": str(workdir / "backups"),
                "mongo_host": f"127.0.0.1:{ferretdb.port}",
                "port": str(port),
                "hourly_interval": 1,
                "daily_hour": 2,
                "enable_hourly": False,
                "enable_daily": False,
                "enable_realtime": False,
                "encryption_key": DEFAULT_KEY,
                "updated_at": _now_ms(),
            }
            for k, v in (config or {}).items():
                if v is OMIT:
                    doc.pop(k, None)
                else:
                    doc[k] = v
            collection.replace_one({"_id": "main"}, doc, upsert=True)
        else:
            collection.delete_many({})

        if index_html is DEFAULT:
            page = REPO / "index.html"
            if page.exists():
                shutil.copyfile(page, workdir / "index.html")
        elif index_html is not None:
            _write_file(workdir / "index.html", index_html)
        for name, entry in (cwd_files or {}).items():
            content, mode = entry if isinstance(entry, tuple) else (entry, None)
            _write_file(workdir / name, content, mode)

        full_env = {k: v for k, v in os.environ.items()
                    if k not in ("KESTRUNE_ENCRYPTION_KEY", "KESTRUNE_ENCRYPTION_KEY_FILE")}
        path_dirs = [str(p) for p in (extra_path or [])] + [str(tools_bin)]
        full_env["PATH"] = os.pathsep.join(path_dirs + [os.environ.get("PATH", "/usr/bin:/bin")])
        full_env["KESTRUNE_MONGODB_URI"] = mongodb_uri or ferretdb.uri
        # The driver's shared-memory counters are off under test: a leftover
        # /dev/shm/mongoc-<pid> of some other program on this host would make
        # the driver warn, unformatted, before the service's first line.
        # test_startup.py turns them back on where that file is the subject.
        full_env["MONGOC_DISABLE_SHM"] = "1"
        for k, v in (env or {}).items():
            if v is None:
                full_env.pop(k, None)
            else:
                full_env[k] = str(v)

        if doc is not None:
            key = doc.get("encryption_key", DEFAULT_KEY)
            try:
                service_port = int(doc.get("port"))
            except (TypeError, ValueError):
                service_port = None
        else:
            key = full_env.get("KESTRUNE_ENCRYPTION_KEY")
            service_port = FIRST_START_PORT  # a created configuration's port

        service = Service(workdir, service_port, full_env, key, doc)
        services.append(service)
        service.start(wait=wait)
        return service

    yield factory

    for service in services:
        service.stop()
    if not ferretdb.running:
        ferretdb.start()
    ferretdb.client.drop_database(DB_NAME)
