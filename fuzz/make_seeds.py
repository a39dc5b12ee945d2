#!/usr/bin/python3
"""Writes a seed corpus for every fuzz target into DIR/<target>/."""
import hashlib
import os
import plistlib
import sqlite3
import struct
import sys
import tempfile
from pathlib import Path

top = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(top / "engine/core/plist"))
sys.path.insert(0, str(top / "engine/kept"))
import kept_oracle  # noqa: E402
import plist_interop  # noqa: E402


def plist_seeds(out):
    with tempfile.TemporaryDirectory() as tmp:
        plist_interop.generate(Path(tmp))
        for f in Path(tmp).iterdir():
            target = {".bin": "plist_binary", ".xml": "plist_xml"}.get(f.suffix)
            if target:
                (out / target).mkdir(parents=True, exist_ok=True)
                (out / target / f.name).write_bytes(f.read_bytes())


def wal_seeds(out):
    (out / "wal_replay").mkdir(parents=True, exist_ok=True)
    for n, page_size in enumerate([512, 1024, 4096]):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "m.db")
            db = sqlite3.connect(path, isolation_level=None)
            db.execute("PRAGMA page_size = %d" % page_size)
            db.execute("PRAGMA journal_mode = WAL")
            db.execute("PRAGMA wal_autocheckpoint = 0")
            db.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)")
            db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
            for k in range(6):
                db.execute("INSERT INTO t VALUES (?, randomblob(200))", (k,))
            image = Path(path).read_bytes()
            wal = Path(path + "-wal").read_bytes()
            db.close()
        (out / "wal_replay" / ("seed%d" % n)).write_bytes(struct.pack(">I", len(image)) + image + wal)
        (out / "wal_replay" / ("empty-image%d" % n)).write_bytes(struct.pack(">I", 0) + wal)


# The fixed key and run folder of the kept-copy targets (see kept_index_fuzz.cpp).
FUZZ_KEY = bytes(range(32))
KEPT_FIXTURES = [
    ("Manifest.plist", "Backup/Manifest.plist", b"\x01" * 16, "index",
     b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict><key>IsEncrypted</key><false/></dict></plist>\n'),
    ("3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28", "Backup/sms", b"\x02" * 16, "messages",
     b"SQLite format 3\0 and a few more bytes"),
]


def write_seed(out, target, name, data):
    (out / target).mkdir(parents=True, exist_ok=True)
    (out / target / name).write_bytes(data)


def kept_file_seeds(out):
    # Mode 0: a sealed file to open; mode 1: a piece length and plaintext to write and read back.
    for chunk_size, length in [(1024, 0), (1024, 100), (1024, 3 * 1024 + 5), (16384, 16384), (16384, 16385)]:
        plain = bytes((i * 7) % 251 for i in range(length))
        sealed = kept_oracle.seal_kept(FUZZ_KEY, chunk_size, plain)
        write_seed(out, "kept_file", "sealed-%d-%d" % (chunk_size, length), b"\x00" + sealed)
    write_seed(out, "kept_file", "round-trip", b"\x01\x03" + bytes(range(256)) * 70)


def kept_index_seeds(out):
    entries = [{"Path": path, "Physical": physical, "Name": "HomeDomain-" + path, "Kind": kind, "Label": kind,
                "Size": len(plain), "SHA256": hashlib.sha256(plain).digest(), "FileId": file_id, "Confirmed": True}
               for path, physical, file_id, kind, plain in KEPT_FIXTURES]
    variants = {
        "complete": {"Finished": "complete", "Files": entries},
        "early-stop-kept": {"Finished": "early-stop", "AppleEncryptedAtStart": True, "Files": entries,
                            "Record": plistlib.dumps({"Format": "tarnik-import-kept-record"}, fmt=plistlib.FMT_BINARY)},
        "after-205-empty": {"Finished": "after-205", "AppleEncryptedAtStart": False, "Files": []},
        "one-file": {"Finished": "complete", "Files": entries[1:]},
    }
    for name, fields in variants.items():
        index = {"Format": "tarnik-kept-index", "Version": 1, "BackupFolder": "Backup"}
        index.update(fields)
        write_seed(out, "kept_index", name, plistlib.dumps(index, fmt=plistlib.FMT_BINARY, sort_keys=False))
        write_seed(out, "kept_index", name + ".xml", plistlib.dumps(index, sort_keys=False))


def kept_lock_seeds(out):
    # A flags byte (1: put a correct checksum in before parsing), then the lock.
    salt, nonce = bytes(range(16)), bytes(range(24))
    for memory, passes, lanes in [(8, 1, 1), (64, 2, 1), (128, 1, 16)]:
        head = (b"TRNKLOCK" + struct.pack(">HQBBIII", 1, 7, 1, 1, memory, passes, lanes) + salt + nonce
                + struct.pack(">H", 48))
        sealed = b"\x00" * 48
        if lanes == 1:
            from nacl import bindings, pwhash
            key = pwhash.argon2id.kdf(32, b"pw", salt, opslimit=passes, memlimit=memory * 1024)
            sealed = bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(FUZZ_KEY, head, nonce, key)
        lock = head + sealed
        lock += hashlib.sha256(lock).digest()
        write_seed(out, "kept_lock", "lock-%d-%d-%d" % (memory, passes, lanes), b"\x00" + lock)
        write_seed(out, "kept_lock", "lock-%d-%d-%d-fixed" % (memory, passes, lanes), b"\x01" + lock)
    write_seed(out, "kept_lock", "newer", b"\x00TRNKLOCK\x00\x02" + b"\x00" * 8 + b"\x01\x01")


if __name__ == "__main__":
    out = Path(sys.argv[1])
    plist_seeds(out)
    wal_seeds(out)
    kept_file_seeds(out)
    kept_index_seeds(out)
    kept_lock_seeds(out)
