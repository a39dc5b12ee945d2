#!/usr/bin/python3
"""Writes a seed corpus for every fuzz target into DIR/<target>/."""
import base64
import datetime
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


class Typedstream:
    """Writes a typedstream archive. An object is (class chain, groups) and is shared by identity; a
    group is (type encoding, values); a value is an int, a float (a double), bytes (for "+"), a str
    (a C string), an object or None (nil)."""

    def __init__(self, big_endian):
        self.order = ">" if big_endian else "<"
        self.out = bytearray()
        self.strings, self.classes, self.objects = {}, {}, {}
        self.next_object = 0
        self.number(4)
        self.number(11)
        self.out += b"typedstream" if big_endian else b"streamtyped"
        self.number(1000)

    def number(self, n):
        if -128 <= n <= 127 and not -127 <= n <= -122:
            self.out += struct.pack("b", n)
        elif -32768 <= n <= 32767:
            self.out += b"\x81" + struct.pack(self.order + "h", n)
        else:
            self.out += b"\x82" + struct.pack(self.order + "i", n)

    def string(self, s):
        if s in self.strings:
            return self.number(self.strings[s] - 110)
        self.out += b"\x84"
        self.number(len(s))
        self.out += s
        self.strings[s] = len(self.strings)

    def chain(self, names):
        if not names:
            self.out += b"\x85"
        elif names[0] in self.classes:
            self.number(self.classes[names[0]] - 110)
        else:
            self.out += b"\x84"
            self.string(names[0])
            self.number(0)
            self.classes[names[0]] = self.next_object
            self.next_object += 1
            self.chain(names[1:])

    def value(self, v):
        if v is None:
            self.out += b"\x85"
        elif isinstance(v, int):
            self.number(v)
        elif isinstance(v, float):
            self.out += b"\x83" + struct.pack(self.order + "d", v)
        elif isinstance(v, bytes):
            self.number(len(v))
            self.out += v
        elif isinstance(v, str):
            self.out += b"\x84"
            self.next_object += 1
            self.string(v.encode())
        elif id(v) in self.objects:
            self.number(self.objects[id(v)] - 110)
        else:
            self.out += b"\x84"
            self.objects[id(v)] = self.next_object
            self.next_object += 1
            self.chain(v[0])
            for group in v[1]:
                self.group(*group)
            self.out += b"\x86"

    def group(self, encoding, values):
        self.string(encoding)
        for v in values:
            self.value(v)


def ns_string(text):
    return ([b"NSString", b"NSObject"], [(b"+", [text.encode()])])


def ns_number(n):
    kind = "d" if isinstance(n, float) else "q"
    return ([b"NSNumber", b"NSValue", b"NSObject"], [(b"*", [kind]), (kind.encode(), [n])])


def ns_dictionary(entries):
    groups = [(b"i", [len(entries)])]
    for key, value in entries:
        groups += [(b"@", [ns_string(key)]), (b"@", [value])]
    return ([b"NSDictionary", b"NSObject"], groups)


def attributed_body(text, runs, big_endian=False):
    """runs: (set number, length in UTF-16 code units), then the set's dictionary (None: nil) when
    the archive holds it after the run"""
    groups = [(b"@", [ns_string(text)])]
    for number, length, *dictionary in runs:
        groups.append((b"iI", [number, length]))
        if dictionary:
            groups.append((b"@", dictionary))
    root = ([b"NSMutableAttributedString", b"NSAttributedString", b"NSObject"], groups)
    w = Typedstream(big_endian)
    w.group(b"@", [root])
    return bytes(w.out)


def typedstream_seeds(out):
    (out / "typedstream").mkdir(parents=True, exist_ok=True)
    link = ns_dictionary([("__kIMFileTransferGUIDAttributeName", ns_string("at_0_F00D")),
                          ("__kIMMessagePartAttributeName", ns_number(0))])
    plain = ns_dictionary([("__kIMMessagePartAttributeName", ns_number(1)), ("size", ns_number(0.5)),
                           ("nothing", None), ("link", ([b"NSURL", b"NSObject"], []))])
    bodies = {
        "hi": attributed_body("Hi", [(1, 2, plain)]),
        "attachment": attributed_body("\ufffc and \U0001F600", [(1, 1, link), (2, 5, plain), (2, 2)]),
        "no-runs": attributed_body("Just text", []),
        "nil-set": attributed_body("ab", [(1, 1, None), (1, 1)]),
    }
    for name, body in bodies.items():
        (out / "typedstream" / name).write_bytes(body)
    (out / "typedstream" / "hi-big-endian").write_bytes(attributed_body("Hi", [(1, 2, plain)], True))


