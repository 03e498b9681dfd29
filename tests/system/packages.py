"""Package archives built by tests: a gzip-compressed tar with manifest.json, optionally
signed, in the single-directory or the flat layout."""

from __future__ import annotations

import io
import json
import tarfile


def sign(private_key, data: bytes) -> bytes:
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding

    return private_key.sign(data, padding.PKCS1v15(), hashes.SHA256())


def manifest_bytes(manifest: dict | bytes) -> bytes:
    return manifest if isinstance(manifest, bytes) else json.dumps(manifest).encode()


def build(manifest: dict | bytes | None, files: dict[str, bytes | tuple[bytes, int]] | None = None,
          top: str | None = "demo", key=None, signature: bytes | None = None) -> bytes:
    """The archive bytes. top names the single top-level directory; None lays the package
    out flat. files maps a path inside the package to its content, or (content, mode).
    key signs the manifest; signature puts given bytes into manifest.json.sig instead."""
    entries: dict[str, tuple[bytes, int]] = {}
    if manifest is not None:
        m = manifest_bytes(manifest)
        entries["manifest.json"] = (m, 0o644)
        if key is not None:
            entries["manifest.json.sig"] = (sign(key, m), 0o644)
    if signature is not None:
        entries["manifest.json.sig"] = (signature, 0o644)
    for path, value in (files or {}).items():
        entries[path] = value if isinstance(value, tuple) else (value, 0o644)

    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        dirs = set()
        if top:
            dirs.add(top)
        for path in entries:
            full = f"{top}/{path}" if top else path
            parts = full.split("/")[:-1]
            for i in range(1, len(parts) + 1):
                dirs.add("/".join(parts[:i]))
        for d in sorted(dirs):
            info = tarfile.TarInfo(d)
            info.type = tarfile.DIRTYPE
            info.mode = 0o755
            tar.addfile(info)
        for path, (content, mode) in entries.items():
            info = tarfile.TarInfo(f"{top}/{path}" if top else path)
            info.size = len(content)
            info.mode = mode
            tar.addfile(info, io.BytesIO(content))
    return buf.getvalue()


def upload(router, archive: bytes, filename: str = "demo.npkg", field: str = "pkg"):
    """POSTs the archive to /api/install as the panel's form does; returns the envelope."""
    r = router.session.post(router.url("/api/install"), files={field: (filename, archive)},
                            timeout=60)
    assert r.status_code == 200, r.text
    assert r.headers["Content-Type"] == "application/json"
    return r.json()
