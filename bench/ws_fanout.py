"""Live-feed fan-out on loopback.

Fan-out: CLIENTS WebSocket clients connect one after another (each waits for
its own greeting before the next connects). Every client must receive its own
greeting and the greeting of every later client, in order and byte for byte:
CLIENTS*(CLIENTS+1)/2 writes in all. Reports the total time.

Stalled client: one client stops reading (a tiny receive buffer, never read) while a
second client keeps reading and events keep coming. The broadcaster waits at
most the write bound (10 s) for the stalled client, then drops it; reports the
longest gap the reading client saw between two events, and that the stalled
client was dropped.

    $KESTRUNE_VENV/bin/python bench/ws_fanout.py [clients]      (default 1000)

Starts its own FerretDB and service (see bench_service.py)."""

import asyncio
import base64
import os
import resource
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_service import running_service  # noqa: E402

GREETING = b'{"type":"log","data":null,"message":"Connected to Kestrune","level":"success"}\n'
WRITE_BOUND = 10.0


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


async def ws_connect(port, rcvbuf=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.setblocking(False)
    await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port))
    reader, writer = await asyncio.open_connection(sock=sock)
    key = base64.b64encode(os.urandom(16)).decode()
    writer.write((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: Upgrade\r\n"
                  f"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n\r\n").encode())
    head = await reader.readuntil(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 101 "):
        raise RuntimeError(f"upgrade refused: {head!r}")
    return reader, writer


def split_frames(buf):
    """The complete unfragmented frames at the front of buf as (opcode,
    payload), and the bytes left over."""
    frames, pos = [], 0
    while len(buf) - pos >= 2:
        b0, b1 = buf[pos], buf[pos + 1]
        n, head = b1 & 0x7F, 2
        if n == 126:
            if len(buf) - pos < 4:
                break
            n, head = struct.unpack_from("!H", buf, pos + 2)[0], 4
        elif n == 127:
            if len(buf) - pos < 10:
                break
            n, head = struct.unpack_from("!Q", buf, pos + 2)[0], 10
        if len(buf) - pos < head + n:
            break
        if not b0 & 0x80:
            raise RuntimeError("fragmented message")
        frames.append((b0 & 0x0F, bytes(buf[pos + head:pos + head + n])))
        pos += head + n
    return frames, buf[pos:]


class Client:
    def __init__(self, index, reader, writer):
        self.index = index
        self.reader = reader
        self.writer = writer
        self.received = 0
        self.bad = None
        self.arrivals = []
        self.got = asyncio.Event()  # set at every message

    async def run(self, keep_times=False):
        """Reads messages until the stream ends; every one must be a text
        message, and a greeting unless keep_times (any event then)."""
        buf = b""
        try:
            while True:
                data = await self.reader.read(1 << 16)
                if not data:
                    return
                frames, buf = split_frames(buf + data)
                now = time.monotonic()
                for opcode, payload in frames:
                    if opcode != 1 or (payload != GREETING and not keep_times):
                        self.bad = (opcode, payload)
                        return
                    self.received += 1
                    if keep_times:
                        self.arrivals.append(now)
                if frames:
                    self.got.set()
        except ConnectionError:
            return


async def fanout(port, count):
    clients, tasks = [], []
    start = time.monotonic()
    for i in range(count):
        reader, writer = await ws_connect(port)
        c = Client(i, reader, writer)
        clients.append(c)
        tasks.append(asyncio.create_task(c.run()))
        while c.received == 0:  # its own greeting: the next may connect
            c.got.clear()
            await asyncio.wait_for(c.got.wait(), 60)
            if c.bad:
                raise RuntimeError(f"client {i} got {c.bad!r}")
    # Client i is owed its own greeting and those of the count-1-i after it.
    deadline = time.monotonic() + 120
    while any(c.received < count - c.index for c in clients):
        if time.monotonic() > deadline:
            short = [(c.index, c.received, count - c.index) for c in clients if c.received < count - c.index]
            raise RuntimeError(f"{len(short)} clients short of greetings, e.g. {short[:5]}")
        await asyncio.sleep(0.01)
    elapsed = time.monotonic() - start
    await asyncio.sleep(0.5)  # nothing more may come
    extra = [c.index for c in clients if c.received != count - c.index or c.bad]
    if extra:
        raise RuntimeError(f"clients with wrong messages: {extra[:10]}")
    for c in clients:
        c.writer.close()
    for t in tasks:
        t.cancel()
    return elapsed, sum(c.received for c in clients)


async def http_post(reader, writer, path, body):
    writer.write(f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                 f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
    head = await reader.readuntil(b"\r\n\r\n")
    length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
    await reader.readexactly(length)


async def stalled_client(port, limit=90.0, senders=4):
    """Events as fast as the service takes them while one client never reads,
    until the reading client has seen the stall pass (or `limit` seconds).
    The stalled client's socket buffers must fill before a write to it
    blocks, which takes some megabytes of events on loopback. Gives (longest
    gap between two events at the reading client, events sent, events the
    reading client got, events the stalled client got before the end of its
    stream, whether its stream ended)."""
    reading_r, reading_w = await ws_connect(port)
    reading = Client(0, reading_r, reading_w)
    task = asyncio.create_task(reading.run(keep_times=True))
    await asyncio.wait_for(reading.got.wait(), 30)   # its own greeting
    stalled_r, stalled_w = await ws_connect(port, rcvbuf=4096)  # not read until the end
    while reading.received < 2:                      # the stalled client's greeting
        reading.got.clear()
        await asyncio.wait_for(reading.got.wait(), 30)
    base = reading.received

    def longest_gap():
        times = reading.arrivals[base:]
        return max((b - a for a, b in zip(times, times[1:])), default=0.0)

    # Each refused backup request makes one event, sent after its answer.
    body = b'{"password":"not the key"}'
    sent = 0
    stop = False

    async def sender():
        nonlocal sent
        r, w = await asyncio.open_connection("127.0.0.1", port)
        while not stop:
            await http_post(r, w, "/api/backup", body)
            sent += 1
        w.close()

    senders_done = asyncio.gather(*(sender() for _ in range(senders)))
    start = time.monotonic()
    # Until a gap of more than half the bound has been seen and events have
    # flowed again for a couple of seconds after it.
    while time.monotonic() - start < limit:
        await asyncio.sleep(0.5)
        if longest_gap() > WRITE_BOUND / 2 and time.monotonic() - reading.arrivals[-1] < 0.5:
            await asyncio.sleep(2)
            break
    stop = True
    await senders_done
    deadline = time.monotonic() + 120
    while reading.received - base < sent and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    got = reading.received - base
    gap = longest_gap()

    # The stalled client now reads: what was buffered for it, then the end of
    # its stream if the server dropped it (it would wait for more otherwise).
    stalled = Client(1, stalled_r, stalled_w)
    ended = False
    try:
        await asyncio.wait_for(stalled.run(keep_times=True), 30)
        ended = True
    except asyncio.TimeoutError:
        pass
    task.cancel()
    for w in (reading_w, stalled_w):
        w.close()
    return gap, sent, got, stalled.received, ended


async def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    limit = raise_fd_limit()
    if limit < 2 * count + 100:
        sys.exit(f"fd limit {limit} too low for {count} clients")
    with running_service() as svc:
        cpu = svc.cpu_seconds()
        elapsed, writes = await fanout(svc.port, count)
        cpu = svc.cpu_seconds() - cpu
        print(f"fan-out: {count} clients connected one after another, {writes} greetings delivered "
              f"(every client its own and all later ones, in order) in {elapsed:.2f} s "
              f"({writes / elapsed:,.0f} writes/s); service CPU {cpu:.2f} s")
        gap, sent, got, stalled_got, ended = await stalled_client(svc.port)
        print(f"stalled client: {sent} events sent; the reading client got {got}, the longest gap between "
              f"two of them {gap:.2f} s (write bound {WRITE_BOUND:.0f} s); the stalled client got {stalled_got} "
              f"and was {'dropped (its stream ended)' if ended else 'NOT dropped'}")


if __name__ == "__main__":
    asyncio.run(main())
