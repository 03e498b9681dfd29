#!/usr/bin/python3
"""Install benchmark: nb-router's /api/install against tar, both in the same run.

  bench/install/bench.py

1. A 52 MB package (30 MB of random data in a few files, 2,000 text files of 14 KB), uploaded to
   /api/install, over `tar xzf` of the same file into an empty directory.   goal: ratio <= 1.5
2. Peak RSS growth of the daemon while a 100 MiB package is uploaded and installed (VmHWM
   after the upload minus VmRSS before it, with the peak reset first).     goal: <= 16 MiB

Runs as root in namespaces of its own (bench/benchlib.py); nothing outside the run is touched.
"""

import base64
import io
import json
import os
import re
import secrets
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from benchlib import (REPO, free_port, reexec_in_namespace, router_env,  # noqa: E402
                      trusted_key, wait_port)

TIME_GOAL = 1.5
RSS_GOAL_MIB = 16


def make_package(path: Path, app_id: str, random_mib: int, small_files: int) -> None:
    """A package in the single-directory layout, written straight to disk."""
    with tarfile.open(path, "w:gz", compresslevel=6) as tar:
        def add(name: str, data: bytes, mode: int = 0o644) -> None:
            info = tarfile.TarInfo(f"{app_id}/{name}")
            info.size, info.mode = len(data), mode
            tar.addfile(info, io.BytesIO(data))

        add("manifest.json", f'{{"id": "{app_id}", "version": "1.0"}}'.encode())
        add("scripts/start.sh", b"#!/bin/sh\nexec sleep 1000\n", 0o755)
        left, i = random_mib, 0
        while left > 0:
            size = min(10, left)
            add(f"app/data/blob{i}.bin", os.urandom(size << 20))
            left, i = left - size, i + 1
        for i in range(small_files):
            # Text that compresses about as well as logs and scripts do.
            text = base64.encodebytes(os.urandom(10 * 1024))
            add(f"app/share/doc{i:04d}.txt", text)


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def status_kib(pid: int, field: str) -> int:
    text = Path(f"/proc/{pid}/status").read_text()
    return int(re.search(rf"^{field}:\s+(\d+) kB", text, re.M).group(1))


def main() -> None:
    reexec_in_namespace()
    binary = Path(os.environ.get("NB_ROUTER_BIN") or REPO / "build/nb-router/nb-router")
    if not os.access(binary, os.X_OK):
        sys.exit(f"bench/install: no nb-router binary at {binary}")

    work = Path(tempfile.mkdtemp(prefix="nb-bench-install-"))
    router = None
    try:
        pkg = work / "big.npkg"
        make_package(pkg, "bench-big", 30, 2000)
        huge = work / "huge.npkg"
        make_package(huge, "bench-huge", 99, 0)  # the form around it must stay under 100 MiB
        print(f"packages: {pkg.stat().st_size / 1e6:.1f} MB and {huge.stat().st_size / 2**20:.1f} MiB")

        port, password = free_port(), secrets.token_urlsafe(18)
        data_root = work / "data"
        env = router_env(port, password, data_root, trusted_key(work))
        router = subprocess.Popen([str(binary.resolve())], env=env, cwd=work,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=open(work / "nb-router.log", "wb"))
        wait_port(port, router, "nb-router")
        def install(path: Path) -> None:
            # curl streams the file from disk, as a browser does.
            out = subprocess.run(["curl", "-sS", "--noproxy", "*", "-u", f"admin:{password}",
                                  "-F", f"pkg=@{path}", f"http://127.0.0.1:{port}/api/install"],
                                 capture_output=True, text=True, check=True).stdout
            if json.loads(out).get("code") != 0:
                sys.exit(f"bench/install: install failed: {out}")

        def untar() -> None:
            dest = work / "untar"
            shutil.rmtree(dest, ignore_errors=True)
            dest.mkdir()
            subprocess.run(["tar", "xzf", str(pkg), "-C", str(dest)], check=True)

        # Warm both paths once, then take the best of three of each.
        install(pkg)
        untar()
        daemon = min(timed(lambda: install(pkg)) for _ in range(3))
        tar = min(timed(untar) for _ in range(3))
        ratio = daemon / tar
        print(f"install of {pkg.stat().st_size / 1e6:.1f} MB: nb-router {daemon:.3f} s, "
              f"tar xzf {tar:.3f} s; ratio {ratio:.2f} (goal <= {TIME_GOAL}) "
              f"{'met' if ratio <= TIME_GOAL else 'NOT met'}")

        Path(f"/proc/{router.pid}/clear_refs").write_text("5")  # resets the peak
        before = status_kib(router.pid, "VmRSS")
        install(huge)
        growth = (status_kib(router.pid, "VmHWM") - before) / 1024
        print(f"peak RSS growth during a {huge.stat().st_size / 2**20:.0f} MiB upload: "
              f"{growth:.1f} MiB (goal <= {RSS_GOAL_MIB} MiB) "
              f"{'met' if growth <= RSS_GOAL_MIB else 'NOT met'}")
    finally:
        if router is not None and router.poll() is None:
            router.kill()
            router.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
