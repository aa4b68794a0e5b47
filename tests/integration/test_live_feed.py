"""The live feed over real WebSocket connections: greetings to every client,
the wire form, client messages that keep or end a connection, control
frames, refused upgrades and broken clients."""

import base64
import hashlib
import os
import socket
import struct

import pytest
import websocket

GREETING = b'{"type":"log","data":null,"message":"Connected to Kestrune","level":"success"}\n'
KEY = base64.b64encode(b"0123456789abcdef").decode()


@pytest.fixture
def service(make_service):
    return make_service()


def recv_raw(ws, timeout=10):
    ws.settimeout(timeout)
    return ws.recv_data()


def assert_closed(ws, timeout=10):
    """The server ends the connection: reading fails (greetings that were
    already on their way may come first) and does not time out."""
    ws.settimeout(timeout)
    with pytest.raises((websocket.WebSocketConnectionClosedException, ConnectionError)):
        for _ in range(100):
            opcode, _ = ws.recv_data()
            assert opcode == websocket.ABNF.OPCODE_TEXT


def upgrade_request(service, method="GET", drop=(), extra=None):
    headers = {
        "Host": f"127.0.0.1:{service.port}",
        "Connection": "Upgrade",
        "Upgrade": "websocket",
        "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": KEY,
    }
    for name in drop:
        headers.pop(name)
    headers.update(extra or {})
    head = f"{method} /ws HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n"
    return head.encode()


