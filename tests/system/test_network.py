"""The bridge network the daemon builds at start, and its removal on a fatal exit."""

from __future__ import annotations

import os
import subprocess

import packages


def iptables_rules() -> list[str]:
    out = subprocess.run(["iptables-save"], capture_output=True, text=True, check=True).stdout
    return [line for line in out.splitlines() if line.startswith("-A")]


def links() -> str:
    return subprocess.run(["ip", "-o", "link"], capture_output=True, text=True, check=True).stdout


def test_start_builds_bridge_and_rules(router):
    addrs = subprocess.run(["ip", "-4", "-o", "addr", "show", "dev", "br-nb"], capture_output=True,
                           text=True, check=True).stdout
    assert "172.18.50.1/24" in addrs and "172.18.50.2/24" in addrs
    rules = iptables_rules()
    assert "-A POSTROUTING -s 172.18.50.0/24 -j MASQUERADE" in rules
    assert "-A FORWARD -i br-nb -j ACCEPT" in rules
    assert "-A FORWARD -o br-nb -j ACCEPT" in rules
    assert "[nb] network: 172.18.50.0/24 gateway=172.18.50.1 br-ip=172.18.50.2" in router.log()
    assert "(br-nb: http://172.18.50.2/)" in router.log()


def test_fatal_exit_after_setup_removes_the_network(router_factory):
    # The port is only tried after the network was built and an application installed.
    first = router_factory.start()
    assert packages.upload(first, packages.build({"id": "demo", "version": "1"}))["code"] == 0
    first.kill()
    rules_before = iptables_rules()
    failing = router_factory.start(data_root=first.data_root, env={"NB_PORT": "not-a-port"},
                                   wait=False)
    assert failing.wait_exit() == 1
    assert "br-nb" not in links()
    assert not [n for n in os.listdir("/run/netns") if n.startswith("app-")]
    # Each start appends its rules and teardown deletes one copy: the failed run leaves none
    # of its own behind.
    assert iptables_rules() == rules_before
    assert "listen tcp 0.0.0.0:not-a-port" in failing.log()


def test_unusable_subnet_is_fatal_before_any_network_work(router_factory):
    failing = router_factory.start(env={"NB_SUBNET": "10.1.2.0"}, wait=False)
    assert failing.wait_exit() == 1
    assert "init network: invalid subnet: 10.1.2.0" in failing.log()
    assert "br-nb" not in links()


def test_missing_trusted_key_is_fatal_before_the_network(router_factory, tmp_path):
    failing = router_factory.start(env={"NB_TRUSTED_KEY": str(tmp_path / "absent.pem")}, wait=False)
    assert failing.wait_exit() == 1
    assert "load trusted keys: load Nembra official pubkey: " in failing.log()
    assert "br-nb" not in links()
    assert iptables_rules() == []
