"""The system-test harness: runs the real nb-router against temporary data roots and checks that
every test leaves nothing behind.

It only runs inside the namespaces that tests/system/run creates (private mount, network and PID
namespaces, loopback up, private tmpfs on /run/netns and /tmp); pytest refuses to start elsewhere.

Fixtures for tests:
  router_factory  starts daemons: router_factory.start(data_root=..., env=..., wait=...) -> Router;
                  router_factory.data_root() makes a fresh data root to fill before a start.
                  Every daemon it started is killed by pid at teardown.
  router          one daemon, started on a fresh data root with the default settings.
  signing_key     the session's RSA key pair; NB_TRUSTED_KEY of every daemon names its public half.

Environment of the harness itself:
  NB_ROUTER_BIN   daemon binary (default build/nb-router/nb-router under the repo root).

When a test fails, the stderr of the daemons it started is attached to the report and saved under
tests/system/artifacts/.
"""

from __future__ import annotations

import base64
import http.client
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest
import requests

REPO = Path(__file__).resolve().parents[2]
ARTIFACTS = Path(__file__).resolve().parent / "artifacts"
START_TIMEOUT = 15.0
EXIT_TIMEOUT = 15.0
DEFAULT_USER = "admin"

# Variables the daemon reads; the harness sets them itself and never lets the caller's leak in.
_DAEMON_VARS = re.compile(r"^(NB_\w+|HOST_IP|https?_proxy|all_proxy|no_proxy)$", re.IGNORECASE)


def router_binary() -> Path:
    configured = os.environ.get("NB_ROUTER_BIN")
    path = Path(configured) if configured else REPO / "build" / "nb-router" / "nb-router"
    return path if path.is_absolute() else (REPO / path)


def free_port() -> int:
    # The tests own this network namespace, so a port that is free now stays free for the daemon.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def basic_auth(user: str | bytes, password: str | bytes) -> str:
    raw = (user.encode() if isinstance(user, str) else user) + b":" + (
        password.encode() if isinstance(password, str) else password)
    return "Basic " + base64.b64encode(raw).decode()


class RawReply:
    """One HTTP reply as the server sent it (http.client neither follows redirects nor
    normalises paths)."""

    def __init__(self, status: int, headers: http.client.HTTPMessage, body: bytes):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name: str) -> str | None:
        return self.headers.get(name)

    def __repr__(self) -> str:
        return f"RawReply({self.status}, {dict(self.headers)!r}, {self.body[:200]!r})"


