"""The registry on disk: how index.json is read at start, written back, and listed."""

import ctypes
import json
import os
import random
import select
import stat
import subprocess
import time
from pathlib import Path

import pytest

from records import app_record, index_bytes, write_index

FIXTURES = Path(__file__).resolve().parent / "fixtures"
EMPTY_LIST = b'{"code":0,"data":{},"msg":"ok"}'


def _listed(router) -> dict:
    reply = router.raw("GET", "/api/apps")
    assert reply.status == 200
    assert reply.header("Content-Type") == "application/json"
    body = json.loads(reply.body)
    assert (body["code"], body["msg"]) == (0, "ok")
    return body["data"]


def test_two_app_registry_is_rewritten_and_listed_byte_exact(router_factory):
    # The input has scrambled member order and letter case, an unknown member, zero values that
    # are omitted on writing, and signature results that the start re-checks: with no version
    # directory on disk both records become "unsigned" and lose their error text.
    root = router_factory.data_root()
    write_index(root, (FIXTURES / "two-apps.input.json").read_bytes())
    golden_index = (FIXTURES / "two-apps.index.golden.json").read_bytes()
    golden_reply = (FIXTURES / "two-apps.reply.golden.json").read_bytes()

    r = router_factory.start(data_root=root)
    assert r.index_path.read_bytes() == golden_index
    assert stat.S_IMODE(r.index_path.stat().st_mode) == 0o644
    reply = r.raw("GET", "/api/apps")
    assert reply.header("Content-Type") == "application/json"
    assert reply.body == golden_reply

    # What the daemon wrote, it reads back to the same bytes.
    r.kill()
    again = router_factory.start(data_root=root)
    assert again.index_path.read_bytes() == golden_index
    assert again.raw("GET", "/api/apps").body == golden_reply


