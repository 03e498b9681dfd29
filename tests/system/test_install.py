"""Installing packages through /api/install: layouts, ids, signatures, upgrades, file modes,
the application's network, and the upload form's errors."""

from __future__ import annotations

import json
import os
import stat
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import packages

ALL_PERMISSIONS = {
    "shell", "write-overlay", "read-defaults", "network-loopback", "network-host", "raw-socket",
    "port-bind", "filesystem-temp", "net-admin", "privileged-ports", "device-tty",
    "modify-system-files", "bind-host-fs", "kernel-modules", "host-network-stack",
}


def listed(router) -> dict:
    body = router.get("/api/apps").json()
    assert body["code"] == 0
    return body["data"]


def ns_exec(ns: str, *cmd: str) -> str:
    return subprocess.run(["ip", "netns", "exec", ns, *cmd], capture_output=True, text=True,
                          check=True).stdout


def test_single_directory_without_id_installs_as_native_layout(router):
    reply = packages.upload(router, packages.build({"version": "1.0"}, {"scripts/start.sh": b"#!/bin/sh\n"}))
    assert reply["code"] == 0, reply
    assert reply["msg"] == "ok"
    result = reply["data"]
    assert list(result) == ["AppID", "Version", "FinalPerms", "UnmetPerms", "IP", "UID"]
    assert (result["AppID"], result["Version"], result["IP"], result["UID"]) == \
        ("demo", "1.0", "172.18.50.11", 1001)
    assert set(result["FinalPerms"]) == ALL_PERMISSIONS
    assert result["UnmetPerms"] is None

    record = listed(router)["demo"]
    assert record["name"] == "demo"
    assert record["native_layout"] is True
    assert record["state"] == "installed" and record["enabled"] is True
    assert record["manifest_signature_status"] == "unsigned"
    assert "manifest_signature_error" not in record
    assert record["runtime_mode"] == 0 and "l2_confirmed" not in record
    assert os.readlink(router.apps_dir / "demo" / "current") == "v1.0"
    data = router.apps_dir / "demo" / "data"
    assert (data.stat().st_uid, data.stat().st_gid) == (1001, 1001)
    assert json.loads((router.apps_dir / "uid-map.json").read_text()) == {"demo": 1001}


def test_flat_layout_takes_the_first_entry_as_id(router):
    archive = packages.build({"version": "2"}, {"b-lib/x": b"", "a-bin/y": b""}, top=None)
    reply = packages.upload(router, archive)
    assert reply["code"] == 0, reply
    assert reply["data"]["AppID"] == "a-bin"


def test_manifest_id_and_name_and_port(router):
    manifest = {"ID": "com.example.web", "Name": "Web <UI>", "version": "3.1",
                "architectures": ["arm64"], "ports": [{"name": "http", "default": 8080}]}
    reply = packages.upload(router, packages.build(manifest))
    assert reply["code"] == 0, reply
    record = listed(router)["com.example.web"]
    assert record["name"] == "Web <UI>"
    assert record["port"] == 8080 and record["architectures"] == ["arm64"]
    assert "native_layout" not in record
    assert b"Web \\u003cUI\\u003e" in router.index_path.read_bytes()


REFUSED = {
    "two-top-dirs": (lambda: packages.build(None, {"a/x": b"", "b/y": b""}, top=None),
                     "invalid nbpkg: expected app directory or root manifest.json"),
    "no-version": (lambda: packages.build({"id": "x"}), "manifest missing app name/id or version"),
    "bad-json": (lambda: packages.build(b"{not json"), "parse manifest: "),
    "no-manifest": (lambda: packages.build(None, {"other": b""}), "read manifest: "),
    "dotdot": (lambda: packages.build({"id": "..", "version": "1"}), "invalid app id"),
    "dot": (lambda: packages.build({"id": ".", "version": "1"}), "invalid app id"),
    "slash": (lambda: packages.build({"id": "a/b", "version": "1"}), "invalid app id"),
    "nul": (lambda: packages.build({"id": "a\u0000b", "version": "1"}), "invalid app id"),
    "version-slash": (lambda: packages.build({"id": "ok", "version": "1/../../x"}), "invalid version"),
}


