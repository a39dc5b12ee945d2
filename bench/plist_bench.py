#!/usr/bin/python3
"""plistlib on the samples of plist_bench: writes its own sample of the values to the path given,
then times plistlib's binary read and write of it; with a second path (the sample our writer makes of
the same values), also plistlib's read of that. Run bench/run-plist-bench for both side by side."""
import datetime
import plistlib
import sys
import time


def sample():
    when = datetime.datetime(2001, 1, 1)
    records = []
    for i in range(10000):
        records.append({
            "Name": "record number %d" % i,
            "Size": i * 4096,
            "Flag": i % 2 == 0,
            "When": when + datetime.timedelta(seconds=700000000 + i),
            "Blob": bytes([i % 256]) * 100,
            "Tags": ["a", "b\u00e9", i],
        })
    return {"Records": records}


def best(fn, rounds=15):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times) * 1000


if __name__ == "__main__":
    data = plistlib.dumps(sample(), fmt=plistlib.FMT_BINARY, sort_keys=False)
    with open(sys.argv[1], "wb") as f:
        f.write(data)
    value = plistlib.loads(data)
    print("plistlib sample %d bytes: read %.2f ms, write %.2f ms" % (
        len(data), best(lambda: plistlib.loads(data)),
        best(lambda: plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=False))))
    if len(sys.argv) > 2:
        with open(sys.argv[2], "rb") as f:
            own = f.read()
        assert plistlib.loads(own) == value
        print("own sample %d bytes: read %.2f ms" % (len(own), best(lambda: plistlib.loads(own))))