class Router:
    """A running (or ended) nb-router process and what a test needs to talk to it."""

    def __init__(self, proc: subprocess.Popen, env: dict[str, str], data_root: Path,
                 log_path: Path):
        self.proc = proc
        self.pid = proc.pid
        self.env = env
        self.data_root = data_root
        self.log_path = log_path
        port = env.get("NB_PORT") or "7600"
        self.port = int(port) if port.isdigit() else None
        self.user = env.get("NB_USER") or DEFAULT_USER
        self.password = env.get("NB_PASS") or None
        self._session: requests.Session | None = None

    # -- where things are
    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def apps_dir(self) -> Path:
        return self.data_root / "apps"

    @property
    def index_path(self) -> Path:
        return self.apps_dir / "index.json"

    def url(self, path: str) -> str:
        return self.base_url + path

    # -- talking to it
    @property
    def session(self) -> requests.Session:
        """A requests session with the panel credentials. Never follows redirects on its own
        when used through get(); never uses proxies from the environment."""
        if self._session is None:
            s = requests.Session()
            s.trust_env = False
            s.auth = (self.user, self.password)
            self._session = s
        return self._session

    def use_credentials(self, user: str, password: str) -> None:
        self.user, self.password = user, password
        if self._session is not None:
            self._session.auth = (user, password)

    def get(self, path: str, **kwargs) -> requests.Response:
        kwargs.setdefault("timeout", 10)
        kwargs.setdefault("allow_redirects", False)
        return self.session.get(self.url(path), **kwargs)

    def raw(self, method: str, path: str, headers: dict[str, str] | None = None,
            auth: bool | str = True, body: bytes | None = None) -> RawReply:
        """Sends one request with the path exactly as given. auth=True sends the panel
        credentials, False sends no Authorization header, a text is sent as that header."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.putrequest(method, path, skip_accept_encoding=True)
            if auth is True:
                conn.putheader("Authorization", basic_auth(self.user, self.password))
            elif isinstance(auth, str):
                conn.putheader("Authorization", auth)
            for name, value in (headers or {}).items():
                conn.putheader(name, value)
            if body is not None:
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            resp = conn.getresponse()
            return RawReply(resp.status, resp.headers, resp.read())
        finally:
            conn.close()

    # -- its process
    @property
    def alive(self) -> bool:
        return self.proc.poll() is None

    def log(self) -> str:
        try:
            return self.log_path.read_bytes().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def wait_ready(self, timeout: float = START_TIMEOUT) -> None:
        if self.port is None:
            raise ValueError(f"NB_PORT {self.env.get('NB_PORT')!r} is no port to wait for")
        deadline = time.monotonic() + timeout
        while True:
            code = self.proc.poll()
            if code is not None:
                pytest.fail(f"nb-router exited with status {code} before listening on "
                            f"{self.port}; stderr:\n{self.log()}", pytrace=False)
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return
            except OSError:
                pass
            if time.monotonic() > deadline:
                pytest.fail(f"nb-router did not listen on {self.port} within {timeout}s; "
                            f"stderr:\n{self.log()}", pytrace=False)
            time.sleep(0.01)

    def wait_exit(self, timeout: float = EXIT_TIMEOUT) -> int:
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            pass
        pytest.fail(f"nb-router (pid {self.pid}) still runs after {timeout}s", pytrace=False)

    def kill(self) -> None:
        """Ends the daemon at once, as the firmware would: it has no orderly shutdown."""
        if self.proc.poll() is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait()
        if self._session is not None:
            self._session.close()
            self._session = None


class RouterFactory:
    """Starts daemons for one test and kills them all at its end."""

    def __init__(self, workdir: Path, trusted_key: Path):
        self.workdir = workdir
        self.trusted_key = trusted_key
        self.routers: list[Router] = []
        self._roots = 0
        self._iptables_before: str | None = None

    def data_root(self, rootfs: Path | None = None) -> Path:
        """A fresh, empty data root directory; with rootfs, its shared root file system is that
        tree (linked, not copied: building one takes seconds)."""
        self._roots += 1
        root = self.workdir / f"data{self._roots}"
        root.mkdir(parents=True)
        if rootfs is not None:
            (root / "rootfs").symlink_to(rootfs)
        return root

    def environment(self, data_root: Path, env: dict[str, str | None] | None) -> dict[str, str]:
        full = {k: v for k, v in os.environ.items() if not _DAEMON_VARS.match(k)}
        full.update({
            "NB_PORT": str(free_port()),
            "NB_USER": DEFAULT_USER,
            "NB_PASS": secrets.token_urlsafe(18),
            "NB_DATA_DIR": str(data_root),
            "NB_TRUSTED_KEY": str(self.trusted_key),
            # A fixed subnet spares the address-pool probe, which needs the firmware.
            "NB_SUBNET": "172.18.50.0/24",
            # Nothing outside this machine is ever contacted; blocklist tests serve their own.
            "NB_DISABLE_BLOCKLIST": "1",
            "NB_BLOCKLIST_URL": "http://127.0.0.1:9/blockname.json",
        })
        for key, value in (env or {}).items():
            if value is None:
                full.pop(key, None)
            else:
                full[key] = value
        return full

    def start(self, data_root: Path | None = None, env: dict[str, str | None] | None = None,
              wait: bool = True) -> Router:
        """Starts nb-router. env entries replace the harness defaults; None removes a variable.
        With wait=True returns once the port accepts connections."""
        binary = router_binary()
        if not os.access(binary, os.X_OK):
            pytest.fail(f"no nb-router binary at {binary} (build it, or set NB_ROUTER_BIN)",
                        pytrace=False)
        if data_root is None:
            data_root = self.data_root()
        full_env = self.environment(data_root, env)
        if self._iptables_before is None and shutil.which("iptables-save"):
            self._iptables_before = subprocess.run(["iptables-save"], capture_output=True,
                                                   text=True).stdout
        n = len(self.routers) + 1
        log_path = self.workdir / f"nb-router-{n}.stderr"
        with open(log_path, "wb") as err, open(self.workdir / f"nb-router-{n}.stdout", "wb") as out:
            proc = subprocess.Popen([str(binary)], env=full_env, cwd=self.workdir,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    umask=0o022)
        router = Router(proc, full_env, data_root, log_path)
        self.routers.append(router)
        if wait:
            router.wait_ready()
        return router

    def close(self) -> None:
        for router in self.routers:
            router.kill()
        if self.routers:
            self._unmount_app_trees()
            self._undo_daemon_network()

    def _unmount_app_trees(self) -> None:
        """A killed daemon leaves the overlays of the applications it started mounted, as it
        does on the router, where the next start reuses them."""
        with open("/proc/self/mountinfo") as f:
            points = [line.split()[4] for line in f]
        prefix = str(self.workdir) + "/"
        for point in sorted((p for p in points if p.startswith(prefix)), key=len, reverse=True):
            subprocess.run(["umount", "-l", point], capture_output=True)

    def _undo_daemon_network(self) -> None:
        """A killed daemon leaves its bridge, application namespaces and rules, as it does on
        the router; the next test must not inherit them."""
        # The bridge ends first: a veth whose peer namespace is deleted goes away only later.
        ports = subprocess.run(["ip", "-o", "link", "show", "master", "br-nb"], capture_output=True,
                               text=True).stdout
        for line in ports.splitlines():
            name = line.split(":")[1].strip().split("@")[0]
            subprocess.run(["ip", "link", "delete", name], capture_output=True)
        for name in os.listdir("/run/netns"):
            if name.startswith("app-"):
                subprocess.run(["ip", "netns", "delete", name], capture_output=True)
        subprocess.run(["ip", "link", "delete", "br-nb"], capture_output=True)
        if self._iptables_before is None:
            return
        if self._iptables_before.strip():
            subprocess.run(["iptables-restore"], input=self._iptables_before, text=True,
                           capture_output=True)
        else:
            for table in ("filter", "nat"):
                subprocess.run(["iptables", "-t", table, "-F"], capture_output=True)
                subprocess.run(["iptables", "-t", table, "-X"], capture_output=True)


# ---------------------------------------------------------------------------------------------
# Fixtures


@pytest.fixture(scope="session")
def signing_key(tmp_path_factory):
    """RSA key pair standing in for the app market's signing key."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa

    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    folder = tmp_path_factory.mktemp("trusted-key")
    public = folder / "appmarket_plugin_sign_public.pem"
    public.write_bytes(key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    return key, public


@pytest.fixture(scope="session")
def shared_rootfs(tmp_path_factory) -> Path:
    """The sandbox's shared root, built once per session with the command shim installed."""
    shim = REPO / "build/nb-shim/nb-shim"
    if not os.access(shim, os.X_OK):
        pytest.fail(f"no nb-shim binary at {shim}", pytrace=False)
    root = tmp_path_factory.mktemp("rootfs") / "rootfs"
    subprocess.run([sys.executable, str(REPO / "scripts/build-rootfs"), str(root), "--shim", str(shim)],
                   check=True, capture_output=True)
    return root


@pytest.fixture
def router_factory(request, tmp_path, signing_key):
    factory = RouterFactory(tmp_path, signing_key[1])
    request.node._nb_routers = factory.routers
    yield factory
    factory.close()


@pytest.fixture
def router(router_factory) -> Router:
    return router_factory.start()


# ---------------------------------------------------------------------------------------------
# Leftovers: every test must leave the namespaces as it found them.


def _mounts() -> list[str]:
    points = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), fields[4])
            points.append(f"{point} ({fields[fields.index('-') + 1]})")
    return sorted(points)


