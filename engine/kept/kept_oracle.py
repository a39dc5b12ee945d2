#!/usr/bin/python3
"""Reads and writes kept files and opens locks with PyNaCl, from the byte layouts alone.

  read KEYHEX FILE...                 one line per file: "<length> <sha256 of the plaintext>", or "error"
  write KEYHEX CHUNKSIZE LENGTH OUT   seals LENGTH bytes of (i * 7) % 251 and prints the plaintext's sha256
  index KEYHEX FILE                   the index's property list as JSON (data as hex, key order kept)
  unlock PASSWORDHEX LOCK             the copy key sealed in a one-lane lock, as hex
"""
import hashlib
import json
import os
import plistlib
import struct
import sys

from nacl import bindings, pwhash

TAG = 16


def open_kept(key, blob):
    if len(blob) < 48 or blob[:8] != b"TRNKEPT1" or blob[8:12] != b"\x01\x01\x00\x00":
        raise ValueError("not a kept file")
    header = blob[:32]
    chunk_size = struct.unpack(">I", blob[12:16])[0]
    file_id = blob[16:32]
    body = len(blob) - 32
    stored = chunk_size + TAG
    count = (body + stored - 1) // stored
    last = body - (count - 1) * stored
    if last < TAG:
        raise ValueError("truncated")
    length = chunk_size * (count - 1) + last - TAG
    out = bytearray()
    for i in range(count):
        start = 32 + i * stored
        chunk = blob[start:start + (stored if i < count - 1 else last)]
        nonce = file_id + struct.pack(">Q", i)
        ad = header + struct.pack(">QB", i, i == count - 1)
        if i == count - 1:
            ad += struct.pack(">Q", length)
        out += bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(chunk, ad, nonce, key)
    return bytes(out)


def seal_kept(key, chunk_size, plaintext):
    header = b"TRNKEPT1\x01\x01\x00\x00" + struct.pack(">I", chunk_size) + os.urandom(16)
    pieces = [plaintext[i:i + chunk_size] for i in range(0, len(plaintext), chunk_size)] or [b""]
    out = bytearray(header)
    for i, piece in enumerate(pieces):
        last = i == len(pieces) - 1
        ad = header + struct.pack(">QB", i, last) + (struct.pack(">Q", len(plaintext)) if last else b"")
        out += bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(piece, ad, header[16:32] + struct.pack(">Q", i), key)
    return bytes(out)


def as_json(value):
    if isinstance(value, dict):
        return {k: as_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [as_json(v) for v in value]
    if isinstance(value, bytes):
        return value.hex()
    return value


def unlock(password, lock):
    if len(lock) != 154 or lock[:8] != b"TRNKLOCK" or hashlib.sha256(lock[:122]).digest() != lock[122:]:
        raise ValueError("damaged lock")
    memory, passes, lanes = struct.unpack(">III", lock[20:32])
    if lanes != 1:
        raise ValueError("libsodium stretches with one lane only")
    key = pwhash.argon2id.kdf(32, password, lock[32:48], opslimit=passes, memlimit=memory * 1024)
    return bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(lock[74:122], lock[:74], lock[48:72], key)


def main(args):
    command = args[0]
    if command == "read":
        key = bytes.fromhex(args[1])
        for name in args[2:]:
            try:
                plain = open_kept(key, open(name, "rb").read())
                print(len(plain), hashlib.sha256(plain).hexdigest())
            except Exception:
                print("error")
    elif command == "write":
        key, chunk_size, length, out = bytes.fromhex(args[1]), int(args[2]), int(args[3]), args[4]
        plain = bytes((i * 7) % 251 for i in range(length))
        open(out, "wb").write(seal_kept(key, chunk_size, plain))
        print(hashlib.sha256(plain).hexdigest())
    elif command == "index":
        plain = open_kept(bytes.fromhex(args[1]), open(args[2], "rb").read())
        print(json.dumps(as_json(plistlib.loads(plain, fmt=plistlib.FMT_BINARY))))
    elif command == "unlock":
        print(unlock(bytes.fromhex(args[1]), open(args[2], "rb").read()).hex())
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main(sys.argv[1:])