@pytest.mark.parametrize("content", [
    pytest.param(None, id="cut-off"),
    pytest.param(b"", id="empty-file"),
    pytest.param(b"null", id="null"),
    pytest.param(b"[]", id="array"),
    pytest.param(b'"apps"', id="string"),
    pytest.param(b"{", id="open-brace"),
    pytest.param(b"{} trailing", id="trailing-garbage"),
    pytest.param(b"\x00\xff\xfe garbage", id="binary"),
])
def test_unusable_index_loads_as_empty_registry(router_factory, content):
    if content is None:
        whole = (FIXTURES / "two-apps.input.json").read_bytes()
        content = whole[:len(whole) // 2]
    root = router_factory.data_root()
    write_index(root, content)
    r = router_factory.start(data_root=root)
    assert r.raw("GET", "/api/apps").body == EMPTY_LIST
    assert r.index_path.read_bytes() == b"{}"


@pytest.mark.parametrize("value", ["null", "5", '"text"', "true", "[]", '[{"id": "odd"}]'])
def test_member_that_is_no_object_is_dropped(router_factory, value):
    good = app_record("good", 1)
    root = router_factory.data_root()
    write_index(root, '{"good": %s, "odd": %s}' % (json.dumps(good), value))
    r = router_factory.start(data_root=root)
    assert _listed(r) == {"good": good}
    assert r.index_path.read_bytes() == index_bytes({"good": good})


# member, a value of the wrong type, the member as written afterwards (None: left out)
WRONG_TYPES = [
    ("name", "42", ""),
    ("version", '["1.0"]', ""),
    ("state", "null", ""),
    ("ip", "11", ""),
    ("installed_at", "null", None),
    ("enabled", '"yes"', False),
    ("port", '"8080"', None),
    ("uid", '"1001"', 0),
    ("host_num", "true", 0),
    ("runtime_mode", "1.5", 0),
    ("runtime_mode", "{}", 0),
    ("architectures", '"amd64"', None),
    ("final_permissions", '"storage"', "null"),
    ("final_permissions", '{"a": 1}', "null"),
    ("unmet_permissions", "7", None),
    ("native_layout", "1", None),
    ("l2_confirmed", '"true"', None),
]


@pytest.mark.parametrize("member,bad,written", WRONG_TYPES,
                         ids=[f"{m}={b}" for m, b, _ in WRONG_TYPES])
def test_wrong_typed_member_is_left_empty(router_factory, member, bad, written):
    good = app_record("good", 1)
    odd = app_record("odd", 2, unmet_permissions=["host.mount"], native_layout=True,
                     l2_confirmed=True)
    raw_odd = json.dumps(odd).replace(f'"{member}": {json.dumps(odd[member])}',
                                      f'"{member}": {bad}')
    assert raw_odd != json.dumps(odd)
    root = router_factory.data_root()
    write_index(root, '{"good": %s, "odd": %s}' % (json.dumps(good), raw_odd))

    r = router_factory.start(data_root=root)
    listed = _listed(r)
    assert listed["good"] == good
    expected = dict(odd)
    if member == "installed_at":
        # A time member holds no text when empty; whatever the daemon writes must be a time
        # that it reads back unchanged.
        assert isinstance(listed["odd"].get("installed_at"), str)
        expected["installed_at"] = listed["odd"]["installed_at"]
    elif written is None:
        del expected[member]
    else:
        expected[member] = None if written == "null" else written
    assert listed["odd"] == expected
    assert list(listed["odd"]) == list(expected), "members in their declared order"
    if member != "installed_at":
        assert r.index_path.read_bytes() == index_bytes({"good": good, "odd": expected})


def test_unreadable_index_is_an_empty_registry_and_failed_save_is_ignored(router_factory):
    # index.json is a directory: it cannot be read, and the start's save cannot replace it.
    root = router_factory.data_root()
    (root / "apps" / "index.json").mkdir(parents=True)
    r = router_factory.start(data_root=root)
    assert r.raw("GET", "/api/apps").body == EMPTY_LIST
    assert r.index_path.is_dir()


def test_read_only_registry_folder_still_serves_the_registry(router_factory):
    root = router_factory.data_root()
    original = (FIXTURES / "two-apps.input.json").read_bytes()
    write_index(root, original)
    apps = root / "apps"
    subprocess.run(["mount", "--bind", str(apps), str(apps)], check=True)
    try:
        subprocess.run(["mount", "-o", "remount,bind,ro", str(apps)], check=True)
        r = router_factory.start(data_root=root)
        assert r.raw("GET", "/api/apps").body == \
            (FIXTURES / "two-apps.reply.golden.json").read_bytes()
        assert r.index_path.read_bytes() == original
        assert r.alive
        r.kill()
    finally:
        subprocess.run(["umount", str(apps)], check=True)


def test_save_replaces_the_index_instead_of_writing_into_it(router_factory):
    # A save that wrote into the existing file could be cut off half-way; the old file must stay
    # untouched and a new one take its place, with no temporary file left behind.
    root = router_factory.data_root()
    original = (FIXTURES / "two-apps.input.json").read_bytes()
    index = write_index(root, original)
    witness = root / "index-witness.json"
    os.link(index, witness)

    r = router_factory.start(data_root=root)
    assert index.read_bytes() == (FIXTURES / "two-apps.index.golden.json").read_bytes()
    assert witness.read_bytes() == original
    assert index.stat().st_ino != witness.stat().st_ino
    assert set(os.listdir(r.apps_dir)) <= {"index.json", "uid-map.json"}


class _DirWatch:
    """Wakes when a file in a folder is created, written or renamed into place (inotify)."""

    EVENTS = 0x100 | 0x2 | 0x80  # IN_CREATE | IN_MODIFY | IN_MOVED_TO

    def __init__(self, folder: Path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, str(folder).encode(), self.EVENTS) < 0:
            raise OSError(ctypes.get_errno(), f"inotify on {folder}")

    def wait(self, timeout: float) -> bool:
        ready, _, _ = select.select([self.fd], [], [], timeout)
        return bool(ready)

    def close(self) -> None:
        os.close(self.fd)


def test_sigkill_never_leaves_a_torn_index(router_factory):
    # Every start saves index.json, even unchanged; killing the daemon at any moment must leave
    # either the old or the new file, and here both are the same bytes. Half of the kills come
    # at random moments of the start, half right as the save begins to touch the folder.
    records = {f"app-{n:02d}": app_record(f"app-{n:02d}", n) for n in range(1, 21)}
    original = index_bytes(records)
    root = router_factory.data_root()
    index = write_index(root, original)

    began = time.monotonic()
    first = router_factory.start(data_root=root)
    ready_after = time.monotonic() - began
    assert index.read_bytes() == original, "the daemon rewrites an unchanged registry unchanged"
    first.kill()

    rng = random.Random(20260315)
    deadline = time.monotonic() + 90
    kills = 0
    while kills < 50 and time.monotonic() < deadline:
        on_save = kills % 2 == 1
        watch = _DirWatch(root / "apps") if on_save else None
        try:
            r = router_factory.start(data_root=root, wait=False)
            if on_save:
                assert watch.wait(10), "the daemon saves index.json at every start"
                spin_until = time.perf_counter() + rng.uniform(0, 0.0003)
                while time.perf_counter() < spin_until:
                    pass
                when = "as the save began"
            else:
                delay = rng.uniform(0, ready_after * 1.5)
                time.sleep(delay)
                when = f"{delay * 1000:.1f} ms after the start"
            r.kill()
        finally:
            if watch:
                watch.close()
        kills += 1
        content = index.read_bytes()
        try:
            json.loads(content)
        except ValueError as e:
            pytest.fail(f"kill {kills} {when} left a torn index.json ({e}): {content[:200]!r}")
        assert content == original, f"kill {kills} {when} changed index.json"
        assert stat.S_IMODE(index.stat().st_mode) == 0o644
    assert kills >= 30