def edit_history_seeds(out):
    (out / "edit_history").mkdir(parents=True, exist_ok=True)
    histories = {
        "edited": {"ec": {"0": [{"t": attributed_body("Hi", [(1, 2, None)]), "d": 700000000},
                                {"t": attributed_body("Hi there", []), "d": 700000100}]},
                   "rp": [], "otr": {"0": {"le": 8, "lo": 0}}},
        "unsent": {"rp": [0, 2], "ec": {}},
        "kinds": {"ec": {" 1 ": [{"t": "plain", "d": 1.5}, {"d": datetime.datetime(2020, 5, 1)}, 3],
                         "+2": [{"t": b"not an archive"}], "x": []}},
    }
    for name, value in histories.items():
        for fmt, suffix in ((plistlib.FMT_XML, ".xml"), (plistlib.FMT_BINARY, ".bin")):
            (out / "edit_history" / (name + suffix)).write_bytes(plistlib.dumps(value, fmt=fmt, sort_keys=False))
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


# The backup decryption targets (keybag, file_record, cipher_file, manifest_db).
CIPHER_FUZZ_KEY = bytes(range(32))


def keybag_entry(tag, value):
    return tag + struct.pack(">I", len(value)) + value


def keybag(header=True, classes=(1, 2, 3), extra=b""):
    from cryptography.hazmat.primitives.keywrap import aes_key_wrap
    out = b""
    if header:
        out += keybag_entry(b"UUID", bytes(16)) + keybag_entry(b"TYPE", struct.pack(">I", 1))
        out += keybag_entry(b"WRAP", struct.pack(">I", 0)) + keybag_entry(b"SALT", bytes(range(20)))
        out += keybag_entry(b"ITER", struct.pack(">I", 3)) + keybag_entry(b"DPIC", struct.pack(">I", 16))
        out += keybag_entry(b"DPSL", bytes(range(20, 40)))
    for clas in classes:
        out += keybag_entry(b"UUID", bytes([clas]) * 16) + keybag_entry(b"CLAS", struct.pack(">I", clas))
        out += keybag_entry(b"WRAP", struct.pack(">I", 3)) + keybag_entry(b"KTYP", struct.pack(">I", 0))
        out += keybag_entry(b"WPKY", aes_key_wrap(bytes(32), bytes([clas]) * 32))
    return out + extra


def keybag_seeds(out):
    write_seed(out, "keybag", "three-classes", keybag())
    write_seed(out, "keybag", "no-classes", keybag(classes=()))
    write_seed(out, "keybag", "odd-tags", keybag(extra=keybag_entry(b"XTRA", b"x") + keybag_entry(b"PBKY", bytes(4))))
    write_seed(out, "keybag", "no-header", keybag(header=False))


def file_record(size, protection_class=None, path=None, key=None, xml=False):
    objects = ["$null", None]
    root = {"Size": size}
    if protection_class is not None:
        root["ProtectionClass"] = protection_class
    if path is not None:
        root["RelativePath"] = plistlib.UID(len(objects))
        objects.append(path)
    if key is not None:
        root["EncryptionKey"] = plistlib.UID(len(objects))
        objects.append({"NS.data": key, "$class": plistlib.UID(len(objects) + 1)})
        objects.append({"$classname": "NSMutableData", "$classes": ["NSMutableData", "NSData", "NSObject"]})
    root["$class"] = plistlib.UID(len(objects))
    objects.append({"$classname": "MBFile", "$classes": ["MBFile", "NSObject"]})
    objects[1] = root
    archive = {"$version": 100000, "$archiver": "NSKeyedArchiver", "$top": {"root": plistlib.UID(1)},
               "$objects": objects}
    if not xml:
        return plistlib.dumps(archive, fmt=plistlib.FMT_BINARY, sort_keys=False)

    def with_xml_uids(value):  # XML writes a reference as a dictionary of one CF$UID integer
        if isinstance(value, plistlib.UID):
            return {"CF$UID": value.data}
        if isinstance(value, dict):
            return {k: with_xml_uids(v) for k, v in value.items()}
        if isinstance(value, list):
            return [with_xml_uids(v) for v in value]
        return value
    return plistlib.dumps(with_xml_uids(archive), fmt=plistlib.FMT_XML, sort_keys=False)


