"""An application's life in the sandbox, driven over HTTP: the demo package installed, started,
its host-changing command faked by the shim and recorded, its web page served from its own
namespace, then stopped and uninstalled without leaving anything behind."""

from __future__ import annotations

import json
import os
import subprocess
import time
from pathlib import Path

import pytest

import packages

DEMO = Path(__file__).resolve().parents[2] / "examples/hello-web"


def demo_package(key) -> bytes:
    files = {}
    for path in sorted(DEMO.rglob("*")):
        if path.is_file() and path.name != "manifest.json":
            files[str(path.relative_to(DEMO))] = (path.read_bytes(), path.stat().st_mode & 0o777)
    return packages.build((DEMO / "manifest.json").read_bytes(), files, top="hello-web", key=key)


def nat_rules() -> list[str]:
    out = subprocess.run(["iptables-save", "-t", "nat"], capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if line.startswith("-A")]


def eventually(pred, timeout: float = 10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.05)
    return pred()


def api(router, path: str) -> dict:
    r = router.session.post(router.url(path), timeout=30)
    assert r.status_code == 200, r.text
    return r.json()


def audit_entries(router) -> list[dict]:
    return router.get("/api/audit?app=hello-web&limit=50").json()["data"]["data"] or []


@pytest.fixture
def demo(router_factory, shared_rootfs, signing_key):
    router = router_factory.start(data_root=router_factory.data_root(shared_rootfs))
    reply = packages.upload(router, demo_package(signing_key[0]))
    assert reply["code"] == 0, reply
    return router


def test_demo_runs_confined_and_its_firewall_change_is_faked(demo):
    rules_before = nat_rules()
    assert api(demo, "/api/start?app=hello-web") == {"code": 0, "msg": "ok"}
    apps = demo.get("/api/apps").json()["data"]
    assert apps["hello-web"]["state"] == "running"
    assert apps["hello-web"]["manifest_signature_status"] == "valid"

    entries = eventually(lambda: [e for e in audit_entries(demo) if e["cmd"] == "iptables"])
    assert entries, audit_entries(demo)
    line = entries[0]
    assert line["result"] == "faked" and line["args"][:4] == ["-t", "nat", "-A", "POSTROUTING"]
    start = [e for e in audit_entries(demo) if e["result"] not in ("faked", "executed", "blocked")]
    assert start, "the start record is listed too"
    # The host's firewall did not change.
    assert nat_rules() == rules_before

    page = eventually(lambda: _fetch("http://172.18.50.11:8080/"))
    assert "Hello from the sandbox" in page
    app_dir = demo.apps_dir / "hello-web"
    check_confined(app_dir, int((app_dir / "app.pid").read_text()))
    assert "hello-web: starting as uid 1001 with address 172.18.50.11" in (app_dir / "app.stdout.log").read_text()
    assert "[app:hello-web] hello-web: starting as uid 1001" in demo.log()
    # The start record comes first in the audit log; the shim's lines follow.
    first = (app_dir / "data" / "nb-audit.log").read_text().splitlines()[0]
    assert json.loads(first)["type"] == "start"
    results = {e["cmd"]: e["result"] for e in audit_entries(demo)}
    assert results.get("hostname") == "faked" and results.get("modprobe") == "faked"
    assert subprocess.run(["hostname"], capture_output=True, text=True).stdout.strip() != "hello-web-router"
    out = demo.get("/api/audit?app=hello-web").json()
    assert out["code"] == 0

    assert api(demo, "/api/stop?app=hello-web")["code"] == 0
    assert demo.get("/api/apps").json()["data"]["hello-web"]["state"] == "stopped"
    assert not os.path.ismount(app_dir / "merged")
    assert not _fetch("http://172.18.50.11:8080/")

    assert api(demo, "/api/uninstall?app=hello-web")["code"] == 0
    assert demo.get("/api/apps").json()["data"] == {}
    assert not app_dir.exists()
    assert not [n for n in os.listdir("/run/netns") if n.startswith("app-")]
    assert json.loads((demo.apps_dir / "uid-map.json").read_text()) == {}


# The capabilities the demo's permissions give, by number (CHOWN 0 ... SYS_ADMIN 21).
DEMO_CAPS = {0, 1, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 18, 21, 26}


def check_confined(app_dir: Path, pid: int) -> None:
    status = Path(f"/proc/{pid}/status").read_text()
    fields = dict(line.split(":\t", 1) for line in status.splitlines() if ":\t" in line)
    assert fields["Uid"].split()[:2] == ["1001", "1001"] and fields["Gid"].split()[0] == "1001"
    want = f"{sum(1 << c for c in DEMO_CAPS):016x}"
    assert fields["CapEff"] == want and fields["CapBnd"] == want, status
    assert fields["NoNewPrivs"] == "1"
    environ = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    assert not [e for e in environ if e.startswith(b"NB_PASS=")]
    assert b"APP_NAME=hello-web" in environ
    assert os.stat(f"/proc/{pid}/ns/net").st_ino == os.stat("/run/netns/app-hello-web").st_ino
    # Its root is the overlay: what it writes at / lands in the upper layer.
    root = f"/proc/{pid}/root"
    assert os.path.exists(f"{root}/scripts/start.sh") and os.path.exists(f"{root}/bin/busybox")
    assert os.stat(f"{root}/data").st_ino == os.stat(app_dir / "data").st_ino
    assert os.stat(f"{root}/dev").st_ino == os.stat(app_dir / "dev").st_ino
    assert os.stat(f"{root}/dev/null").st_rdev == os.makedev(1, 3)


def _fetch(url: str) -> str:
    import urllib.request

    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        return opener.open(url, timeout=2).read().decode()
    except OSError:
        return ""


def test_start_of_a_running_app_launches_nothing_more(demo):
    assert api(demo, "/api/start?app=hello-web")["code"] == 0
    pid = (demo.apps_dir / "hello-web" / "app.pid").read_text()
    second = api(demo, "/api/start?app=hello-web")
    assert second["code"] == 0
    assert (demo.apps_dir / "hello-web" / "app.pid").read_text() == pid
    assert api(demo, "/api/stop?app=hello-web")["code"] == 0


def test_restart_of_the_daemon_starts_enabled_apps_again(demo, router_factory):
    assert api(demo, "/api/start?app=hello-web")["code"] == 0
    assert api(demo, "/api/stop?app=hello-web")["code"] == 0
    demo.kill()
    again = router_factory.start(data_root=demo.data_root)
    assert eventually(lambda: again.get("/api/apps").json()["data"]["hello-web"]["state"] == "running")
    assert eventually(lambda: _fetch("http://172.18.50.11:8080/"))
    assert api(again, "/api/stop?app=hello-web")["code"] == 0
