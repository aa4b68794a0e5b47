"""The HTTP front door over real HTTP: path cleaning, 301/404/405, the page,
HEAD, the body limit. Requests whose exact bytes matter go over raw sockets,
because HTTP client libraries normalise paths."""

import http.client
import json
import re
import socket

import pytest


def raw(service, method, target, headers=None, body=None):
    """(status, headers as a dict with lower-case names, body bytes) of one
    request sent exactly as given."""
    conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=30)
    try:
        conn.putrequest(method, target, skip_host=False, skip_accept_encoding=True)
        for name, value in (headers or {}).items():
            conn.putheader(name, value)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        res = conn.getresponse()
        data = res.read()
        return res.status, {k.lower(): v for k, v in res.getheaders()}, data
    finally:
        conn.close()


def raw_bytes(service, request_bytes):
    """Everything the server sends for `request_bytes` until it closes."""
    with socket.create_connection(("127.0.0.1", service.port), timeout=30) as s:
        s.sendall(request_bytes)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


@pytest.fixture
def service(make_service):
    return make_service()


@pytest.mark.parametrize("target, location", [
    ("//api/info", "/api/info"),
    ("/api/./info", "/api/info"),
    ("/api/x/../info?a=1&b=%20c", "/api/info?a=1&b=%20c"),
    ("/api/info/.", "/api/info"),
    ("/api/info/./", "/api/info/"),
    ("//", "/"),
    ("/..", "/"),
    ("/a%2F%2Fb", "/a/b"),  # cleaned in decoded form
])
def test_unclean_path_redirects(service, target, location):
    status, headers, body = raw(service, "POST", target, body=b'{"password":"test-key"}')
    assert status == 301
    assert headers["location"] == location
    assert body == b""


def test_redirect_runs_no_handler(service):
    # A backup request with a wrong password emits an event once answered;
    # the same request at an unclean path must reach no handler.
    ws = service.ws()
    service.recv_event(ws)  # own greeting
    status, headers, _ = raw(service, "POST", "//api/backup", body=b'{"password":"wrong"}')
    assert status == 301 and headers["location"] == "/api/backup"
    service.ws()  # the next event on the feed must be this client's greeting
    assert service.recv_event(ws)["message"] == "Connected to Kestrune"

    status, _, _ = raw(service, "POST", "/api/backup", body=b'{"password":"wrong"}')
    assert status == 200
    assert service.recv_event(ws)["message"] == "Invalid password attempt for backup"


@pytest.mark.parametrize("target", [
    "/index.html", "/favicon.ico", "/api", "/api/info/", "/api/backups/",
    "/api/backups/a/b/databases", "/api/backups/a%2Fb/databases", "/ws/", "/API/INFO",
])
def test_unknown_path_is_404(service, target):
    status, headers, body = raw(service, "GET", target)
    assert status == 404
    assert body == b"404 page not found\n"
    assert headers["content-type"] == "text/plain; charset=utf-8"
    assert headers["x-content-type-options"] == "nosniff"
    assert headers["content-length"] == str(len(body))


@pytest.mark.parametrize("method, target", [
    ("GET", "/api/backup"),
    ("POST", "/api/backups"),
    ("GET", "/api/validate"),
    ("HEAD", "/api/info"),
    ("post", "/api/backup"),
    ("Get", "/api/info"),
    ("DELETE", "/api/backups/b1/databases"),
    ("GET", "/api/backup/delete"),
])
def test_method_mismatch_is_405_with_empty_body(service, method, target):
    status, headers, body = raw(service, method, target)
    assert status == 405
    assert body == b""
    assert set(headers) <= {"date", "content-length"}, headers
    assert headers.get("content-length", "0") == "0"


