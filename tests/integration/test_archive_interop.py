"""Interoperability of encrypted backup archives with other ZIP tools.

The archive is a 12-byte nonce, the AES-256-GCM ciphertext of a ZIP archive
and the 16-byte tag, under SHA-256 of the key. These tests open what the
packer writes with Python's zipfile and Info-ZIP's unzip, and seal ZIP
archives written by Python's zipfile (ZIP64, stored entries, data
descriptors, Windows backslash names) for the unpacker.

The command-line front is <KESTRUNE_BUILD_DIR>/bench/kestrune-archive.
"""

import hashlib
import io
import os
import pathlib
import shutil
import stat
import subprocess
import zipfile
import zlib

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("KESTRUNE_BUILD_DIR") or REPO / "build")
CLI = BUILD_DIR / "bench" / "kestrune-archive"
KEY = "interop key \u00e9"  # the key's UTF-8 bytes are hashed as they are


def seal(plain: bytes, key: str = KEY) -> bytes:
    nonce = os.urandom(12)
    return nonce + AESGCM(hashlib.sha256(key.encode()).digest()).encrypt(nonce, plain, None)


def unseal(sealed: bytes, key: str = KEY) -> bytes:
    return AESGCM(hashlib.sha256(key.encode()).digest()).decrypt(sealed[:12], sealed[12:], None)


def cli(*args):
    if not CLI.exists():
        pytest.fail(f"{CLI} is missing: build the kestrune-archive target")
    return subprocess.run([str(CLI), *args], capture_output=True, text=True)


def tree(root: pathlib.Path):
    """{relative path: bytes, or None for a directory}"""
    out = {}
    for p in sorted(root.rglob("*")):
        rel = p.relative_to(root).as_posix()
        out[rel] = None if p.is_dir() else p.read_bytes()
    return out


def bson_like(n: int, seed: int) -> bytes:
    """Compressible, not trivially: field names repeat, values vary."""
    out = bytearray()
    x = seed
    while len(out) < n:
        x = (x * 6364136223846793005 + 1442695040888963407) % 2**64
        out += b"\x02status\x00\x08\x00\x00\x00shipped\x00\x12amount\x00" + x.to_bytes(8, "little")
    return bytes(out[:n])


@pytest.fixture
def dump(tmp_path):
    d = tmp_path / "backup_20240301_140509"
    files = {
        "shop/orders.bson": bson_like(3 * 1024 * 1024 + 123, 1),  # several Deflate chunks
        "shop/orders.metadata.json": b'{"indexes":[]}',
        "shop/Coupons.bson": bson_like(5000, 2),
        "shop/empty.bson": b"",
        "caf\u00e9/men\u00fc.bson": bson_like(100, 3),
        "oplog.bson": b"",
    }
    for rel, data in files.items():
        (d / rel).parent.mkdir(parents=True, exist_ok=True)
        (d / rel).write_bytes(data)
    (d / "emptydb").mkdir()
    return d


def test_packed_archive_opens_with_zipfile_and_unzip(dump, tmp_path):
    expected = tree(dump)
    r = cli("pack", KEY, str(dump))
    assert r.returncode == 0, r.stderr
    archive = pathlib.Path(str(dump) + ".zip.enc")
    assert not dump.exists()
    assert stat.S_IMODE(archive.stat().st_mode) == 0o644 & ~current_umask()

    plain = unseal(archive.read_bytes())
    assert len(plain) + 28 == archive.stat().st_size
    zf = zipfile.ZipFile(io.BytesIO(plain))
    assert zf.testzip() is None
    names = [i.filename for i in zf.infolist()]
    assert names == ["caf\u00e9/", "caf\u00e9/men\u00fc.bson", "emptydb/", "oplog.bson",
                     "shop/", "shop/Coupons.bson", "shop/empty.bson", "shop/orders.bson",
                     "shop/orders.metadata.json"]
    for info in zf.infolist():
        assert (info.create_system, info.create_version, info.extract_version) == (0, 20, 20)
        assert info.date_time == (1980, 0, 0, 0, 0, 0)
        assert info.external_attr == 0 and info.extra == b"" and info.comment == b""
        utf8 = 0x800 if not info.filename.isascii() else 0
        if info.is_dir():
            assert (info.compress_type, info.flag_bits, info.CRC, info.file_size) == (0, utf8, 0, 0)
            assert expected[info.filename.rstrip("/")] is None
        else:
            assert (info.compress_type, info.flag_bits) == (zipfile.ZIP_DEFLATED, 0x8 | utf8)
            assert zf.read(info) == expected[info.filename]

    plain_zip = tmp_path / "plain.zip"
    plain_zip.write_bytes(plain)
    t = subprocess.run(["unzip", "-t", str(plain_zip)], capture_output=True, text=True, errors="replace")
    assert t.returncode == 0, t.stdout + t.stderr
    assert "No errors detected" in t.stdout


def current_umask():
    m = os.umask(0)
    os.umask(m)
    return m


class Unseekable(io.RawIOBase):
    """A write-only stream zipfile cannot seek in, so it writes data descriptors."""

    def __init__(self):
        self.buf = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.buf += b
        return len(b)


