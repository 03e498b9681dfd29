"""The HTTP frame seen from outside: authentication, the route table, the envelope, the icon and
how the server copes with bad requests."""

import base64
import http.client
import re
import socket
import stat
import struct
import threading
import zlib

import pytest

from conftest import basic_auth

EMPTY_LIST = b'{"code":0,"data":{},"msg":"ok"}'
TEXT_PLAIN = "text/plain; charset=utf-8"


def test_fresh_data_root_lists_no_apps(router):
    reply = router.raw("GET", "/api/apps")
    assert reply.status == 200
    assert reply.header("Content-Type") == "application/json"
    assert reply.body == EMPTY_LIST

    apps = router.data_root / "apps"
    assert router.index_path.read_bytes() == b"{}"
    assert stat.S_IMODE(router.index_path.stat().st_mode) == 0o644
    for folder in (apps, router.data_root / "rootfs"):
        assert folder.is_dir()
        assert stat.S_IMODE(folder.stat().st_mode) == 0o755


def test_data_root_made_with_missing_parents(router_factory, tmp_path):
    root = tmp_path / "not" / "there" / "yet"
    r = router_factory.start(data_root=root)
    assert r.raw("GET", "/api/apps").body == EMPTY_LIST
    assert (root / "apps" / "index.json").read_bytes() == b"{}"
    assert (root / "rootfs").is_dir()


# -- authentication ---------------------------------------------------------------------------

def _assert_unauthorized(reply):
    assert reply.status == 401, reply
    assert reply.header("WWW-Authenticate") == 'Basic realm="Nembra Pellucor"'
    assert reply.header("Content-Type") == TEXT_PLAIN
    assert reply.header("X-Content-Type-Options") == "nosniff"
    assert reply.body == b"Unauthorized\n"


# Authentication comes before routing, so redirects, the icon and unknown paths are all refused.
@pytest.mark.parametrize("path", [
    "/api/apps", "/favicon.ico", "/", "/index.html", "/api", "/api/apps/", "/ttyd", "/ttyd/",
    "/web/x", "/a/../api/apps", "//api//apps",
])
def test_no_credentials_is_refused_everywhere(router, path):
    _assert_unauthorized(router.raw("GET", path, auth=False))


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE", "OPTIONS"])
def test_no_credentials_is_refused_for_any_method(router, method):
    _assert_unauthorized(router.raw(method, "/api/apps", auth=False, body=b"{}"))


def _bad_credentials(user, password):
    def b64(raw):
        return base64.b64encode(raw).decode()

    return {
        "wrong password": basic_auth(user, password + "x"),
        "password prefix": basic_auth(user, password[:-1]),
        "empty password": basic_auth(user, ""),
        "user in other case": basic_auth(user.upper(), password),
        "user with blank": basic_auth(user + " ", password),
        "other user": basic_auth("root", password),
        "empty header": "",
        "scheme only": "Basic",
        "scheme and blank": "Basic ",
        "not basic": "Bearer " + b64(f"{user}:{password}".encode()),
        "digest": f'Digest username="{user}", realm="Nembra Pellucor"',
        "bad base64": "Basic !!!not*base64!!!",
        "base64 cut": "Basic " + b64(f"{user}:{password}".encode())[:-3],
        "no colon": "Basic " + b64(f"{user}{password}".encode()),
        "colon only": "Basic " + b64(b":"),
        "swapped": basic_auth(password, user),
    }


BAD_CREDENTIAL_CASES = list(_bad_credentials("admin", "pw").keys())


@pytest.mark.parametrize("case", BAD_CREDENTIAL_CASES)
def test_bad_credentials_are_refused(router, case):
    header = _bad_credentials(router.user, router.password)[case]
    _assert_unauthorized(router.raw("GET", "/api/apps", auth=header))
    _assert_unauthorized(router.raw("GET", "/favicon.ico", auth=header))


def test_refused_requests_are_not_logged(router):
    before = router.log()
    for header in _bad_credentials(router.user, router.password).values():
        router.raw("GET", "/api/apps", auth=header)
    router.raw("GET", "/", auth=False)
    assert router.raw("GET", "/api/apps").status == 200  # orders the log after the refusals
    assert router.log() == before