@pytest.mark.parametrize("case", REFUSED)
def test_refused_packages_leave_the_registry_alone(router, case):
    make, message = REFUSED[case]
    before = sorted(p.name for p in router.apps_dir.iterdir())
    reply = packages.upload(router, make())
    assert reply["code"] == 5, reply
    assert reply["msg"].startswith(message), reply
    assert sorted(p.name for p in router.apps_dir.iterdir()) == before
    assert listed(router) == {}
    assert "[nb] install failed: " in router.log()


def test_signatures(router_factory, signing_key, tmp_path):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa

    key, _ = signing_key
    # The same key in the PKCS #1 form must be read too.
    pkcs1 = tmp_path / "pkcs1.pem"
    pkcs1.write_bytes(key.public_key().public_bytes(serialization.Encoding.PEM,
                                                    serialization.PublicFormat.PKCS1))
    router = router_factory.start(env={"NB_TRUSTED_KEY": str(pkcs1)})
    other = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    cases = {"signed": packages.build({"id": "signed", "version": "1"}, key=key),
             "forged": packages.build({"id": "forged", "version": "1"}, key=other),
             "garbage": packages.build({"id": "garbage", "version": "1"}, signature=b"\x00" * 7),
             "plain": packages.build({"id": "plain", "version": "1"})}
    for archive in cases.values():
        assert packages.upload(router, archive)["code"] == 0
    apps = listed(router)
    assert apps["signed"]["manifest_signature_status"] == "valid"
    assert "manifest_signature_error" not in apps["signed"]
    assert apps["plain"]["manifest_signature_status"] == "unsigned"
    for app_id in ("forged", "garbage"):
        assert apps[app_id]["manifest_signature_status"] == "invalid"
        assert apps[app_id]["manifest_signature_error"]

    # After a restart every installed version is checked again.
    router.kill()
    again = router_factory.start(data_root=router.data_root, env={"NB_TRUSTED_KEY": str(pkcs1)})
    assert {k: v["manifest_signature_status"] for k, v in listed(again).items()} == \
        {"signed": "valid", "forged": "invalid", "garbage": "invalid", "plain": "unsigned"}


def test_upgrade_and_reinstall_keep_uid_and_address(router):
    first = packages.upload(router, packages.build({"id": "demo", "version": "1.0"}, {"old": b"1"}))
    assert first["code"] == 0, first
    other = packages.upload(router, packages.build({"id": "other", "version": "1"}))
    assert (other["data"]["UID"], other["data"]["IP"]) == (1002, "172.18.50.12")

    app = router.apps_dir / "demo"
    (app / "upper" / "changed").write_text("app wrote this")
    up = packages.upload(router, packages.build({"id": "demo", "version": "1.1"}, {"new": b"2"}))
    assert up["code"] == 0, up
    assert (up["data"]["UID"], up["data"]["IP"]) == (1001, "172.18.50.11")
    assert not (app / "v1.0").exists()
    assert (app / "v1.1" / "new").read_bytes() == b"2"
    assert os.readlink(app / "current") == "v1.1"
    assert list((app / "upper").iterdir()) == []

    (app / "upper" / "again").write_text("x")
    again = packages.upload(router, packages.build({"id": "demo", "version": "1.1"}, {"new": b"3"}))
    assert again["code"] == 0
    assert (app / "v1.1" / "new").read_bytes() == b"3"
    assert list((app / "upper").iterdir()) == []
    assert listed(router)["demo"]["host_num"] == 11
    assert ns_exec("app-demo", "ip", "-4", "-o", "addr").count("172.18.50.11/24") == 1