def python_zip(variant):
    """A ZIP archive written by Python's zipfile, and the tree it should unpack to."""
    big = bson_like(2 * 1024 * 1024, 7)
    files = {"db/coll.bson": big, "db/coll.metadata.json": b"{}", "db/empty.bson": b"", "top.bson": b"t" * 999}
    want = {"db": None, **files}
    sink = Unseekable() if variant == "descriptors" else io.BytesIO()
    method = zipfile.ZIP_STORED if variant == "stored" else zipfile.ZIP_DEFLATED
    with zipfile.ZipFile(sink, "w", compression=method, compresslevel=6) as zf:
        zf.writestr(zipfile.ZipInfo("db/"), b"")
        for name, data in files.items():
            if variant == "backslashes":
                name = name.replace("/", "\\")
            info = zipfile.ZipInfo(name, date_time=(2024, 3, 1, 14, 5, 9))
            info.compress_type = method
            if variant == "backslashes":
                info.create_system = 0  # written on Windows: MS-DOS attributes
            else:
                info.external_attr = 0o640 << 16
            if variant == "zip64":
                with zf.open(info, "w", force_zip64=True) as w:
                    w.write(data)
            else:
                zf.writestr(info, data)
    raw = bytes(sink.buf if variant == "descriptors" else sink.getvalue())
    return raw, want


@pytest.fixture
def small_zip64_limits(monkeypatch):
    """Makes zipfile write ZIP64 records (extra fields, end records) for small archives."""
    monkeypatch.setattr(zipfile, "ZIP64_LIMIT", 1000)
    monkeypatch.setattr(zipfile, "ZIP_FILECOUNT_LIMIT", 2)


@pytest.mark.parametrize("variant", ["deflated", "stored", "descriptors", "backslashes", "zip64"])
def test_zip_written_by_python_unpacks(variant, tmp_path, request):
    if variant == "zip64":
        request.getfixturevalue("small_zip64_limits")
    raw, want = python_zip(variant)
    if variant == "zip64":
        assert b"PK\x06\x06" in raw and b"PK\x06\x07" in raw  # the end records are really there
    if variant == "descriptors":
        assert b"PK\x07\x08" in raw
    archive = tmp_path / "backup_20240101_000000.zip.enc"
    archive.write_bytes(seal(raw))

    r = cli("unpack", KEY, str(archive))
    assert r.returncode == 0, r.stderr
    out = pathlib.Path(r.stdout.strip())
    assert out == tmp_path / "backup_20240101_000000_temp"
    assert tree(out) == want
    mode = 0o666 if variant == "backslashes" else 0o640
    assert stat.S_IMODE((out / "db" / "coll.bson").stat().st_mode) == mode & ~current_umask()
    # Nothing else beside the archive: the temporary plain file is gone.
    assert sorted(p.name for p in tmp_path.iterdir()) == [archive.name, out.name]


def test_round_trip_through_the_cli_and_a_wrong_key(dump, tmp_path):
    expected = tree(dump)
    assert cli("pack", KEY, str(dump)).returncode == 0
    archive = str(dump) + ".zip.enc"
    wrong = cli("unpack", "not the key", archive)
    assert wrong.returncode == 1
    assert wrong.stderr.strip() == "cipher: message authentication failed"
    assert sorted(p.name for p in tmp_path.iterdir()) == [pathlib.Path(archive).name]
    r = cli("unpack", KEY, archive)
    assert r.returncode == 0, r.stderr
    assert tree(pathlib.Path(r.stdout.strip())) == expected


def test_file_past_4_gib_takes_real_zip64_records(tmp_path):
    dump = tmp_path / "backup_big"
    (dump / "db").mkdir(parents=True)
    huge = dump / "db" / "huge.bson"
    with open(huge, "wb") as f:  # sparse: zeros cost no disk until unpacked
        f.truncate((4 << 30) + 12345)
        f.seek(1 << 32)
        f.write(b"past the 32-bit offset")
    (dump / "db" / "zz.bson").write_bytes(b"after the huge entry")
    r = cli("pack-keep", KEY, str(dump), str(tmp_path / "big.zip.enc"))
    assert r.returncode == 0, r.stderr

    plain = unseal((tmp_path / "big.zip.enc").read_bytes())
    (tmp_path / "plain.zip").write_bytes(plain)
    zf = zipfile.ZipFile(tmp_path / "plain.zip")
    info = zf.getinfo("db/huge.bson")
    # The sizes live in the ZIP64 extra field; the entry needs version 4.5.
    assert info.file_size == huge.stat().st_size and info.extract_version == 45
    assert zf.read("db/zz.bson") == b"after the huge entry"
    t = subprocess.run(["unzip", "-tq", str(tmp_path / "plain.zip")], capture_output=True, text=True)
    assert t.returncode == 0, t.stdout + t.stderr

    r = cli("unpack", KEY, str(tmp_path / "big.zip.enc"))
    assert r.returncode == 0, r.stderr
    out = pathlib.Path(r.stdout.strip()) / "db" / "huge.bson"
    try:
        assert out.stat().st_size == huge.stat().st_size
        with open(out, "rb") as f:
            f.seek(1 << 32)
            assert f.read(22) == b"past the 32-bit offset"
    finally:
        shutil.rmtree(out.parent.parent, ignore_errors=True)  # 4 GiB of real blocks