def _processes() -> dict[int, str]:
    """pid -> short description, of every process in our PID namespace but pytest itself."""
    me = os.getpid()
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == me:
            continue
        pid = int(entry)
        try:
            stat = Path(f"/proc/{pid}/stat").read_text()
            cmdline = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").strip()
        except OSError:
            continue
        comm_end = stat.rindex(")")
        state, ppid = stat[comm_end + 2:].split()[:2]
        if state == "Z" and int(ppid) == me:
            # An orphan that re-parented to us (pytest is PID 1 here) and ended: reap it.
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass
            continue
        found[pid] = cmdline.decode(errors="replace") or stat[stat.index("("):comm_end + 1]
    return found


def _iptables() -> str:
    if shutil.which("iptables-save") is None:
        return ""
    out = subprocess.run(["iptables-save"], capture_output=True, text=True).stdout
    # Rules and chains that matter; a table that merely got loaded with its built-in
    # chains at their default policy is no change.
    builtin = re.compile(r"^:(PREROUTING|INPUT|FORWARD|OUTPUT|POSTROUTING) ACCEPT")
    lines = [re.sub(r"\[\d+:\d+\]", "", ln) for ln in out.splitlines()
             if ln.startswith(("-", ":", "*")) and not builtin.match(ln)]
    return "\n".join(ln for i, ln in enumerate(lines)
                      if not ln.startswith("*") or (i + 1 < len(lines) and not lines[i + 1].startswith("*")))


