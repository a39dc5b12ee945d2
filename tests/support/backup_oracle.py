#!/usr/bin/python3
"""Reads a backup folder written by the backup builder with Python's standard library and the
cryptography package alone, and prints what it found as JSON: the password key, the class keys,
Manifest.db's key, and each file Manifest.db lists with its size, class and the SHA-256 of its
plaintext.

    backup_oracle.py FOLDER [PASSWORD]
"""
import hashlib
import json
import os
import plistlib
import sqlite3
import struct
import sys
import tempfile

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.keywrap import aes_key_unwrap


def decrypt(key, data):
    decryptor = Cipher(algorithms.AES(key), modes.CBC(bytes(16))).decryptor()
    padded = decryptor.update(data) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


def read_keybag(data):
    """The header's entries and the class keys, each a dict of tag to value."""
    header, classes, at, uuids = {}, [], 0, 0
    while at < len(data):
        tag = data[at:at + 4].decode()
        (length,) = struct.unpack(">I", data[at + 4:at + 8])
        value = data[at + 8:at + 8 + length]
        at += 8 + length
        if tag == "UUID":
            uuids += 1
            if uuids >= 2:
                classes.append({})
                continue
        if classes and tag in ("CLAS", "WRAP", "KTYP", "WPKY", "PBKY"):
            classes[-1][tag] = value
        else:
            header[tag] = value
    return header, classes


def u32(value):
    return struct.unpack(">I", value)[0]


def main():
    folder = sys.argv[1]
    password = sys.argv[2].encode() if len(sys.argv) > 2 else None
    with open(os.path.join(folder, "Manifest.plist"), "rb") as f:
        manifest = plistlib.load(f)
    with open(os.path.join(folder, "Manifest.db"), "rb") as f:
        database = f.read()
    out = {"encrypted": manifest["IsEncrypted"], "files": {}}
    class_keys = {}
    if manifest["IsEncrypted"]:
        header, classes = read_keybag(manifest["BackupKeyBag"])
        stage_one = hashlib.pbkdf2_hmac("sha256", password, header["DPSL"], u32(header["DPIC"]), 32)
        key = hashlib.pbkdf2_hmac("sha1", stage_one, header["SALT"], u32(header["ITER"]), 32)
        out["apple_key"] = key.hex()
        for c in classes:
            if "WPKY" in c and u32(c["WRAP"]) & 2:
                class_keys[u32(c["CLAS"])] = aes_key_unwrap(key, c["WPKY"])
        out["class_keys"] = {str(k): v.hex() for k, v in sorted(class_keys.items())}
        manifest_key = manifest["ManifestKey"]
        (manifest_class,) = struct.unpack("<I", manifest_key[:4])
        db_key = aes_key_unwrap(class_keys[manifest_class], manifest_key[4:])
        out["manifest_db_key"] = db_key.hex()
        database = decrypt(db_key, database)

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "Manifest.db")
        with open(path, "wb") as f:
            f.write(database)
        db = sqlite3.connect(path)
        rows = db.execute("SELECT fileID, domain, relativePath, flags, file FROM Files").fetchall()
        db.close()
    for file_id, domain, relative_path, flags, record in rows:
        assert file_id == hashlib.sha1((domain + "-" + relative_path).encode()).hexdigest()
        archive = plistlib.loads(record)
        assert archive["$archiver"] == "NSKeyedArchiver"
        objects = archive["$objects"]
        root = objects[archive["$top"]["root"].data]
        assert objects[root["$class"].data]["$classname"] == "MBFile"
        assert objects[root["RelativePath"].data] == relative_path
        backup_path = file_id[:2] + "/" + file_id
        with open(os.path.join(folder, backup_path), "rb") as f:
            data = f.read()
        if "EncryptionKey" in root:
            wrapped = objects[root["EncryptionKey"].data]["NS.data"]
            (key_class,) = struct.unpack("<I", wrapped[:4])
            assert key_class == root["ProtectionClass"]
            data = decrypt(aes_key_unwrap(class_keys[key_class], wrapped[4:]), data)
        assert len(data) == root["Size"]
        out["files"][backup_path] = {"flags": flags, "size": root["Size"], "class": root["ProtectionClass"],
                                     "sha256": hashlib.sha256(data).hexdigest()}
    json.dump(out, sys.stdout, sort_keys=True)


if __name__ == "__main__":
    main()