def file_record_seeds(out):
    write_seed(out, "file_record", "keyed", file_record(4096, 3, "Library/SMS/sms.db", b"\x03\0\0\0" + bytes(40)))
    write_seed(out, "file_record", "keyed.xml", file_record(4096, 3, "Library/SMS/sms.db", bytes(44), xml=True))
    write_seed(out, "file_record", "bare", file_record(0))


def cipher_file_seeds(out):
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    for length in (0, 15, 16, 100, 4096):
        plain = bytes((i * 13) % 251 for i in range(length))
        padder = padding.PKCS7(128).padder()
        padded = padder.update(plain) + padder.finalize()
        encryptor = Cipher(algorithms.AES(CIPHER_FUZZ_KEY), modes.CBC(bytes(16))).encryptor()
        write_seed(out, "cipher_file", "cbc-%d" % length, b"\x00" + encryptor.update(padded) + encryptor.finalize())
        write_seed(out, "cipher_file", "plain-%d" % length, b"\x01" + plain)


def manifest_db(page_size, keyed=True):
    """A Manifest.db listing sms.db, its -wal and the address book (keys in the records when keyed)."""
    wanted = ["Library/SMS/sms.db", "Library/SMS/sms.db-wal", "Library/AddressBook/AddressBook.sqlitedb"]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "Manifest.db")
        db = sqlite3.connect(path)
        db.execute("PRAGMA page_size = %d" % page_size)
        db.execute("CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, "
                   "file BLOB)")
        for n, relative_path in enumerate(wanted):
            file_id = hashlib.sha1(("HomeDomain-" + relative_path).encode()).hexdigest()
            key = struct.pack("<I", 3) + bytes(40) if keyed and n != 2 else None
            db.execute("INSERT INTO Files VALUES (?, 'HomeDomain', ?, 1, ?)",
                       (file_id, relative_path, file_record(1000 * n, 3, relative_path, key)))
        db.commit()
        db.close()
        return Path(path).read_bytes()


def manifest_db_seeds(out):
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    for page_size in (512, 1024):
        plain = manifest_db(page_size)
        write_seed(out, "manifest_db", "files-%d" % page_size, plain)
        # manifest_db_key: mode 0 encrypts the plain file itself, mode 1 takes the ciphertext.
        write_seed(out, "manifest_db_key", "plain-%d" % page_size, b"\x00" + plain)
        padder = padding.PKCS7(128).padder()
        encryptor = Cipher(algorithms.AES(CIPHER_FUZZ_KEY), modes.CBC(bytes(16))).encryptor()
        cipher = encryptor.update(padder.update(plain) + padder.finalize()) + encryptor.finalize()
        write_seed(out, "manifest_db_key", "cipher-%d" % page_size, b"\x01" + cipher)


def backup_manifest(encrypted, keyed=True):
    value = {"IsEncrypted": encrypted, "Date": datetime.datetime(2024, 1, 2, 3, 4, 5), "Version": "10.0"}
    if keyed:
        value["BackupKeyBag"] = keybag()
        value["ManifestKey"] = struct.pack("<I", 3) + bytes(40)
    return value


def manifest_plist_seeds(out):
    for name, value in {"encrypted": backup_manifest(True), "plain": backup_manifest(False, keyed=False),
                        "odd": {"IsEncrypted": 1, "BackupKeyBag": "text"}}.items():
        write_seed(out, "manifest_plist", name, plistlib.dumps(value, fmt=plistlib.FMT_BINARY))
        write_seed(out, "manifest_plist", name + ".xml", plistlib.dumps(value))


def kept_record(apple_key=None, **facts):
    value = {"Format": "tarnik-import-kept-record", "Version": 1, "ReadAtMillis": 1704164645000,
             "ReadingSeconds": 42, "UDID": "00008110-000A1234ABCD801E", "Contacts": False,
             "Facts": dict({"ProductType": "iPhone14,5", "Locale": "en_GB", "UsedBytes": 1 << 34,
                            "HasBackupPassword": apple_key is not None}, **facts)}
    if apple_key is not None:
        value["AppleKey"] = apple_key
    return plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=False)


