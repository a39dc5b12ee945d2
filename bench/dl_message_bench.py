#!/usr/bin/python3
"""Writes the DeviceLink frames that dl_message_bench reads, then times plistlib on the same frames.

    dl_message_bench.py OUT_DIR

OUT_DIR gets frames.bin (binary bodies) and frames.xml (XML bodies): a length-prefixed stream of
typical messages of a backup (status responses, upload and download requests, process messages).
plistlib's figure is for the same work as read_dl_message: read the 4-byte length, parse the body,
take element 0 of the array as the name."""
import datetime
import plistlib
import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from plist_bench import best  # noqa: E402  (milliseconds of the fastest of some rounds)

COUNT = 4000


def message(i):
    path = "Snapshot/%02x/%040x" % (i % 256, i * 2654435761)
    kind = i % 6
    if kind == 0:
        return ["DLMessageStatusResponse", 0, "___EmptyParameterString___", "___EmptyParameterString___"]
    if kind == 1:
        return ["DLMessageStatusResponse", -13, "Multi status",
                {path: {"DLFileErrorString": "No such file or directory", "DLFileErrorCode": -6}}]
    if kind == 2:
        return ["DLMessageUploadFiles", {path: {}, path + "-wal": {}}, 4096 * i, 12.5 + i / 1000]
    if kind == 3:
        return ["DLMessageDownloadFiles", [path, "Snapshot/Manifest.plist", "Snapshot/Status.plist"],
                {"DLMessageDownloadFilesSize": 0}, 30.25, 1.0, 0.0]
    if kind == 4:
        return ["DLMessageProcessMessage", {"MessageName": "Response", "ErrorCode": 0, "ProtocolVersion": 2.1}]
    return ["DLMessageProcessMessage", {"MessageName": "Response", "ErrorCode": 0,
                                        "ErrorDescription": "Finished",
                                        "Modified": datetime.datetime(2024, 5, 1, 12, 0, i % 60),
                                        "Files": [path, path + ".plist"]}]


def frames(fmt):
    out = bytearray()
    for i in range(COUNT):
        body = plistlib.dumps(message(i), fmt=fmt, sort_keys=False)
        out += struct.pack(">I", len(body)) + body
    return bytes(out)


def read_all(data):
    position, names = 0, 0
    while position < len(data):
        (length,) = struct.unpack_from(">I", data, position)
        value = plistlib.loads(data[position + 4:position + 4 + length])
        position += 4 + length
        if isinstance(value, list) and value and isinstance(value[0], str):
            names += 1
    return names


if __name__ == "__main__":
    out = Path(sys.argv[1])
    for name, fmt in (("bin", plistlib.FMT_BINARY), ("xml", plistlib.FMT_XML)):
        data = frames(fmt)
        (out / ("frames." + name)).write_bytes(data)
        assert read_all(data) == COUNT
        seconds = best(lambda: read_all(data), rounds=7) / 1000
        print("plistlib %-6s %d messages (%d bytes): %.0f messages/s" % (name, COUNT, len(data), COUNT / seconds))
