"""What the benchmarks share: their own namespaces, ports, process trees, memory, and a
daemon environment that contacts nothing outside the run."""

import os
import re
import socket
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]


def reexec_in_namespace() -> None:
    if os.environ.get("PELLUCOR_BENCH_NS") == "1":
        return
    if os.geteuid() != 0:
        sys.exit("bench: needs root (it runs in namespaces of its own)")
    setup = ('ip link set lo up; mkdir -p /run/netns; mount -t tmpfs nb-bench-netns /run/netns; '
             'PELLUCOR_BENCH_NS=1 exec "$0" "$@"')
    os.execvp("unshare", ["unshare", "--mount", "--net", "--pid", "--fork", "--mount-proc",
                          "--propagation", "private", "--", "sh", "-euc", setup,
                          sys.executable, str(Path(sys.argv[0]).resolve()), *sys.argv[1:]])


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port: int, proc: subprocess.Popen, what: str, timeout: float = 15) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"{what} exited with status {proc.returncode} before listening")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.02)
    sys.exit(f"{what} did not listen on {port} within {timeout}s")


def process_tree(root: int) -> list[int]:
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def rss_kib(pids: list[int]) -> int:
    total = 0
    for pid in pids:
        status = Path(f"/proc/{pid}/status").read_text()
        total += int(re.search(r"^VmRSS:\s+(\d+) kB", status, re.M).group(1))
    return total


def trusted_key(folder: Path) -> Path:
    # The daemon insists on a trusted signing key; any RSA public key will do here.
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    path = folder / "trusted.pem"
    path.write_bytes(key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    return path


def router_env(port: int, password: str, data_root: Path, key: Path) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if not k.startswith("NB_")}
    env.update(NB_PORT=str(port), NB_USER="admin", NB_PASS=password, NB_DATA_DIR=str(data_root),
               NB_DISABLE_BLOCKLIST="1", NB_TRUSTED_KEY=str(key),
               # A fixed subnet: off the router there is no address-pool script.
               NB_SUBNET="172.18.50.0/24")
    return env