def kept_record_seeds(out):
    write_seed(out, "kept_record", "plain", kept_record())
    write_seed(out, "kept_record", "keyed", kept_record(bytes(range(32)), TimeZone="Europe/London"))
    write_seed(out, "kept_record", "bare", plistlib.dumps({"Format": "tarnik-import-kept-record", "Version": 1,
                                                         "ReadAtMillis": -1, "UDID": "x", "TrustMadeHostID": "h"}))


def unlock_kept_copy_seeds(out, sms_dbs):
    # Sections: the record, Manifest.plist, Manifest.db, sms.db and its -wal (Manifest.db lists one).
    plain, image, log = sms_dbs
    manifest = plistlib.dumps(backup_manifest(False, keyed=False), fmt=plistlib.FMT_BINARY)
    listing = manifest_db(1024, keyed=False)
    write_seed(out, "unlock_kept_copy", "plain", sections(kept_record(), manifest, listing, plain, b""))
    write_seed(out, "unlock_kept_copy", "with-wal", sections(kept_record(), manifest, listing, image, log))
    write_seed(out, "unlock_kept_copy", "no-manifest-db", sections(kept_record(), manifest))


def support_schema(source, start):
    """The tables of a tests/support builder: (table, [(column, type)]) read from its C++ table of
    tables, so the seeds keep the layout the tests use."""
    import re
    text = (top / "tests/support" / source).read_text()
    text = text[text.index(start):]
    tables = []
    for m in re.finditer(r'\{"(\w+)", (?:kRequired|false),(.*?)\}\}\}?,', text, re.S):
        tables.append((m.group(1), re.findall(r'\{"(\w+)", "([^"]*)"', m.group(2))))
    return tables


def create_tables(db, tables):
    for name, columns in tables:
        db.execute("CREATE TABLE %s (%s)" % (name, ", ".join(("%s %s" % c).strip() for c in columns)))


def messages_db(path, wal=False):
    """A small sms.db in the full layout: a person chat and a group chat with texts, an archived
    body, a reaction, a reply, an edit, an attachment, group events and a recently deleted message.
    With wal, the last rows stay in the -wal."""
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA page_size = 1024")
    if wal:
        db.execute("PRAGMA journal_mode = WAL")
        db.execute("PRAGMA wal_autocheckpoint = 0")
    create_tables(db, support_schema("messages_db.cpp", "messages_schema()"))
    day = 700000000 * 10**9
    db.executemany("INSERT INTO handle (ROWID, id, service) VALUES (?, ?, ?)",
                   [(1, "+447700900123", "iMessage"), (2, "ann@example.com", "iMessage"), (3, "+15555550100", "SMS")])
    db.execute("INSERT INTO chat VALUES (1, 'iMessage;-;+447700900123', 45, '+447700900123', 'iMessage', NULL)")
    db.execute("INSERT INTO chat VALUES (2, 'iMessage;+;chat42', 43, 'chat42', 'iMessage', 'Tea \u202eclub')")
    db.executemany("INSERT INTO chat_handle_join VALUES (?, ?)", [(1, 1), (2, 1), (2, 2), (2, 3)])
    rows = [
        # rowid, guid, chat, text, body, handle, from me, extra columns
        (1, "M1", 1, "Hi \U0001F600 see you 12 Jan 2024", None, 1, 0, {}),
        (2, "M2", 1, None, attributed_body("\ufffc and \u0645\u0631\u062d\u0628\u0627", []), 0, 1, {}),
        (3, "M3", 1, None, None, 1, 0, {"associated_message_guid": "p:0/M1", "associated_message_type": 2001}),
        (4, "M4", 1, "A reply", None, 0, 1, {"thread_originator_guid": "M1"}),
        (5, "M5", 1, "Edited", None, 1, 0, {"date_edited": day + 900 * 10**9, "message_summary_info": plistlib.dumps(
            {"ec": {"0": [{"t": attributed_body("First", []), "d": 700000001}]}, "rp": []}, fmt=plistlib.FMT_BINARY)}),
        (6, "M6", 2, "\u4e2d\u6587 group hello", None, 2, 0, {}),
        (7, "M7", 2, None, None, 1, 0, {"item_type": 1, "group_action_type": 0, "other_handle": 3}),
        (8, "M8", 2, None, None, 0, 1, {"item_type": 2, "group_title": "Tea club"}),
        (9, "M9", 2, "\u05e9\u05dc\u05d5\u05dd " * 20, None, 3, 0, {"service": "SMS", "error": 4}),
        (10, "M10", 1, "Gone", None, 1, 0, {}),
    ]
    for rowid, guid, chat, text, body, handle, from_me, extra in rows:
        columns = {"ROWID": rowid, "guid": guid, "text": text, "attributedBody": body, "handle_id": handle,
                   "is_from_me": from_me, "date": day + rowid * 60 * 10**9, "service": "iMessage", "is_delivered": 1,
                   "is_read": 1, "is_sent": from_me}
        columns.update(extra)
        db.execute("INSERT INTO message (%s) VALUES (%s)" % (", ".join(columns), ", ".join("?" * len(columns))),
                   list(columns.values()))
        if rowid != 10:
            db.execute("INSERT INTO chat_message_join VALUES (?, ?, ?)", (chat, rowid, columns["date"]))
    db.execute("INSERT INTO attachment VALUES (1, 'at_0_F00D', '~/Library/SMS/Attachments/ab/12/IMG_0001.HEIC', "
               "'public.heic', 'image/heic', 'IMG_0001.HEIC', 12345, 0, 0)")
    db.execute("INSERT INTO message_attachment_join VALUES (2, 1)")
    db.execute("INSERT INTO chat_recoverable_message_join VALUES (1, 10, ?)", (day + 3600 * 10**9,))
    db.execute("INSERT INTO recoverable_message_part VALUES (1, 10, 0, ?)", (attributed_body("Gone", []),))
    if wal:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        db.execute("UPDATE message SET text = 'Hi again' WHERE ROWID = 1")
        db.execute("INSERT INTO message (ROWID, guid, text, handle_id, is_from_me, date) VALUES (11, 'M11', 'Late', 1, 0, ?)",
                   (day + 7200 * 10**9,))
        db.execute("INSERT INTO chat_message_join VALUES (1, 11, ?)", (day + 7200 * 10**9,))
        image, log = Path(path).read_bytes(), Path(path + "-wal").read_bytes()
    else:
        image, log = Path(path).read_bytes(), None
    db.close()
    return image, log


