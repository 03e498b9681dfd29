"""The panel page in a real browser: playwright-core drives Debian's chromium against the daemon
started by the harness. Screenshots of the states checked are kept under artifacts/panel/."""
from __future__ import annotations

import json
import shutil
import subprocess
from pathlib import Path

import pytest

import packages
from conftest import ARTIFACTS, REPO

BROWSER_DIR = REPO / "tests" / "browser"
CHROMIUM = Path("/usr/bin/chromium")
HOSTILE = "<img src=x onerror=alert(1)>\"'$(touch /tmp/pwned)"
HOSTILE_ID = "evil<img src=x onerror=alert(2)>'$(id)"


@pytest.fixture(scope="session")
def browser_runner():
    if not CHROMIUM.exists() or shutil.which("node") is None:
        pytest.fail("the browser tests need /usr/bin/chromium and node (scripts/setup)", pytrace=False)
    if not (BROWSER_DIR / "node_modules" / "playwright-core").is_dir():
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=BROWSER_DIR, check=True,
                       capture_output=True)

    def run(scenario: str, router, *args: str) -> None:
        out = ARTIFACTS / "panel"
        proc = subprocess.run(["node", str(BROWSER_DIR / "panel.mjs"), scenario, router.base_url,
                               router.user, router.password, str(out), *args],
                              capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0 and proc.stdout.strip().endswith("ok"), proc.stdout + proc.stderr
    return run


def test_empty_page(router, browser_runner):
    browser_runner("empty", router)


def test_upload_shows_progress_and_the_row(router, browser_runner, tmp_path):
    pkg = tmp_path / "demo.npkg"
    # Big enough for the browser to report upload progress.
    pkg.write_bytes(packages.build({"version": "1.0"}, {
        "scripts/start.sh": b"#!/bin/sh\n", "data/blob": bytes(range(256)) * 8192}))
    browser_runner("upload", router, str(pkg))


def test_hostile_name_renders_inert(router, browser_runner):
    reply = packages.upload(router, packages.build({"ID": HOSTILE_ID, "Name": HOSTILE, "version": "1"}))
    assert reply["code"] == 0, reply
    assert reply["data"]["AppID"] == HOSTILE_ID
    browser_runner("hostile", router, HOSTILE, HOSTILE_ID)
    assert not Path("/tmp/pwned").exists()


def test_options_detail_and_maintenance_controls(router, browser_runner):
    options = [{"attrname": "NAME", "type": "string", "required": True, "default": "demo"},
               {"attrname": "PORT", "type": "integer", "default": 8080}]
    reply = packages.upload(router, packages.build(
        {"version": "1.0"}, {"scripts/start.sh": b"#!/bin/sh\n", "app/option.json": json.dumps(options).encode()}))
    assert reply["code"] == 0, reply
    browser_runner("controls", router)


def test_running_application_from_the_page(router_factory, shared_rootfs, signing_key, browser_runner):
    from test_sandbox import demo_package

    router = router_factory.start(data_root=router_factory.data_root(shared_rootfs))
    assert packages.upload(router, demo_package(signing_key[0]))["code"] == 0
    browser_runner("running", router)
    assert router.get("/api/apps").json()["data"]["hello-web"]["state"] == "stopped"
    # Started from the row, then restarted by the options save.
    output = (router.apps_dir / "hello-web" / "app.stdout.log").read_text()
    assert output.count("hello-web: starting as uid 1001") == 2, output