def test_every_method_serves_the_page(make_service):
    page = "<!doctype html><title>page</title>\n\u00e9\u2028<b>&</b>"
    service = make_service(index_html=page)
    for method in ("GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "BREW", "get"):
        status, headers, body = raw(service, method, "/", body=b"ignored" if method == "POST" else None)
        assert status == 200, method
        assert headers["content-type"] == "text/html", method
        assert body == page.encode(), method
    status, headers, body = raw(service, "GET", "/?x=1")
    assert status == 200 and body == page.encode()


def test_page_is_read_anew_for_every_request(make_service):
    service = make_service(index_html="first")
    assert service.get("/").content == b"first"
    (service.workdir / "index.html").write_bytes(b"\x00second\xff")
    assert service.get("/").content == b"\x00second\xff"
    (service.workdir / "index.html").unlink()
    res = service.get("/")
    assert res.status_code == 404 and res.content == b"UI file not found\n"


def test_empty_page_is_served(make_service):
    service = make_service(index_html="")
    status, headers, body = raw(service, "GET", "/")
    assert status == 200
    assert body == b""
    assert headers["content-type"] == "text/html"
    assert headers["content-length"] == "0"


def test_missing_page_is_404(make_service):
    service = make_service(index_html=None)
    status, headers, body = raw(service, "GET", "/")
    assert status == 404
    assert body == b"UI file not found\n"
    assert headers["content-type"] == "text/plain; charset=utf-8"
    assert headers["x-content-type-options"] == "nosniff"


def test_page_that_is_a_directory_is_404(make_service):
    service = make_service(index_html=None)
    (service.workdir / "index.html").mkdir()
    res = service.get("/")
    assert res.status_code == 404 and res.content == b"UI file not found\n"


def test_head_has_the_headers_without_the_body(make_service):
    service = make_service(index_html="0123456789")
    # Connection: close makes the server end the stream after the answer, so
    # every byte it sent is seen: a body after the head would show here.
    answer = raw_bytes(service, b"HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    head, _, rest = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 ")
    lines = {l.split(b":", 1)[0].lower(): l.split(b":", 1)[1].strip() for l in head.split(b"\r\n")[1:]}
    assert lines[b"content-length"] == b"10"
    assert lines[b"content-type"] == b"text/html"
    assert rest == b""


def test_standard_headers_and_keep_alive(make_service):
    service = make_service(index_html="abc")
    conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=30)
    try:
        for _ in range(3):
            conn.request("GET", "/")
            res = conn.getresponse()
            assert res.read() == b"abc"
            names = {k.lower() for k, _ in res.getheaders()}
            assert names == {"content-type", "content-length", "date"}
            assert res.getheader("Date").endswith(" GMT")
    finally:
        conn.close()


def test_pipelined_requests_are_answered_in_order(make_service):
    service = make_service(index_html="page")
    answer = raw_bytes(service, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
                                b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                                b"GET //x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    statuses = re.findall(rb"HTTP/1\.1 (\d{3}) ", answer)
    assert statuses == [b"200", b"404", b"301"]


def test_body_over_the_limit_is_413(service):
    limit = 1024 * 1024
    at_limit = json.dumps({"password": "nope"}).encode().ljust(limit, b" ")
    res = service.post("/api/validate", data=at_limit, headers={"Content-Type": "application/json"})
    assert res.status_code == 200
    assert res.json()["success"] is False

    status, headers, body = raw(service, "POST", "/api/validate", body=at_limit + b" ")
    assert status == 413
    assert headers["content-type"] == "text/plain; charset=utf-8"
    assert body.endswith(b"\n")


def test_chunked_body_over_the_limit_is_413(service):
    chunk = b"x" * 65536
    body = b"".join(b"%x\r\n%s\r\n" % (len(chunk), chunk) for _ in range(17)) + b"0\r\n\r\n"
    answer = raw_bytes(service, b"POST /api/validate HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body)
    assert answer.startswith(b"HTTP/1.1 413 ")


def test_expect_continue_is_honoured(service):
    with socket.create_connection(("127.0.0.1", service.port), timeout=30) as s:
        body = b'{"password":"test-key"}'
        s.sendall(b"POST /api/validate HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                  b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body))
        interim = s.recv(4096)
        assert interim == b"HTTP/1.1 100 Continue\r\n\r\n"
        s.sendall(body)
        final = s.recv(65536)
        assert final.startswith(b"HTTP/1.1 200 ")


def test_malformed_request_is_400(service):
    answer = raw_bytes(service, b"GET / HTTP/1.1\r\nHost: x\r\nBad Header Line\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 400 ")
