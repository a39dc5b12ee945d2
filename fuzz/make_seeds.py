#!/usr/bin/python3
"""Writes a seed corpus for every fuzz target into DIR/<target>/."""
import os
import sqlite3
import struct
import sys
import tempfile
from pathlib import Path

top = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(top / "engine/core/plist"))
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


if __name__ == "__main__":
    out = Path(sys.argv[1])
    plist_seeds(out)
    wal_seeds(out)