def test_file_modes_after_install(router):
    files = {"scripts/start.sh": (b"#!/bin/sh\n", 0o600), "app/bin/tool": (b"", 0o600),
             "app/etc/conf": (b"", 0o600), "app/bin/sub/deep": (b"", 0o640),
             "suid": (b"", 0o4755)}
    assert packages.upload(router, packages.build({"id": "modes", "version": "1"}, files))["code"] == 0
    v = router.apps_dir / "modes" / "v1"
    modes = {p: stat.S_IMODE((v / p).stat().st_mode) for p in files}
    assert modes == {"scripts/start.sh": 0o755, "app/bin/tool": 0o755, "app/etc/conf": 0o644,
                     "app/bin/sub/deep": 0o755, "suid": 0o755}


def test_install_builds_the_application_network(router):
    assert packages.upload(router, packages.build({"id": "Net_App", "version": "1"}))["code"] == 0
    assert "app-net-app" in os.listdir("/run/netns")
    addrs = ns_exec("app-net-app", "ip", "-4", "-o", "addr")
    assert "172.18.50.11/24" in addrs and "vnet-appa" in addrs
    assert "default via 172.18.50.1" in ns_exec("app-net-app", "ip", "route")
    master = subprocess.run(["ip", "-o", "link", "show", "vnet-appb"], capture_output=True,
                            text=True).stdout
    assert "master br-nb" in master


@pytest.mark.parametrize("filename, code", [
    ("demo.npkg", 0), ("DEMO.NPKG", 0), ("demo.nbpkg", 0), ("demo.TAR.GZ", 0),
    ("demo.tgz", 4), ("demo.zip", 4), ("demo", 4),
])
def test_upload_file_name_rule(router, filename, code):
    reply = packages.upload(router, packages.build({"id": "x", "version": "1"}), filename=filename)
    assert reply["code"] == code, reply
    if code == 4:
        assert reply["msg"] == "不支持的文件类型；仅接受 .npkg"
    assert "[nb] install " in router.log() or code == 4


@pytest.mark.parametrize("kind, code, msg", [
    ("json", 1, "parse form: request Content-Type isn't multipart/form-data"),
    ("no-boundary", 1, "parse form: no multipart boundary param in Content-Type"),
    ("other-field", 2, "missing file: http: no such file"),
    ("truncated", 1, "parse form: multipart: NextPart: unexpected EOF"),
])
def test_upload_form_errors(router, kind, code, msg):
    if kind == "other-field":
        r = router.session.post(router.url("/api/install"), files={"file": ("a.npkg", b"x")})
    elif kind == "truncated":
        r = router.session.post(router.url("/api/install"), data=b"--B\r\nContent-Disposition: form-data; "
                                b"name=\"pkg\"; filename=\"a.npkg\"\r\n\r\npartial",
                                headers={"Content-Type": "multipart/form-data; boundary=B"})
    else:
        ctype = "application/json" if kind == "json" else "multipart/form-data"
        r = router.session.post(router.url("/api/install"), data=b"{}", headers={"Content-Type": ctype})
    assert r.json() == {"code": code, "msg": msg}
    assert [p for p in os.listdir("/tmp") if p.startswith("nb-upload-")] == []


def test_oversized_upload_is_refused_while_streaming(router):
    chunk = b"\0" * (1 << 20)

    def body():
        yield b"--B\r\nContent-Disposition: form-data; name=\"pkg\"; filename=\"big.npkg\"\r\n\r\n"
        for _ in range(101):
            yield chunk
        yield b"\r\n--B--\r\n"

    r = router.session.post(router.url("/api/install"), data=body(),
                            headers={"Content-Type": "multipart/form-data; boundary=B"}, timeout=60)
    assert r.json() == {"code": 1, "msg": "parse form: http: request body too large"}
    assert [p for p in os.listdir("/tmp") if p.startswith("nb-upload-")] == []


class _Blocklist(BaseHTTPRequestHandler):
    document = b""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.document)))
        self.end_headers()
        self.wfile.write(self.document)

    def log_message(self, *args):
        pass


