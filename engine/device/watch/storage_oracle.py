#!/usr/bin/python3
"""Writes a phone's disk-usage domain with plistlib and flattens it as Python sees it.

    storage_oracle.py OUT.plist

OUT.plist receives the domain as a binary property list. Standard output gets one JSON array per
value, in the domain's order: [key path, kind, text], where the text of a real is Python's repr (the
shortest form that reads back), of a date plistlib's own XML date form, of a string the string
itself, of data its length, of an integer or a UID its decimal digits."""
import datetime
import json
import math
import plistlib
import re
import sys

DOMAIN = {
    "TotalDataCapacity": 255_999_999_999,
    "Reals": [0.1, 1.0, -0.0, 1e16, 1e15, 123456.789, 1e-5, 0.0001, 2.5e-310, 1.7976931348623157e308,
              5e-324, 1 / 3, 2.0 ** 60, float("inf"), float("-inf"), float("nan")],
    "Dates": [datetime.datetime(2024, 3, 1, 12, 0, 0), datetime.datetime(1999, 12, 31, 23, 59, 59, 500000),
              datetime.datetime(2001, 1, 1), datetime.datetime(1970, 1, 1, 0, 0, 1, 999999)],
    "Integers": [-1, 0, 2 ** 63 - 1, -2 ** 63, 2 ** 64 - 1],
    "Nested": {"Empty": {}, "None": [], "Deep": [[{"Key": True}], False]},
    "Blob": b"\x00\x01\x02",
    "NoBytes": b"",
    "Uid": plistlib.UID(5),
    "Name": "Flash storage",
}


def xml_date(value):
    text = plistlib.dumps({"d": value}, fmt=plistlib.FMT_XML).decode()
    return re.search(r"<date>(.*)</date>", text).group(1)


def flatten(prefix, value, out):
    if isinstance(value, dict):
        for key, item in value.items():
            flatten(key if not prefix else prefix + "." + key, item, out)
    elif isinstance(value, list):
        for index, item in enumerate(value):
            flatten("%s[%d]" % (prefix, index), item, out)
    elif isinstance(value, bool):
        out.append([prefix, "boolean", "true" if value else "false"])
    elif isinstance(value, bytes):
        out.append([prefix, "data", str(len(value))])
    elif isinstance(value, plistlib.UID):
        out.append([prefix, "uid", str(value.data)])
    elif isinstance(value, int):
        out.append([prefix, "integer", str(value)])
    elif isinstance(value, float):
        out.append([prefix, "real", repr(value)])
    elif isinstance(value, datetime.datetime):
        out.append([prefix, "date", xml_date(value)])
    else:
        out.append([prefix, "string", value])


def main():
    with open(sys.argv[1], "wb") as f:
        plistlib.dump(DOMAIN, f, fmt=plistlib.FMT_BINARY, sort_keys=False)
    out = []
    flatten("com.apple.disk_usage", DOMAIN, out)
    for row in out:
        print(json.dumps(row))
    assert math.isnan(DOMAIN["Reals"][-1])


if __name__ == "__main__":
    main()
