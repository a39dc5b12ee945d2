#!/usr/bin/python3
"""Prints each file named on the command line, read by plistlib, as one line of JSON (dates as ISO
text), so a test can compare the host's frames with what a reader we did not write makes of them."""
import datetime
import json
import plistlib
import sys


def plain(value):
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, datetime.datetime):
        return value.isoformat()
    if isinstance(value, bytes):
        return value.hex()
    return value


for name in sys.argv[1:]:
    with open(name, "rb") as f:
        body = f.read()
    kind = "binary" if body.startswith(b"bplist00") else "other"
    print(kind, json.dumps(plain(plistlib.loads(body)), separators=(",", ":")))