# Credentials are compared byte for byte; the password may itself hold colons and any UTF-8.
@pytest.mark.parametrize("user,password", [
    ("admin", "p:a:ss"),
    ("dev-ops", "plain"),
    ("Admin", "Case-Sensitive"),
    ("admin", "пароль-密码-🔑"),
    ("admin", " blanks kept "),
])
def test_configured_credentials_are_accepted(router_factory, user, password):
    r = router_factory.start(env={"NB_USER": user, "NB_PASS": password})
    assert r.raw("GET", "/api/apps", auth=basic_auth(user, password)).body == EMPTY_LIST
    _assert_unauthorized(r.raw("GET", "/api/apps", auth=basic_auth(user.swapcase(), password)))
    if user != "admin":
        _assert_unauthorized(r.raw("GET", "/api/apps", auth=basic_auth("admin", password)))


def test_empty_user_setting_means_admin(router_factory):
    r = router_factory.start(env={"NB_USER": ""})
    assert r.raw("GET", "/api/apps", auth=basic_auth("admin", r.password)).status == 200
    _assert_unauthorized(r.raw("GET", "/api/apps", auth=basic_auth("", r.password)))


# -- route table ------------------------------------------------------------------------------

@pytest.mark.parametrize("path,location", [
    ("/ttyd", "/ttyd/"),
    ("/web", "/web/"),
    ("/a/../api/apps", "/api/apps"),
    ("//api//apps", "/api/apps"),
    ("/api/./apps", "/api/apps"),
    ("/api/apps/.", "/api/apps"),
    ("/api/x/../apps", "/api/apps"),
    ("/../favicon.ico", "/favicon.ico"),
    ("/web/app//page", "/web/app/page"),
])
def test_redirects_to_clean_path(router, path, location):
    reply = router.raw("GET", path)
    assert reply.status == 301, reply
    assert reply.header("Location") == location


@pytest.mark.parametrize("path", ["/index.html", "/apps", "/API/apps", "/favicon.ico/",
                                  "/panel/", "/favicon.png"])
def test_other_paths_are_not_found(router, path):
    reply = router.raw("GET", path)
    assert reply.status == 404, reply
    assert reply.header("Content-Type") == TEXT_PLAIN
    assert reply.header("X-Content-Type-Options") == "nosniff"
    assert reply.body.rstrip(b"\n") == b"404 page not found"


@pytest.mark.parametrize("path", ["/api", "/api/apps/", "/api/apps/x", "/api/nothing"])
def test_api_paths_that_are_not_the_list(router, path):
    # "/api" has an entry of its own, and longer paths go to the app API proxy, not to the list.
    reply = router.raw("GET", path)
    assert reply.status != 301, reply
    assert reply.header("Location") is None
    assert reply.body != EMPTY_LIST


def test_panel_page(router):
    reply = router.raw("GET", "/")
    assert reply.status == 200
    assert reply.header("Content-Type").startswith("text/html")
    assert reply.body


def test_list_ignores_query_and_method(router):
    assert router.raw("GET", "/api/apps?x=1&y").body == EMPTY_LIST
    assert router.raw("POST", "/api/apps", body=b"{}").body == EMPTY_LIST


def test_keep_alive_serves_several_requests(router):
    conn = http.client.HTTPConnection("127.0.0.1", router.port, timeout=10)
    try:
        for path, status in [("/api/apps", 200), ("/nope", 404), ("/favicon.ico", 200),
                             ("/api/apps", 200)]:
            conn.request("GET", path,
                         headers={"Authorization": basic_auth(router.user, router.password)})
            resp = conn.getresponse()
            resp.read()
            assert resp.status == status
    finally:
        conn.close()


# -- icon -------------------------------------------------------------------------------------

def _png_chunks(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "PNG signature"
    pos = 8
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + body) == crc, f"CRC of {kind!r}"
        yield kind, body
        pos += 12 + length


