#!/usr/bin/python3
"""Frame benchmark: nb-router against nginx, both measured in the same run.

  bench/frame/bench.py [--duration 10s] [--connections 50] [--threads 2]

1. Idle memory: the RSS of nb-router right after start (all its processes) over the RSS of an
   idle nginx (master + 2 workers).                                        goal: ratio <= 0.6
2. GET /api/apps with 20 registry records, wrk on loopback, over nginx serving the same reply
   bytes as a static file.                                                 goal: ratio >= 0.6

Runs as root inside its own network, mount and PID namespace (it re-executes itself under
unshare), so both servers listen on a loopback that nothing else shares and whatever they start
ends with the run. NB_ROUTER_BIN names the daemon (default build/nb-router/nb-router).
"""

import argparse
import base64
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from benchlib import (REPO, free_port, process_tree, reexec_in_namespace, router_env,  # noqa: E402
                      rss_kib, trusted_key, wait_port)

RSS_GOAL = 0.6
RPS_GOAL = 0.6














def registry(count: int) -> bytes:
    records = {}
    for n in range(1, count + 1):
        app_id = f"bench-app-{n:02d}"
        records[app_id] = {
            "id": app_id, "name": f"Bench App {n}", "version": f"1.{n}.0",
            "architectures": ["arm64"], "installed_at": f"2026-02-{n:02d}T09:30:00.25+08:00",
            "enabled": False, "state": "stopped", "port": 8000 + n, "uid": 1000 + n,
            "host_num": 10 + n, "ip": f"172.18.50.{10 + n}",
            "final_permissions": ["network.lan", "storage"],
            "manifest_signature_status": "unsigned", "runtime_mode": 0,
        }
    return json.dumps(records, indent=2).encode()


NGINX_CONF = """\
worker_processes 2;
daemon off;
master_process on;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    default_type application/json;
    client_body_temp_path {work}/nginx-body;
    proxy_temp_path {work}/nginx-proxy;
    fastcgi_temp_path {work}/nginx-fastcgi;
    uwsgi_temp_path {work}/nginx-uwsgi;
    scgi_temp_path {work}/nginx-scgi;
    server {{
        listen 127.0.0.1:{port};
        location = /api/apps {{ alias {work}/www/apps.json; }}
    }}
}}
"""


def wrk(url: str, auth: str, args) -> float:
    out = subprocess.run(
        ["wrk", f"-t{args.threads}", f"-c{args.connections}", f"-d{args.duration}",
         "-H", f"Authorization: {auth}", url],
        capture_output=True, text=True, check=True).stdout
    for bad in ("Non-2xx or 3xx responses", "Socket errors"):
        if bad in out:
            sys.exit(f"wrk against {url} reported problems:\n{out}")
    return float(re.search(r"^Requests/sec:\s+([\d.]+)", out, re.M).group(1))


def fetch(url: str, auth: str) -> tuple[bytes, str]:
    request = urllib.request.Request(url, headers={"Authorization": auth})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(request, timeout=10) as reply:
        return reply.read(), reply.headers.get("Content-Type")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--duration", default="10s")
    parser.add_argument("--connections", type=int, default=50)
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    reexec_in_namespace()

    binary = Path(os.environ.get("NB_ROUTER_BIN") or REPO / "build/nb-router/nb-router")
    for tool in ("nginx", "wrk"):
        if shutil.which(tool) is None:
            sys.exit(f"bench/frame: {tool} is not installed (scripts/setup installs it)")
    if not os.access(binary, os.X_OK):
        sys.exit(f"bench/frame: no nb-router binary at {binary}")

    work = Path(tempfile.mkdtemp(prefix="nb-bench-frame-"))
    procs: list[subprocess.Popen] = []
    try:
        work.chmod(0o755)  # nginx workers run as nobody
        data_root = work / "data"
        (data_root / "apps").mkdir(parents=True)
        (data_root / "apps" / "index.json").write_bytes(registry(20))

        router_port, nginx_port = free_port(), free_port()
        password = secrets.token_urlsafe(18)
        auth = "Basic " + base64.b64encode(f"admin:{password}".encode()).decode()
        env = router_env(router_port, password, data_root, trusted_key(work))
        router = subprocess.Popen([str(binary.resolve())], env=env, cwd=work,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=open(work / "nb-router.log", "wb"))
        procs.append(router)

        (work / "nginx.conf").write_text(NGINX_CONF.format(work=work, port=nginx_port))
        (work / "www").mkdir(mode=0o755)
        nginx = subprocess.Popen(["nginx", "-p", str(work), "-c", str(work / "nginx.conf"),
                                  "-e", str(work / "nginx-error.log")],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        procs.append(nginx)

        wait_port(router_port, router, "nb-router")
        wait_port(nginx_port, nginx, "nginx")
        deadline = time.monotonic() + 10
        while len(process_tree(nginx.pid)) < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(1.0)  # let both settle before measuring idle memory

        router_pids, nginx_pids = process_tree(router.pid), process_tree(nginx.pid)
        router_rss, nginx_rss = rss_kib(router_pids), rss_kib(nginx_pids)
        ratio = router_rss / nginx_rss
        print(f"idle RSS: nb-router {router_rss / 1024:.1f} MiB ({len(router_pids)} process), "
              f"nginx {nginx_rss / 1024:.1f} MiB (master + {len(nginx_pids) - 1} workers); "
              f"ratio {ratio:.2f}, goal <= {RSS_GOAL}: {'met' if ratio <= RSS_GOAL else 'MISSED'}",
              flush=True)

        router_url = f"http://127.0.0.1:{router_port}/api/apps"
        nginx_url = f"http://127.0.0.1:{nginx_port}/api/apps"
        body, content_type = fetch(router_url, auth)
        if content_type != "application/json" or json.loads(body)["code"] != 0:
            sys.exit(f"unexpected reply from nb-router: {content_type} {body[:200]!r}")
        if len(json.loads(body)["data"]) != 20:
            sys.exit("nb-router did not list the 20 records")
        static = work / "www" / "apps.json"
        static.write_bytes(body)
        static.chmod(0o644)
        if fetch(nginx_url, auth) != (body, content_type):
            sys.exit("nginx does not serve the same reply")

        label = f"wrk -t{args.threads} -c{args.connections} -d{args.duration}"
        nginx_rps = wrk(nginx_url, auth, args)
        router_rps = wrk(router_url, auth, args)
        ratio = router_rps / nginx_rps
        print(f"GET /api/apps ({len(body)} bytes, 20 records, {label}): "
              f"nb-router {router_rps:.0f} req/s, nginx {nginx_rps:.0f} req/s; "
              f"ratio {ratio:.2f}, goal >= {RPS_GOAL}: {'met' if ratio >= RPS_GOAL else 'MISSED'}",
              flush=True)
        if router.poll() is not None:
            sys.exit(f"nb-router ended during the run:\n{(work / 'nb-router.log').read_text()}")
    finally:
        for proc in procs:
            if proc.poll() is None:
                # nginx's master stops its workers on TERM; the daemon has no orderly shutdown.
                proc.send_signal(signal.SIGTERM if proc.args[0] == "nginx" else signal.SIGKILL)
        for proc in procs:
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
