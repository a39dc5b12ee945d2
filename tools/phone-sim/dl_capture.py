"""Reads what the simulated phone's backup service sent, with plistlib only.

The capture is a series of DeviceLink frames (a big-endian u32 length, then a property list); after
a "DLMessageUploadFiles" frame comes the raw upload stream (per file: u32 + first name, u32 + path,
then records of u32 n, a code byte and n - 1 bytes; code 0x0C data, 0x00 end; a name length of 0
ends the stream). Prints {"messages": [...], "uploads": [[path, size], ...]} as JSON.

usage: dl_capture.py CAPTURE
"""
import json
import plistlib
import struct
import sys


def main():
    data = open(sys.argv[1], "rb").read()
    at = 0

    def u32():
        nonlocal at
        value = struct.unpack(">I", data[at:at + 4])[0]
        at += 4
        return value

    def take(n):
        nonlocal at
        out = data[at:at + n]
        if len(out) != n:
            raise ValueError("the capture ends inside a part")
        at += n
        return out

    messages, uploads = [], []
    while at < len(data):
        message = plistlib.loads(take(u32()))
        name = message[0]
        if name == "DLMessageProcessMessage":
            name += ":" + message[1]["MessageName"]
            if "ErrorCode" in message[1]:
                name += ":" + str(message[1]["ErrorCode"])
        messages.append(name)
        if message[0] != "DLMessageUploadFiles":
            continue
        while True:
            if u32() == 0:
                break
            at -= 4
            take(u32())
            length = u32()
            if length == 0:
                break
            path, size = take(length).decode(), 0
            while True:
                n = u32()
                if n == 0:
                    break
                code = take(1)[0]
                body = take(n - 1)
                if code != 0x0C:
                    break
                size += len(body)
            uploads.append([path, size])
    print(json.dumps({"messages": messages, "uploads": uploads}))


if __name__ == "__main__":
    main()
