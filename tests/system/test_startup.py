"""Start-up: settings from the environment, the panel password, the log format and fatal exits."""

import re
import socket
import stat
import subprocess
from datetime import datetime, timedelta

import pytest

from conftest import basic_auth

EMPTY_LIST = b'{"code":0,"data":{},"msg":"ok"}'
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}"
# date, time, source file base name and line; lines logged before that prefix is set carry the
# date and time only.
LOG_LINE = re.compile(rf"{STAMP} [\w.+-]+:[1-9]\d*: .*")
EARLY_LOG_LINE = re.compile(rf"{STAMP} \[nb\] .*")
TTYD_WARNING = "warning: ttyd binary not found; debug terminal disabled"


def _port_accepts(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


# -- log --------------------------------------------------------------------------------------

def test_log_lines_carry_local_time_and_source_location(router):
    lines = router.log().splitlines()
    assert lines, "a start logs at least the listening line"
    for line in lines:
        assert LOG_LINE.fullmatch(line) or EARLY_LOG_LINE.fullmatch(line), line

    listening = [ln for ln in lines if "panel listening" in ln]
    assert len(listening) == 1, lines
    m = re.fullmatch(rf"({STAMP}) main\.cpp:[1-9]\d*: \[nb\] panel listening on "
                     rf"http://0\.0\.0\.0:{router.port}/ \(br-nb: http://[^ ]*/\)", listening[0])
    assert m, listening[0]
    logged = datetime.strptime(m[1], "%Y/%m/%d %H:%M:%S")
    assert abs(logged - datetime.now()) < timedelta(minutes=2), "local date and time"


def _ttyd_file(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n")
    path.chmod(0o644)  # need not be executable


def _ttyd_dir(path):
    path.mkdir(parents=True)


def _ttyd_link(path):
    target = path.parent / "real-ttyd"
    _ttyd_file(target)
    path.symlink_to(target.name)


def _ttyd_dangling(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.symlink_to("missing-ttyd")


# where a stand-in ttyd is put (relative to the data root), what it is, and whether it is taken
TTYD_CASES = [
    (None, None, False),
    ("bin/ttyd", _ttyd_file, True),
    ("bin/ttyd", _ttyd_dir, False),
    ("bin/ttyd", _ttyd_link, True),
    ("bin/ttyd", _ttyd_dangling, False),
    ("../bin/ttyd", _ttyd_file, True),
    ("../bin/ttyd", _ttyd_dir, False),
]


@pytest.mark.parametrize("where,make,found", TTYD_CASES,
                         ids=[f"{w}-{m.__name__ if m else 'none'}" for w, m, _ in TTYD_CASES])
def test_ttyd_lookup(router_factory, where, make, found):
    root = router_factory.data_root()
    if make:
        make(root / where)
    r = router_factory.start(data_root=root)
    warned = [ln for ln in r.log().splitlines() if ln.endswith(TTYD_WARNING)]
    assert len(warned) == (0 if found else 1), r.log()
    if warned:
        assert LOG_LINE.fullmatch(warned[0])


def test_ttyd_setting_is_taken_as_given(router_factory, tmp_path):
    r = router_factory.start(env={"NB_TTYD_BIN": str(tmp_path / "no-such-ttyd")})
    assert TTYD_WARNING not in r.log()


# -- port -------------------------------------------------------------------------------------

@pytest.mark.parametrize("port", [None, ""], ids=["unset", "empty"])
def test_default_port_is_7600(router_factory, port):
    r = router_factory.start(env={"NB_PORT": port})
    assert r.port == 7600
    assert r.raw("GET", "/api/apps").body == EMPTY_LIST
    assert "panel listening on http://0.0.0.0:7600/ " in r.log()


@pytest.mark.parametrize("port", ["abc", "70000", "-1", "80a", " 7601"])
def test_port_that_is_no_port_is_fatal(router_factory, port):
    r = router_factory.start(env={"NB_PORT": port}, wait=False)
    assert r.wait_exit() == 1
    lines = r.log().splitlines()
    listening = [n for n, ln in enumerate(lines) if "panel listening on" in ln]
    assert listening and listening[-1] < len(lines) - 1, "the listen error is logged: " + r.log()
    assert LOG_LINE.fullmatch(lines[-1]), lines[-1]


def test_port_in_use_is_fatal(router_factory):
    with socket.socket() as taken:
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        port = taken.getsockname()[1]
        r = router_factory.start(env={"NB_PORT": str(port)}, wait=False)
        assert r.wait_exit() == 1
    assert LOG_LINE.fullmatch(r.log().splitlines()[-1]), r.log()


# -- data root --------------------------------------------------------------------------------

def _below_a_file(root):
    (root / "file").write_text("x")
    return root / "file" / "data"


def _apps_is_a_file(root):
    (root / "apps").write_text("x")
    return root


def _rootfs_is_a_file(root):
    (root / "rootfs").write_text("x")
    return root


@pytest.mark.parametrize("prepare", [_below_a_file, _apps_is_a_file, _rootfs_is_a_file],
                         ids=lambda f: f.__name__.lstrip("_"))
def test_unusable_data_root_is_fatal(router_factory, prepare):
    data_root = prepare(router_factory.data_root())
    r = router_factory.start(data_root=data_root, wait=False)
    assert r.wait_exit() == 1
    assert any(LOG_LINE.fullmatch(ln) and "init nbpkg mgr: " in ln
               for ln in r.log().splitlines()), r.log()
    assert not _port_accepts(r.port)


def test_read_only_data_root_is_fatal(router_factory):
    root = router_factory.data_root()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,mode=0755", "nb-test-ro", str(root)],
                   check=True)
    try:
        r = router_factory.start(data_root=root, wait=False)
        assert r.wait_exit() == 1
        assert any(LOG_LINE.fullmatch(ln) and "init nbpkg mgr: " in ln
                   for ln in r.log().splitlines()), r.log()
    finally:
        subprocess.run(["umount", str(root)], check=True)


# -- panel password ---------------------------------------------------------------------------

def _first_line(path):
    return path.read_text().splitlines()[0]


def test_generated_password_is_saved_and_reused(router_factory):
    root = router_factory.data_root()
    r = router_factory.start(data_root=root, env={"NB_PASS": None})
    pass_file = root / ".panel-password"
    assert stat.S_IMODE(pass_file.stat().st_mode) == 0o600
    saved = pass_file.read_bytes()
    password = _first_line(pass_file)
    assert len(password) >= 12
    assert str(pass_file) in r.log()
    assert password not in r.log()
    r.use_credentials("admin", password)
    assert r.raw("GET", "/api/apps").body == EMPTY_LIST
    assert r.raw("GET", "/api/apps", auth=basic_auth("admin", password + "x")).status == 401
    r.kill()

    again = router_factory.start(data_root=root, env={"NB_PASS": ""})
    assert pass_file.read_bytes() == saved
    assert password not in again.log()
    again.use_credentials("admin", password)
    assert again.raw("GET", "/api/apps").body == EMPTY_LIST


def test_generated_passwords_differ(router_factory):
    passwords = set()
    for _ in range(2):
        root = router_factory.data_root()
        router_factory.start(data_root=root, env={"NB_PASS": None})
        passwords.add(_first_line(root / ".panel-password"))
    assert len(passwords) == 2


def test_password_file_setting(router_factory, tmp_path):
    pass_file = tmp_path / "secrets" / "panel"
    pass_file.parent.mkdir()
    root = router_factory.data_root()
    r = router_factory.start(data_root=root,
                             env={"NB_PASS": None, "NB_PASS_FILE": str(pass_file)})
    assert not (root / ".panel-password").exists()
    assert stat.S_IMODE(pass_file.stat().st_mode) == 0o600
    assert str(pass_file) in r.log()
    r.use_credentials("admin", _first_line(pass_file))
    assert r.raw("GET", "/api/apps").body == EMPTY_LIST


def test_existing_password_file_gives_its_first_line(router_factory, tmp_path):
    pass_file = tmp_path / "panel-pass"
    pass_file.write_text("s3cret:with colon\nsecond line is not the password\n")
    before = pass_file.read_bytes()
    r = router_factory.start(env={"NB_PASS": None, "NB_PASS_FILE": str(pass_file)})
    assert r.raw("GET", "/api/apps", auth=basic_auth("admin", "s3cret:with colon")).body \
        == EMPTY_LIST
    assert r.raw("GET", "/api/apps", auth=basic_auth(
        "admin", "s3cret:with colon\nsecond line is not the password")).status == 401
    assert pass_file.read_bytes() == before
    assert "s3cret" not in r.log()


def test_password_setting_wins_over_the_file(router_factory):
    root = router_factory.data_root()
    (root / ".panel-password").write_text("from-the-file\n")
    r = router_factory.start(data_root=root)
    assert r.raw("GET", "/api/apps").body == EMPTY_LIST
    assert r.raw("GET", "/api/apps", auth=basic_auth("admin", "from-the-file")).status == 401

    fresh = router_factory.data_root()
    router_factory.start(data_root=fresh)
    assert not (fresh / ".panel-password").exists()