def exchange(service, request, head_only=False, timeout=10):
    """Sends raw bytes and gives the server's answer: its head and as much
    body as its Content-Length says (none for a HEAD request)."""
    with socket.create_connection(("127.0.0.1", service.port), timeout=timeout) as s:
        s.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = next((int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")), 0)
        while not head_only and len(body) < length:
            body += s.recv(65536)
        return data


def parse(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


def test_greeting_reaches_every_client_in_wire_form(service):
    a = service.ws()
    assert recv_raw(a) == (websocket.ABNF.OPCODE_TEXT, GREETING)
    b = service.ws()
    assert recv_raw(a) == (websocket.ABNF.OPCODE_TEXT, GREETING)
    assert recv_raw(b) == (websocket.ABNF.OPCODE_TEXT, GREETING)
    c = service.ws(suppress_origin=True)
    for ws in (a, b, c):
        assert recv_raw(ws) == (websocket.ABNF.OPCODE_TEXT, GREETING)
    log = service.wait_log("[success] Connected to Kestrune")
    assert log.count("[success] Connected to Kestrune") == 3
    assert "[success] System initialized successfully" in log


def test_handshake_answer(service):
    with socket.create_connection(("127.0.0.1", service.port), timeout=10) as s:
        s.sendall(upgrade_request(service, extra={"Sec-WebSocket-Extensions": "permessage-deflate",
                                                  "Sec-WebSocket-Protocol": "chat"}))
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(4096)
    status, headers, _ = parse(data)
    assert status == 101
    assert headers["upgrade"].lower() == "websocket"
    assert "upgrade" in headers["connection"].lower()
    # RFC 6455: base64(SHA-1(key + GUID))
    want = base64.b64encode(hashlib.sha1((KEY + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
    assert headers["sec-websocket-accept"] == want
    # No subprotocol, no extension, nothing else.
    assert set(headers) == {"upgrade", "connection", "sec-websocket-accept"}


@pytest.mark.parametrize("message, opcode, keeps", [
    ("{}", websocket.ABNF.OPCODE_TEXT, True),
    ("null", websocket.ABNF.OPCODE_TEXT, True),
    ('{"other": [1, 2], "data": {"x": 1}}', websocket.ABNF.OPCODE_TEXT, True),
    ('{"type": "x", "message": null} and then anything', websocket.ABNF.OPCODE_TEXT, True),
    (b'{"type": "ping"}', websocket.ABNF.OPCODE_BINARY, True),
    ("hello", websocket.ABNF.OPCODE_TEXT, False),
    ("", websocket.ABNF.OPCODE_TEXT, False),
    ("   ", websocket.ABNF.OPCODE_TEXT, False),
    ('"text"', websocket.ABNF.OPCODE_TEXT, False),
    ("42", websocket.ABNF.OPCODE_TEXT, False),
    ("[]", websocket.ABNF.OPCODE_TEXT, False),
    ('{"type": 1}', websocket.ABNF.OPCODE_TEXT, False),
    ('{"level": {}}', websocket.ABNF.OPCODE_TEXT, False),
    (b"\x00\x01", websocket.ABNF.OPCODE_BINARY, False),
])
def test_client_message_keeps_or_ends_the_connection(service, message, opcode, keeps):
    client = service.ws()
    assert recv_raw(client)[1] == GREETING
    client.send(message, opcode)
    if keeps:
        # Still in the set: the next client's greeting reaches it.
        probe = service.ws()
        assert recv_raw(client) == (websocket.ABNF.OPCODE_TEXT, GREETING)
        assert recv_raw(probe)[1] == GREETING
        client.send("{}")
        service.ws()
        assert recv_raw(client)[1] == GREETING
    else:
        assert_closed(client)


def test_ping_and_close_are_answered(service):
    client = service.ws()
    recv_raw(client)
    client.ping(b"are you there")
    opcode, frame = client.recv_data_frame(control_frame=True)
    assert opcode == websocket.ABNF.OPCODE_PONG
    assert frame.data == b"are you there"

    client.send_close(status=4001, reason=b"bye")
    opcode, frame = client.recv_data_frame(control_frame=True)
    assert opcode == websocket.ABNF.OPCODE_CLOSE
    assert struct.unpack("!H", frame.data[:2])[0] == 4001


@pytest.mark.parametrize("method, drop, extra, status, reason", [
    ("GET", ("Connection", "Upgrade"), None, 400, "Bad Request"),
    ("GET", ("Upgrade",), None, 400, "Bad Request"),
    ("GET", (), {"Connection": "keep-alive"}, 400, "Bad Request"),
    ("POST", (), None, 405, "Method Not Allowed"),
    ("HEAD", (), None, 405, "Method Not Allowed"),
    ("GET", (), {"Sec-WebSocket-Version": "8"}, 400, "Bad Request"),
    ("GET", (), {"Origin": "http://evil.example"}, 403, "Forbidden"),
    ("GET", (), {"Origin": "http://127.0.0.1"}, 403, "Forbidden"),
    ("GET", (), {"Origin": "http://[broken"}, 403, "Forbidden"),
    ("GET", ("Sec-WebSocket-Key",), None, 400, "Bad Request"),
    ("GET", (), {"Sec-WebSocket-Key": "c2hvcnQ="}, 400, "Bad Request"),
])
def test_refused_upgrade(service, method, drop, extra, status, reason):
    watcher = service.ws()
    assert recv_raw(watcher)[1] == GREETING

    answer = exchange(service, upgrade_request(service, method, drop, extra), head_only=method == "HEAD")
    got_status, headers, body = parse(answer)
    assert got_status == status
    assert headers["sec-websocket-version"] == "13"
    assert headers["content-type"] == "text/plain; charset=utf-8"
    assert headers["x-content-type-options"] == "nosniff"
    if method != "HEAD":
        assert body == (reason + "\n").encode()
    service.wait_log("WebSocket upgrade failed: ")

    # No event came of it: the watcher's next event is the next greeting.
    service.ws()
    assert recv_raw(watcher)[1] == GREETING


def test_plain_get_of_the_feed_is_400(service):
    res = service.get("/ws")
    assert res.status_code == 400
    assert res.content == b"Bad Request\n"
    assert res.headers["Sec-Websocket-Version"] == "13"


def test_origin_of_the_same_host_passes_whatever_its_case(service):
    client = service.ws(origin=f"HTTP://127.0.0.1:{service.port}")
    assert recv_raw(client)[1] == GREETING
    with pytest.raises(websocket.WebSocketBadStatusException) as refused:
        service.ws(origin=f"http://localhost:{service.port}")
    assert refused.value.status_code == 403


def test_data_before_the_answer_closes_without_answer(service):
    with socket.create_connection(("127.0.0.1", service.port), timeout=10) as s:
        s.sendall(upgrade_request(service) + b"\x81\x00")
        assert s.recv(4096) == b""
    service.wait_log("WebSocket upgrade failed: ")


def test_broken_client_is_dropped_and_others_go_on(service):
    a = service.ws()
    assert recv_raw(a)[1] == GREETING

    # A client that vanishes without a close frame (reset).
    broken = service.ws()
    recv_raw(broken)
    recv_raw(a)
    broken.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    broken.sock.close()

    # A client that completed the handshake and then went silent mid-frame.
    with socket.create_connection(("127.0.0.1", service.port), timeout=10) as raw:
        raw.sendall(upgrade_request(service))
        data = b""
        while b"\r\n\r\n" not in data:
            data += raw.recv(4096)
        raw.sendall(b"\x81\x85" + os.urandom(2))  # half a masked frame header, then gone
    assert recv_raw(a)[1] == GREETING  # the raw client's greeting

    for _ in range(3):
        b = service.ws()
        assert recv_raw(a)[1] == GREETING
        assert recv_raw(b)[1] == GREETING


def test_every_client_gets_every_later_greeting(service):
    clients = []
    for n in range(20):
        clients.append(service.ws())
        for c in clients:
            assert recv_raw(c) == (websocket.ABNF.OPCODE_TEXT, GREETING)