def address_book(path):
    db = sqlite3.connect(path)
    db.execute("PRAGMA page_size = 1024")
    text = (top / "tests/support/address_book.cpp").read_text()
    import re
    for table, start in (("ABPerson", "kPerson"), ("ABMultiValue", "kMultiValue")):
        block = text[text.index(start):]
        block = block[:block.index(";")]
        create_tables(db, [(table, re.findall(r'\{"(\w+)", "([^"]*)"\}', block))])
    db.execute("INSERT INTO ABPerson (ROWID, First, Last) VALUES (1, 'Sam', 'Jones')")
    db.execute("INSERT INTO ABPerson (ROWID, Organization) VALUES (2, 'Tea \u202eShop')")
    db.executemany("INSERT INTO ABMultiValue VALUES (?, ?, ?)",
                   [(1, 3, "07700 900123"), (1, 4, "ann@example.com"), (2, 3, "+1 555 555 0100")])
    db.commit()
    db.close()
    return Path(path).read_bytes()


def sections(*files):
    return b"".join(struct.pack(">I", len(f)) + f for f in files)


def messages_export_seeds(out):
    with tempfile.TemporaryDirectory() as tmp:
        plain, _ = messages_db(os.path.join(tmp, "plain.db"))
        image, log = messages_db(os.path.join(tmp, "wal.db"), wal=True)
        book = address_book(os.path.join(tmp, "AddressBook.sqlitedb"))
    write_seed(out, "messages_export", "plain", sections(plain))
    write_seed(out, "messages_export", "with-wal", sections(image, log))
    write_seed(out, "messages_export", "with-contacts", sections(plain, b"", book))
    return plain, image, log


def dl_frame(value, fmt=plistlib.FMT_BINARY):
    body = plistlib.dumps(value, fmt=fmt, sort_keys=False)
    return struct.pack(">I", len(body)) + body