@pytest.fixture
def blocklist_server():
    _Blocklist.document = json.dumps({"_comment": "test", "blocked": ["  Evil-App ", "", "OTHER"]}).encode()
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Blocklist)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/blockname.json"
    server.shutdown()
    server.server_close()
    thread.join()


def test_blocklisted_package_is_refused(router_factory, blocklist_server):
    import time

    router = router_factory.start(env={"NB_DISABLE_BLOCKLIST": None, "NB_BLOCKLIST_URL": blocklist_server})
    deadline = time.monotonic() + 10
    while "[nb] blocklist 已刷新" not in router.log() and time.monotonic() < deadline:
        time.sleep(0.05)
    reply = packages.upload(router, packages.build({"id": "evil-app", "version": "1"}))
    assert reply == {"code": 6, "msg": "应用 'evil-app' 在 Nembra Pellucor 黑名单中: 插件名在 Nembra Pellucor 黑名单中"}
    assert listed(router) == {}
    assert "[nb] ❌ install blocked: evil-app (插件名在 Nembra Pellucor 黑名单中)" in router.log()


def test_disabled_blocklist_installs_a_listed_package(router_factory, blocklist_server):
    router = router_factory.start(env={"NB_DISABLE_BLOCKLIST": "1", "NB_BLOCKLIST_URL": blocklist_server})
    assert "[nb] ⚠ blocklist 已通过 NB_DISABLE_BLOCKLIST=1 禁用（仅 debug 用）" in router.log()
    assert packages.upload(router, packages.build({"id": "evil-app", "version": "1"}))["code"] == 0


def test_upload_waiting_for_continue_is_answered_at_once(router):
    """Clients that ask before sending a large body (curl does) must not wait for a time-out."""
    import socket

    archive = packages.build({"id": "cont", "version": "1"})
    head = (b"--B\r\nContent-Disposition: form-data; name=\"pkg\"; filename=\"c.npkg\"\r\n\r\n")
    body = head + archive + b"\r\n--B--\r\n"
    import base64
    auth = base64.b64encode(f"{router.user}:{router.password}".encode()).decode()
    with socket.create_connection(("127.0.0.1", router.port), timeout=5) as s:
        s.sendall(b"POST /api/install HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " + auth.encode() +
                  b"\r\nContent-Type: multipart/form-data; boundary=B\r\nExpect: 100-continue\r\n"
                  b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n")
        assert s.recv(64).startswith(b"HTTP/1.1 100 Continue\r\n\r\n")
        s.sendall(body)
        reply = b""
        while b'"msg":"ok"}' not in reply:
            chunk = s.recv(65536)
            assert chunk, reply
            reply += chunk
    assert b"HTTP/1.1 200" in reply and b'"AppID":"cont"' in reply


@pytest.mark.parametrize("body, code, msg", [
    (b"not json", 1, "invalid json"),
    (b'{"url": 5}', 1, "invalid json"),
    (b'{"url": "' + b"a" * 9000 + b'"}', 1, "invalid json"),
    (b'{"url": "ftp://example.com/a.npkg"}', 2, "仅支持有效的 HTTP/HTTPS URL"),
    (b'{"URL": "  https://example.com/a.nbpkg  "}', 2, "URL 路径必须以 .npkg 或 .tar.gz 结尾"),
    (b'{"url": "http://127.0.0.1:9/a.npkg"}', 2, "禁止访问本机或内网下载地址"),
    (b'{"url": "http://[::ffff:192.168.1.1]/a.tar.gz"}', 2, "禁止访问本机或内网下载地址"),
])
def test_install_url_refusals(router, body, code, msg):
    r = router.session.post(router.url("/api/install-url"), data=body, timeout=10)
    assert r.json() == {"code": code, "msg": msg}


def test_install_url_wants_post(router):
    r = router.get("/api/install-url")
    assert (r.status_code, r.content) == (405, b"")
