#!/usr/bin/python3
"""Cross-checks the property-list codec against Python's plistlib.

generate DIR  writes a corpus: for each case N, N.bin (plistlib binary), N.xml (plistlib XML, when
              the value has no UID, which XML cannot carry) and N.txt (the value described).
check DIR     reads the codec's own N.ours.bin and N.ours.xml with plistlib and compares each with
              N.txt; also checks the XML header lines. Exits 1 on any difference.
"""
import datetime
import plistlib
import random
import struct
import sys
from pathlib import Path

EPOCH = datetime.datetime(2001, 1, 1)


def describe(v):
    if isinstance(v, dict):
        return "{" + ",".join(describe_str(k) + ":" + describe(x) for k, x in v.items()) + "}"
    if isinstance(v, list):
        return "[" + ",".join(describe(x) for x in v) + "]"
    if isinstance(v, str):
        return describe_str(v)
    if isinstance(v, bytes):
        return "d:" + v.hex()
    if isinstance(v, datetime.datetime):
        return "t:%d" % int((v - EPOCH).total_seconds())
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return "i:%d" % v
    if isinstance(v, float):
        return "r:" + struct.pack(">d", v).hex()
    if isinstance(v, plistlib.UID):
        return "u:%d" % v.data
    raise TypeError(type(v))


def describe_str(s):
    return "s:" + s.encode("utf-8").hex()


def has_uid(v):
    if isinstance(v, plistlib.UID):
        return True
    if isinstance(v, dict):
        return any(has_uid(x) for x in v.values())
    if isinstance(v, list):
        return any(has_uid(x) for x in v)
    return False


STRINGS = ["", "a", "plain ascii", "caf\u00e9", "\u4e2d\u6587", "\U0001F600 emoji", "<&> \"'",
           "tab\tand\nnewline", "x" * 40, "\u00e9" * 20, "  spaced  "]
INTS = [0, 1, 14, 15, 16, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**63 - 1, 2**63, 2**64 - 1,
        -1, -255, -2**31, -2**63]
DATES = [EPOCH, datetime.datetime(1970, 1, 1), datetime.datetime(1900, 6, 15, 12, 30, 45),
         datetime.datetime(2024, 2, 29, 23, 59, 59), datetime.datetime(2100, 12, 31)]
# No -0.0: plistlib shares equal objects when writing binary, and -0.0 == 0.0 to Python.
REALS = [0.0, 0.5, -1.25, 3.141592653589793, 1e300, -2.5e-300, float("inf"), float("-inf")]


def leaf(rng, uids):
    kind = rng.randrange(8 if uids else 7)
    if kind == 0:
        return rng.choice(STRINGS)
    if kind == 1:
        return rng.choice(INTS)
    if kind == 2:
        return rng.choice(REALS)
    if kind == 3:
        return rng.choice(DATES)
    if kind == 4:
        return bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 2, 3, 15, 16, 100])))
    if kind == 5:
        return rng.random() < 0.5
    if kind == 6:
        return "".join(rng.choice("ab\u00e9\u4e2d\U0001F600") for _ in range(rng.randrange(1, 20)))
    return plistlib.UID(rng.choice([0, 1, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**63]))


def value(rng, depth, uids):
    if depth > 3 or rng.random() < 0.4:
        return leaf(rng, uids)
    n = rng.choice([0, 1, 2, 3, 5, 14, 15, 16])
    if rng.random() < 0.5:
        return [value(rng, depth + 1, uids) for _ in range(n)]
    d = {}
    for i in range(n):
        d[rng.choice(STRINGS) + str(i)] = value(rng, depth + 1, uids)
    return d


def corpus():
    fixed = [{}, [], "", "caf\u00e9", 2**64 - 1, -2**63, EPOCH, DATES[2], b"",
             {"zeta": 1, "alpha": 2, "mid": {"nested": [[], {}, [1, [2, [3]]]]}},
             [plistlib.UID(0), plistlib.UID(2**40)], list(range(300)),
             {"k%d" % i: i for i in range(300)}, ["same"] * 50]
    rng = random.Random(20261216)
    generated = [value(rng, 0, i % 3 == 0) for i in range(150)]
    return fixed + generated


def generate(folder):
    for n, v in enumerate(corpus()):
        (folder / ("%d.bin" % n)).write_bytes(plistlib.dumps(v, fmt=plistlib.FMT_BINARY, sort_keys=False))
        if not has_uid(v):
            (folder / ("%d.xml" % n)).write_bytes(plistlib.dumps(v, fmt=plistlib.FMT_XML, sort_keys=False))
        (folder / ("%d.txt" % n)).write_text(describe(v))


HEADER = (b'<?xml version="1.0" encoding="UTF-8"?>\n'
          b'<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
          b'"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n<plist version="1.0">\n')


def check(folder):
    failures = 0
    count = 0
    for expected_file in sorted(folder.glob("*.txt")):
        n = expected_file.stem
        expected = expected_file.read_text()
        for suffix in ("ours.bin", "ours.xml"):
            path = folder / ("%s.%s" % (n, suffix))
            if not path.exists():
                continue
            count += 1
            data = path.read_bytes()
            try:
                got = describe(plistlib.loads(data))
            except Exception as e:  # noqa: BLE001 - any failure to read is a finding
                got = "unreadable: %r" % e
            if suffix == "ours.xml" and not data.startswith(HEADER):
                got = "wrong XML header"
            if got != expected:
                failures += 1
                print("%s: plistlib read %s, expected %s" % (path.name, got[:200], expected[:200]))
    print("checked %d files written by the codec, %d differ" % (count, failures))
    return 1 if failures or count == 0 else 0


if __name__ == "__main__":
    mode, folder = sys.argv[1], Path(sys.argv[2])
    if mode == "generate":
        generate(folder)
    else:
        sys.exit(check(folder))