def dl_message_seeds(out):
    """A phone's side of the version exchange and of some backup requests, binary and XML; the first
    byte is the fuzz target's mode (bit 0: version exchange; bits 1-3: the size of each read)."""
    exchange = [["DLMessageVersionExchange", 300, 0], ["DLMessageDeviceReady"],
                ["DLMessageProcessMessage", {"MessageName": "Response", "ErrorCode": 0, "ProtocolVersion": 2.1}]]
    requests = [["DLMessageUploadFiles", {"Snapshot/a": {}}, 4096, 12.5],
                ["DLMessageDownloadFiles", ["Snapshot/Manifest.plist"], {}, 30.0],
                ["DLMessageContentsOfDirectory", "0123/Snapshot", 1.0],
                ["DLMessageProcessMessage", {"MessageName": "Response", "ErrorCode": 0,
                                             "Modified": datetime.datetime(2024, 1, 2, 3, 4, 5)}]]
    for fmt, name in ((plistlib.FMT_BINARY, "binary"), (plistlib.FMT_XML, "xml")):
        write_seed(out, "dl_message", "exchange-" + name, b"\x0f" + b"".join(dl_frame(m, fmt) for m in exchange))
        write_seed(out, "dl_message", "exchange-split-" + name, b"\x01" + b"".join(dl_frame(m, fmt) for m in exchange))
        write_seed(out, "dl_message", "requests-" + name, b"\x0e" + b"".join(dl_frame(m, fmt) for m in requests))


def usbmuxd_packet(value, fmt=plistlib.FMT_XML):
    body = plistlib.dumps(value, fmt=fmt, sort_keys=False)
    return struct.pack("<4I", 16 + len(body), 1, 8, 0) + body


def fake_pem(label, der):
    text = base64.b64encode(der).decode()
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    return ("-----BEGIN %s-----\n%s\n-----END %s-----\n" % (label, "\n".join(lines), label)).encode()


def pair_record(pem=True):
    der = [bytes([0x30, 0x82, 0x01, n]) + bytes(range(40)) for n in range(3)]
    cert = (lambda d: fake_pem("CERTIFICATE", d)) if pem else (lambda d: d)
    return {"DeviceCertificate": cert(der[0]), "HostPrivateKey": fake_pem("PRIVATE KEY", b"host key"),
            "HostCertificate": cert(der[1]), "RootPrivateKey": fake_pem("PRIVATE KEY", b"root key"),
            "RootCertificate": cert(der[2]), "SystemBUID": "104F06B6-0EFD-2064-26BF-35FFF8C6CD33",
            "HostID": "5B8F5B48-1C2B-4F8E-9B7A-0A4C1E2D3F40", "EscrowBag": b"\x00\x01\xfe",
            "WiFiMACAddress": "aa:bb:cc:dd:ee:ff", "UDID": "00008030-001A2B3C4D5E6F70"}


def usbmuxd_answer_seeds(out):
    """usbmuxd answers after the fuzz target's mode byte (bits 0-1: the request; bits 2-4: read size)."""
    network = lambda n, address: {"DeviceID": n, "Properties": {
        "ConnectionType": "Network", "SerialNumber": "00008030-%d" % n, "NetworkAddress": address}}
    devices = [{"DeviceID": 3, "Properties": {"ConnectionType": "USB", "SerialNumber": "00008030-A"}},
               network(4, bytes([16, 2, 0xF2, 0x7E, 10, 0, 0, 7]) + bytes(8)),
               network(5, bytes([28, 30]) + bytes(6) + bytes(range(16)) + bytes(4)),
               network(6, bytes([16, 23]) + bytes(14)), network(7, bytes(7))]
    answers = [(0, {"DeviceList": devices}), (0, {"DeviceList": []}),
               (1, {"PairRecordData": plistlib.dumps(pair_record(), sort_keys=False)}),
               (1, {"MessageType": "Result", "Number": 2}), (2, {"BUID": "104F06B6-0EFD-2064-26BF-35FFF8C6CD33"}),
               (3, {"MessageType": "Result", "Number": 0}), (3, {"MessageType": "Result", "Number": 3})]
    for n, (request, answer) in enumerate(answers):
        for fmt, name in ((plistlib.FMT_XML, "xml"), (plistlib.FMT_BINARY, "binary")):
            write_seed(out, "usbmuxd_answer", "%d-%s" % (n, name), bytes([request | 0x0C]) + usbmuxd_packet(answer, fmt))
    write_seed(out, "usbmuxd_answer", "short-length", b"\x00" + struct.pack("<4I", 15, 1, 8, 0))


def pair_record_seeds(out):
    for pem in (True, False):
        for fmt, name in ((plistlib.FMT_XML, "xml"), (plistlib.FMT_BINARY, "binary")):
            write_seed(out, "pair_record", "%s-%s" % ("pem" if pem else "der", name),
                       plistlib.dumps(pair_record(pem), fmt=fmt, sort_keys=False))


