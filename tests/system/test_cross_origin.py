"""Browsers send the panel's credentials along with requests that other sites make them
send: every state-changing route refuses those, and still serves the panel and scripts."""

from __future__ import annotations

import pytest

import packages

STATE_CHANGING = ["/api/install", "/api/install-url", "/api/start?app=demo", "/api/stop?app=demo",
                  "/api/restart-all", "/api/uninstall?app=demo", "/api/clear-logs",
                  "/api/clear-apps", "/api/options?app=demo"]

FOREIGN = {
    "cross-site": {"Sec-Fetch-Site": "cross-site"},
    "same-site": {"Sec-Fetch-Site": "same-site"},
    "foreign-origin": {"Origin": "http://evil.example"},
    "null-origin": {"Origin": "null"},
}


@pytest.fixture
def installed(router):
    assert packages.upload(router, packages.build({"id": "demo", "version": "1"}))["code"] == 0
    return router


@pytest.mark.parametrize("route", STATE_CHANGING)
@pytest.mark.parametrize("kind", FOREIGN)
def test_foreign_requests_are_refused(installed, route, kind):
    reply = installed.raw("POST", route, headers=FOREIGN[kind], body=b"{}")
    assert reply.status == 403, (route, kind, reply)
    assert "demo" in installed.get("/api/apps").json()["data"]


@pytest.mark.parametrize("headers", [
    {},
    {"Sec-Fetch-Site": "same-origin", "Origin": "http://HOST"},
    {"Origin": "http://HOST"},
], ids=["script", "panel-fetch", "origin-only"])
def test_own_requests_pass(installed, headers):
    headers = {k: v.replace("HOST", f"127.0.0.1:{installed.port}") for k, v in headers.items()}
    reply = installed.raw("POST", "/api/clear-logs", headers=headers, body=b"")
    assert reply.status == 200, reply


def test_navigation_to_the_panel_from_elsewhere_passes(router):
    reply = router.raw("GET", "/", headers={"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate",
                                             "Sec-Fetch-Dest": "document"})
    assert reply.status == 200
    framed = router.raw("GET", "/", headers={"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Dest": "iframe"})
    assert framed.status == 403
