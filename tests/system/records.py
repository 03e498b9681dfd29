"""Registry records for tests that fill a data root before the daemon starts."""

from __future__ import annotations

import json
from pathlib import Path


# InstalledApp members in the order the daemon writes them.
MEMBERS = ("id", "name", "version", "architectures", "installed_at", "enabled", "state", "port",
           "uid", "host_num", "ip", "final_permissions", "unmet_permissions",
           "manifest_signature_status", "manifest_signature_error", "native_layout",
           "runtime_mode", "l2_confirmed")

LEAVE_OUT = object()


def app_record(app_id: str, n: int = 1, **changes) -> dict:
    """A complete InstalledApp record, members in their stored order, as the daemon keeps it
    after a start with no version directory on disk (signature "unsigned", no error).
    Changes replace or add members (None is JSON null); LEAVE_OUT removes one."""
    record = {
        "id": app_id,
        "name": f"App {app_id}",
        "version": f"1.0.{n}",
        "architectures": ["arm64"],
        "installed_at": f"2026-01-{n % 28 + 1:02d}T08:00:{n % 60:02d}.5+08:00",
        # Disabled, so that start-all leaves the record alone.
        "enabled": False,
        "state": "stopped",
        "port": 8000 + n,
        "uid": 1000 + n,
        "host_num": 10 + n,
        "ip": f"172.18.50.{10 + n}",
        "final_permissions": ["network.lan"],
        "manifest_signature_status": "unsigned",
        "runtime_mode": 0,
    }
    unknown = set(changes) - set(MEMBERS)
    if unknown:
        raise KeyError(f"no such members: {sorted(unknown)}")
    record.update(changes)
    return {m: record[m] for m in MEMBERS if m in record and record[m] is not LEAVE_OUT}


def index_bytes(records: dict[str, dict]) -> bytes:
    """index.json as the daemon writes it: ids sorted, two-space indent, no final newline.
    Only for plain ASCII content without <, > and &, which the daemon writes escaped."""
    text = json.dumps(dict(sorted(records.items())), indent=2)
    if any(c in text for c in "<>&") or not text.isascii():
        raise ValueError("index_bytes renders plain ASCII records only")
    return text.encode()


def write_index(data_root: Path, content: bytes | str) -> Path:
    apps = data_root / "apps"
    apps.mkdir(parents=True, exist_ok=True)
    path = apps / "index.json"
    path.write_bytes(content.encode() if isinstance(content, str) else content)
    return path