def pem_seeds(out):
    der = bytes([0x30, 0x82, 0x01, 0x0A]) + bytes(range(100))
    write_seed(out, "pem", "certificate", b"\x00" + fake_pem("CERTIFICATE", der))
    write_seed(out, "pem", "key-then-certificate", b"\x00" + fake_pem("PRIVATE KEY", b"k" * 40) + fake_pem("CERTIFICATE", der))
    write_seed(out, "pem", "base64-crlf", b"\x00" + base64.encodebytes(der).replace(b"\n", b"\r\n"))
    write_seed(out, "pem", "der", b"\x00" + der)
    write_seed(out, "pem", "key-bytes", b"\x01" + b"\x00\xff binary key")
def upload_stream(files):
    """An UploadFiles stream: per file (name, records, end); a record is bytes of data, the end is
    "done", ("error", code, text), "cut" or "none" (a first record length of 0)."""
    out = b""
    for name, records, end in files:
        out += struct.pack(">I", 6) + b"device" + struct.pack(">I", len(name)) + name
        if end == "none":
            out += struct.pack(">I", 0)
            continue
        for data in records:
            out += struct.pack(">IB", len(data) + 1, 0x0C) + data
        if end == "done":
            out += struct.pack(">IB", 1, 0)
        elif end == "cut":
            out += struct.pack(">I", 0)
        else:
            out += struct.pack(">IB", len(end[2]) + 1, end[1]) + end[2]
    return out + struct.pack(">I", 0)


def backup_stream():
    """A phone's side of a small backup: uploads ended every way, then the other requests."""
    uploads = upload_stream([(b"u/Snapshot/a", [b"hello", b"x" * 300], "done"),
                             (b"u/Snapshot/b", [b"part"], ("error", 6, b"no space")),
                             (b"u/Snapshot/c", [b"xy"], "cut"),
                             (b"u/Snapshot/d", [], "none"),
                             (b"../u/./e", [], "done")])
    return (dl_frame(["DLMessageUploadFiles", {}, 12.5, 4096]) + uploads +
            dl_frame(["DLMessageDownloadFiles", ["u/Snapshot/a", 5, "u/b"], {}, 20.0]) +
            dl_frame(["DLMessageMoveFiles", {"u/a": "u/b", "u/c": 3}, {}, 30.0]) +
            dl_frame(["DLMessageRemoveItems", ["u/a", 1], {}, 40.0]) +
            dl_frame(["DLMessageCopyItem", "u/a", "u/b"]) +
            dl_frame(["DLMessageCreateDirectory", "u/f"]) +
            dl_frame(["DLContentsOfDirectory", "u"]) +
            dl_frame(["DLMessageGetFreeDiskSpace"]) +
            dl_frame(["DLMessagePurgeDiskSpace"]) +
            dl_frame(["DLMessageProcessMessage", {"MessageName": "Response", "ErrorCode": 0}]))


def backup_loop_seeds(out):
    """The first byte is the fuzz target's mode (bits 0-2: the size of each read)."""
    stream = backup_stream()
    write_seed(out, "backup_loop", "backup", b"\x07" + stream)
    write_seed(out, "backup_loop", "backup-split", b"\x01" + stream)
    write_seed(out, "backup_loop", "disconnect", b"\x07" + dl_frame(["DLMessageDisconnect"], plistlib.FMT_XML))


def tap_stream_seeds(out):
    """Eight bytes that seed the splits, then the stream."""
    write_seed(out, "tap_stream", "backup", bytes(range(8)) + backup_stream())
    write_seed(out, "tap_stream", "backup-bytes", b"\x00" * 8 + backup_stream())
    write_seed(out, "tap_stream", "frame", b"\x00" * 7 + b"\x05" +
               plistlib.dumps(["DLMessageUploadFiles", {}, 1.0], fmt=plistlib.FMT_BINARY))


