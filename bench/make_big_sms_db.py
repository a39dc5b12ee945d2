#!/usr/bin/python3
"""Makes DIR/sms.db (about SIZE_MB megabytes) with DIR/sms.db-wal (about WAL_MB megabytes of
committed, not checkpointed changes) in the layout the messages reader requires.
Usage: make_big_sms_db.py DIR [SIZE_MB] [WAL_MB]"""
import os
import random
import shutil
import sqlite3
import sys

out = sys.argv[1]
size_mb = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
wal_mb = int(sys.argv[3]) if len(sys.argv) > 3 else 64
os.makedirs(out, exist_ok=True)
work = os.path.join(out, "work.db")
for suffix in ("", "-wal", "-shm"):
    if os.path.exists(work + suffix):
        os.remove(work + suffix)

db = sqlite3.connect(work, isolation_level=None)
db.execute("PRAGMA page_size = 4096")
db.execute("PRAGMA journal_mode = WAL")
db.execute("PRAGMA wal_autocheckpoint = 0")
db.executescript("""
CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL, service TEXT);
CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, style INTEGER,
                   chat_identifier TEXT, service_name TEXT, display_name TEXT);
CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, text TEXT,
                      handle_id INTEGER DEFAULT 0, service TEXT, date INTEGER, date_read INTEGER,
                      is_from_me INTEGER DEFAULT 0, attributedBody BLOB);
CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER, message_date INTEGER DEFAULT 0,
                                PRIMARY KEY (chat_id, message_id));
CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER, UNIQUE (chat_id, handle_id));
CREATE INDEX message_idx_date ON message (date);
""")
rng = random.Random(7)
words = ["lorem", "ipsum", "dolor", "sit", "amet", "tea", "later", "ok", "see", "you", "soon", "\u00e9t\u00e9", "\U0001F600"]
db.execute("BEGIN")
for h in range(1, 2001):
    db.execute("INSERT INTO handle (id, service) VALUES (?, 'iMessage')", ("+1555%07d" % h,))
    db.execute("INSERT INTO chat (guid, style, chat_identifier, service_name) VALUES (?, 45, ?, 'iMessage')",
               ("iMessage;-;+1555%07d" % h, "+1555%07d" % h))
    db.execute("INSERT INTO chat_handle_join VALUES (?, ?)", (h, h))
db.execute("COMMIT")


def batch(start, count):
    rows = []
    for i in range(start, start + count):
        text = " ".join(rng.choice(words) for _ in range(rng.randint(5, 60)))
        rows.append((i, "G-%d" % i, text, rng.randint(1, 2000), 694224000 * 10**9 + i * 10**9, rng.randint(0, 1),
                     os.urandom(rng.randint(200, 900))))
    return rows


i = 1
while os.path.getsize(work) + os.path.getsize(work + "-wal") < size_mb * 1024 * 1024:
    db.execute("BEGIN")
    rows = batch(i, 20000)
    db.executemany("INSERT INTO message (ROWID, guid, text, handle_id, service, date, is_from_me, attributedBody) "
                   "VALUES (?, ?, ?, ?, 'iMessage', ?, ?, ?)", [r[:4] + r[4:] for r in rows])
    db.executemany("INSERT INTO chat_message_join VALUES (?, ?, ?)", [(r[3], r[0], r[4]) for r in rows])
    db.execute("COMMIT")
    i += 20000
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")

# The recent changes: rows updated all over the file until the log holds about WAL_MB.
while os.path.getsize(work + "-wal") < wal_mb * 1024 * 1024:
    db.execute("BEGIN")
    for _ in range(2000):
        db.execute("UPDATE message SET date_read = date + 60 WHERE ROWID = ?", (rng.randint(1, i - 1),))
    db.execute("COMMIT")

shutil.copyfile(work, os.path.join(out, "sms.db"))
shutil.copyfile(work + "-wal", os.path.join(out, "sms.db-wal"))
db.close()
for suffix in ("", "-wal", "-shm"):
    if os.path.exists(work + suffix):
        os.remove(work + suffix)
print("made %s: sms.db %d bytes, sms.db-wal %d bytes, %d messages" % (
    out, os.path.getsize(os.path.join(out, "sms.db")), os.path.getsize(os.path.join(out, "sms.db-wal")), i - 1))