def test_favicon_is_a_256px_rgba_png(router):
    reply = router.raw("GET", "/favicon.ico")
    assert reply.status == 200
    assert reply.header("Content-Type") == "image/png"
    assert reply.header("Cache-Control") == "public, max-age=86400"

    chunks = list(_png_chunks(reply.body))
    kind, ihdr = chunks[0]
    assert kind == b"IHDR"
    width, height, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", ihdr)
    assert (width, height, depth, color) == (256, 256, 8, 6)  # colour type 6: RGBA
    assert chunks[-1][0] == b"IEND"
    pixels = zlib.decompress(b"".join(body for k, body in chunks if k == b"IDAT"))
    if interlace == 0:
        assert len(pixels) == 256 * (1 + 256 * 4)
    # The same bytes every time: the icon is decoded once.
    assert router.raw("GET", "/favicon.ico").body == reply.body


# -- robustness -------------------------------------------------------------------------------

def _send_and_read_status(port, request: bytes) -> bytes:
    """Sends request while reading the reply on the same socket: a server that answers before it
    has read everything must still be heard."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        def send():
            try:
                for i in range(0, len(request), 16384):
                    s.sendall(request[i:i + 16384])
            except OSError:
                pass  # the server may close once it has answered
        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        reply = b""
        try:
            while b"\r\n" not in reply:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        except ConnectionResetError:
            pass
        sender.join(10)
        return reply


def _oversized_requests(auth):
    big = "x" * 200_000
    return {
        "one 200 KB header": f"GET /api/apps HTTP/1.1\r\nHost: t\r\nAuthorization: {auth}\r\n"
                             f"X-Big: {big}\r\n\r\n",
        "5000 headers": f"GET /api/apps HTTP/1.1\r\nHost: t\r\nAuthorization: {auth}\r\n"
                        + "".join(f"X-H{i}: {'v' * 30}\r\n" for i in range(5000)) + "\r\n",
        "200 KB path": f"GET /api/apps?{big} HTTP/1.1\r\nHost: t\r\nAuthorization: {auth}\r\n\r\n",
        "unauthenticated 200 KB header": f"GET /api/apps HTTP/1.1\r\nHost: t\r\nX-Big: {big}\r\n\r\n",
    }


@pytest.mark.parametrize("case", list(_oversized_requests("").keys()))
def test_oversized_request_headers_are_refused(router, case):
    request = _oversized_requests(basic_auth(router.user, router.password))[case].encode()
    status_line = _send_and_read_status(router.port, request).split(b"\r\n", 1)[0]
    assert re.match(rb"HTTP/1\.[01] (400|414|431) ", status_line), status_line
    assert router.alive
    assert router.raw("GET", "/api/apps").body == EMPTY_LIST


@pytest.mark.parametrize("request_bytes", [
    b"\r\n\r\n",
    b"GARBAGE\r\n\r\n",
    b"GET /api/apps HTTP/9.9\r\n\r\n",
    b"GET /api/apps HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
    b"GET /api/apps HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n",
    b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(64),  # a TLS hello
    bytes(range(256)),
], ids=["blank", "garbage", "bad-version", "negative-length", "bad-chunk", "tls", "binary"])
def test_malformed_requests_do_not_hurt(router, request_bytes):
    with socket.create_connection(("127.0.0.1", router.port), timeout=10) as s:
        s.sendall(request_bytes)
        s.shutdown(socket.SHUT_WR)
        try:
            while s.recv(65536):
                pass
        except ConnectionResetError:
            pass
    assert router.alive
    assert router.raw("GET", "/api/apps").body == EMPTY_LIST


def test_idle_connections_do_not_block_others(router):
    idle = [socket.create_connection(("127.0.0.1", router.port), timeout=10) for _ in range(20)]
    try:
        idle[0].sendall(b"GET /api/apps HTTP/1.1\r\nHost: t\r\n")  # a request that never ends
        assert router.raw("GET", "/api/apps").body == EMPTY_LIST
    finally:
        for s in idle:
            s.close()