def _snapshot() -> dict:
    return {
        "mounts": _mounts(),
        "netns": sorted(os.listdir("/run/netns")),
        "links": sorted(name for _, name in socket.if_nameindex()),
        "processes": _processes(),
        "iptables": _iptables(),
    }


@pytest.fixture(autouse=True)
def leftovers_check():
    """Fails a test that leaves a mount, a network namespace, an interface, a firewall rule or
    a process behind, and removes what it can so the next tests start clean."""
    before = _snapshot()
    yield
    after = _snapshot()
    problems = []

    new_procs = {pid: desc for pid, desc in after["processes"].items()
                 if pid not in before["processes"]}
    for pid, desc in new_procs.items():
        problems.append(f"process {pid}: {desc}")
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    for name in sorted(set(after["netns"]) - set(before["netns"])):
        problems.append(f"network namespace {name}")
        subprocess.run(["ip", "netns", "delete", name], capture_output=True)

    for name in sorted(set(after["links"]) - set(before["links"])):
        problems.append(f"network interface {name}")
        subprocess.run(["ip", "link", "delete", name], capture_output=True)

    new_mounts = [m for m in after["mounts"] if m not in before["mounts"]]
    for mount in sorted(new_mounts, reverse=True):
        problems.append(f"mount {mount}")
        subprocess.run(["umount", "-l", mount.rsplit(" (", 1)[0]], capture_output=True)

    if after["iptables"] != before["iptables"]:
        problems.append("iptables rules changed:\n" + after["iptables"])

    if new_procs:
        time.sleep(0.05)
        _processes()  # reaps what the kills above ended
    if problems:
        pytest.fail("test left behind:\n  " + "\n  ".join(problems), pytrace=False)


# ---------------------------------------------------------------------------------------------
# Session guard and failure reports


def pytest_sessionstart(session):
    if os.environ.get("PELLUCOR_SYSTEST_SANDBOX") != "1":
        pytest.exit("the system tests run only inside their namespaces: use tests/system/run",
                    returncode=pytest.ExitCode.USAGE_ERROR)
    links = [name for _, name in socket.if_nameindex()]
    if links != ["lo"]:
        pytest.exit(f"expected a fresh network namespace with only lo, found {links}",
                    returncode=pytest.ExitCode.USAGE_ERROR)
    shutil.rmtree(ARTIFACTS, ignore_errors=True)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    routers = getattr(item, "_nb_routers", None)
    if not report.failed or not routers:
        return
    folder = ARTIFACTS / re.sub(r"[^\w.-]+", "_", item.nodeid)
    folder.mkdir(parents=True, exist_ok=True)
    for n, r in enumerate(routers, 1):
        (folder / f"nb-router-{n}.stderr").write_text(r.log())
    # The last few are what explains a failure; the rest are in the artifacts folder.
    for r in routers[-3:]:
        status = "running" if r.alive else f"exit status {r.proc.returncode}"
        report.sections.append(
            (f"nb-router stderr (pid {r.pid}, port {r.port}, {status})", r.log() or "(empty)"))