def lockdown_answer_seeds(out):
    """Lockdown answers, binary and XML, values and error answers; the first byte is the size of
    each read (bits 0-2)."""
    answers = [{"Value": "iPhone14,2"}, {"EnableSessionSSL": True, "SessionID": "S"},
               {"Port": 49152, "EnableServiceSSL": True}, {"Error": "InternalError", "DetailedError": "x"},
               {"Error": 5, "ErrorString": "DeviceLocked"}, {"Error": "Nope", "ErrorDescription": "why"},
               {"Error": "PairingDialogResponsePending"}, {"EscrowBag": b"\x00\x01", "Value": [1, 2.5]}]
    for fmt, name in ((plistlib.FMT_BINARY, "binary"), (plistlib.FMT_XML, "xml")):
        body = b"".join(dl_frame(a, fmt) for a in answers)
        write_seed(out, "lockdown_answer", "answers-" + name, b"\x07" + body)
        write_seed(out, "lockdown_answer", "answers-split-" + name, b"\x01" + body)


def pairing_key_seeds(out):
    """Phone keys as the phone gives them, and host private keys in each form TLS reads."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec, rsa
    pem, raw = serialization.Encoding.PEM, serialization.NoEncryption()
    for bits, exponent in ((1024, 3), (2048, 65537)):
        key = rsa.generate_private_key(exponent, bits)
        write_seed(out, "phone_key", "rsa-%d" % bits,
                   key.public_key().public_bytes(pem, serialization.PublicFormat.PKCS1))
    write_seed(out, "phone_key", "spki", key.public_key().public_bytes(pem, serialization.PublicFormat.SubjectPublicKeyInfo))
    name = x509.Name([])
    certificate = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
                   .serial_number(1).not_valid_before(datetime.datetime(2026, 1, 1))
                   .not_valid_after(datetime.datetime(2027, 1, 1)).sign(key, hashes.SHA256()))
    certificate_pem = certificate.public_bytes(pem)
    pkcs8 = key.private_bytes(pem, serialization.PrivateFormat.PKCS8, raw)
    write_seed(out, "host_key_pem", "pkcs8", pkcs8)
    write_seed(out, "host_key_pem", "pkcs1", key.private_bytes(pem, serialization.PrivateFormat.TraditionalOpenSSL, raw))
    write_seed(out, "host_key_pem", "certificate-then-key", certificate_pem + pkcs8)
    write_seed(out, "host_key_pem", "ec", ec.generate_private_key(ec.SECP256R1()).private_bytes(
        pem, serialization.PrivateFormat.TraditionalOpenSSL, raw))


def command_arguments_seeds(out):
    # One object of arguments for each kind of value read under the key "a".
    seeds = {
        "text": '{"a":"\u00fe"}',
        "boolean": '{"a":true}',
        "channel": '{"a":"tarnik-channel:7"}',
        "twice": '{"a":1,"a":2}',
        "start": '{"a":{"contacts":true,"password":"\u00fe"}}',
        "start-array": '{"a":[false,"\u00fe"]}',
        "export": '{"a":{"id":"1,2","from":null,"to":"2026-01-01","myName":"","theirName":"","timeZone":"UTC","handles":["3"]}}',
        "export-array": '{"a":["1",null,null,"","","",null]}',
        "field-twice": '{"a":{"password":"x","password":"\u00fe"}}',
        "clean-up": '{"a":{"files":true,"installer":false,"untrust":true,"removeCopy":false,"theme":true}}',
        # Nested far deeper than any call of the page's, and far longer than libFuzzer's first
        # inputs: the corpus's longest seed sets how long its inputs may grow.
        "deep-arrays": '{"a":' + "[" * 80000 + "]" * 80000 + "}",
        "deep-record": '{"a":{"password":' + '{"k":' * 20000 + "1" + "}" * 20000 + "}}",
    }
    for name, text in seeds.items():
        write_seed(out, "command_arguments", name, text.encode())


if __name__ == "__main__":
    out = Path(sys.argv[1])
    plist_seeds(out)
    wal_seeds(out)
    typedstream_seeds(out)
    edit_history_seeds(out)
    pdf_layout_seeds(out)
    kept_file_seeds(out)
    kept_index_seeds(out)
    kept_lock_seeds(out)
    keybag_seeds(out)
    file_record_seeds(out)
    cipher_file_seeds(out)
    manifest_db_seeds(out)
    manifest_plist_seeds(out)
    kept_record_seeds(out)
    unlock_kept_copy_seeds(out, messages_export_seeds(out))
    dl_message_seeds(out)
    usbmuxd_answer_seeds(out)
    pair_record_seeds(out)
    pem_seeds(out)
    backup_loop_seeds(out)
    tap_stream_seeds(out)
    lockdown_answer_seeds(out)
    pairing_key_seeds(out)
    command_arguments_seeds(out)
