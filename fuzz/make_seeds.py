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


def pdf_layout_seeds(out):
    (out / "pdf_layout").mkdir(parents=True, exist_ok=True)
    texts = [
        (0, "Hello, world"),
        (0, "\u0645\u0631\u062d\u0628\u0627 123 and back"),
        (1, "\u0627\u0633\u0645: |Ann"),
        (0, "\u2764\ufe0f 1\ufe0f\u20e3 \U0001f1ec\U0001f1e7 \u2764 \U0001f44d\U0001f3fd"),
        (2, "\u4e2d\u6587|\u0928\u092e\u0938\u094d\u0924\u0947 \u0ba4\u0bae\u0bbf\u0bb4\u0bcd"),
        (2, "https://example.com/" + "a/b-c_d" * 30),
        (4, "\u05e9\u05dc\u05d5\u05dd \u202b\u05e2\u05d5\u05dc\u05dd\u202c \u2067x\u2069 \U00012000\u0301"),
        (0, "line\nbreak\ttab\u2029para\u000bvt \u0007"),
    ]
    for n, (switches, text) in enumerate(texts):
        # "|" starts the next run: the target splits runs at the byte 0xFE.
        body = text.encode("utf-8").replace(b"|", b"\xfe")
        (out / "pdf_layout" / ("seed%d" % n)).write_bytes(bytes([switches]) + body)
    (out / "pdf_layout" / "invalid").write_bytes(b"\x00a\xff\xc0\x80\xed\xa0\x80b\xf4\x90\x80\x80")


if __name__ == "__main__":
    out = Path(sys.argv[1])
    plist_seeds(out)
    wal_seeds(out)
    pdf_layout_seeds(out)
