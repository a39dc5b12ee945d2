#!/usr/bin/python3
"""Reads a stored pair record with plistlib and prints what it holds as JSON, for the tests' checks.

    pair_record_oracle.py FILE

Prints {"xml_head": whether the file begins with the XML declaration and the property-list document
type, "entries": [{"key", "type", then "value" for a string, or "hex" for data}]}, in stored order.
Data in the armour the writer makes (a BEGIN line, base64 in lines of 64 characters with the last
shorter, each ended by a line feed, then the END line of the same label and nothing after it) also
gets "label" and "der", the body decoded by Python's base64."""
import base64
import json
import plistlib
import re
import sys

XML_HEAD = (b'<?xml version="1.0" encoding="UTF-8"?>\n'
            b'<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
            b'"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n')
ARMOUR = re.compile(rb"-----BEGIN ([A-Z ]+)-----\n((?:[A-Za-z0-9+/=]{64}\n)*[A-Za-z0-9+/=]{1,64}\n)-----END \1-----\Z")


def main():
    raw = open(sys.argv[1], "rb").read()
    entries = []
    for key, value in plistlib.loads(raw).items():
        entry = {"key": key, "type": type(value).__name__}
        if isinstance(value, bytes):
            entry["hex"] = value.hex()
            armour = ARMOUR.match(value)
            if armour:
                entry["label"] = armour.group(1).decode()
                entry["der"] = base64.b64decode(armour.group(2).replace(b"\n", b""), validate=True).hex()
        else:
            entry["value"] = value
        entries.append(entry)
    print(json.dumps({"xml_head": raw.startswith(XML_HEAD), "entries": entries}))


if __name__ == "__main__":
    main()
