#!/usr/bin/python3
"""Plays the phone's side of a DeviceLink exchange on the socket at file descriptor 3.

    dl_peer.py SCENARIO

Frames the phone sends are written by plistlib (binary or XML); frames the host writes are read
with plistlib and compared with what the scenario expects, types and key order included. Exits 0
when the host did exactly what was expected, else prints what differed and exits 1."""
import datetime
import plistlib
import socket
import struct
import sys

BINARY, XML = plistlib.FMT_BINARY, plistlib.FMT_XML
EMPTY = "___EmptyParameterString___"

VERSION_EXCHANGE = ["DLMessageVersionExchange", 300, 0]
VERSIONS_OK = ["DLMessageVersionExchange", "DLVersionsOk", 400]
DEVICE_READY = ["DLMessageDeviceReady"]
HELLO = ["DLMessageProcessMessage",
         {"MessageName": "Hello", "SupportedProtocolVersions": [2.0, 2.1]}]


def response(**entries):
    return ["DLMessageProcessMessage", {"MessageName": "Response", **entries}]


def send(value, fmt=BINARY):
    return ("send", frame(plistlib.dumps(value, fmt=fmt, sort_keys=False)))


def send_raw(data):
    return ("send", data)


def frame(body):
    return struct.pack(">I", len(body)) + body


def expect(value):
    return ("expect", value)


CLOSE = ("close", None)  # ends the phone's side of the stream
END = ("end", None)      # the host writes nothing more before it closes


def exchange(answer, fmt=BINARY, stop_after_hello=False):
    steps = [send(VERSION_EXCHANGE, fmt), expect(VERSIONS_OK), send(DEVICE_READY, fmt), expect(HELLO)]
    if answer is not None:
        steps.append(send(answer, fmt))
    return steps + [END]


# Messages the host reads and writes back unchanged.
WHEN = datetime.datetime(2024, 2, 29, 23, 59, 58)
ECHOED = [
    ["DLMessageDownloadFiles", ["Snapshot/Manifest.plist", "Snapshot/Status.plist"],
     {"DLMessageDownloadFilesSize": 0}, 12.5, 1.0, 0.0],
    ["DLMessageUploadFiles", {"Files": 3}, 4096, 17.25],
    ["DLMessageCreateDirectory", "0123456789abcdef/3d", 20.0],
    ["DLMessageProcessMessage", {"MessageName": "Response", "ErrorCode": 0,
                                 "Modified": WHEN, "Blob": b"\x00\xff", "Done": True,
                                 "Nested": [{"k": -1}, [], {}], "Big": 2 ** 63 - 1}],
    ["DLMessageName\u00e9\U0001F600", "t\u00e8xt"],
]
ECHO = []
for message in ECHOED:
    ECHO += [send(message, BINARY), expect(message), send(message, XML), expect(message)]
ECHO += [send(["Done"]), END]

SCENARIOS = {
    "exchange": exchange(response(ErrorCode=0, ProtocolVersion=2.1)),
    "exchange-xml": exchange(response(ErrorCode=0, ProtocolVersion=2.1), XML),
    "exchange-no-error-code": exchange(response(ProtocolVersion=2.0)),
    "exchange-text-error-code": exchange(response(ErrorCode="failed", ProtocolVersion=2.1)),
    "exchange-error-code": exchange(response(ErrorCode=-1, ProtocolVersion=2.1)),
    "exchange-integer-version": exchange(response(ErrorCode=0, ProtocolVersion=2)),
    "exchange-no-version": exchange(response(ErrorCode=0)),
    "exchange-not-a-dictionary": exchange(["DLMessageProcessMessage", "Response"]),
    "exchange-one-element": exchange(["DLMessageProcessMessage"]),
    "exchange-other-kind": exchange(["DLMessageDisconnect", {"MessageName": "Response"}]),
    "exchange-no-name": exchange(["DLMessageProcessMessage", {"ProtocolVersion": 2.1}]),
    "exchange-wrong-name": exchange(["DLMessageProcessMessage", {"MessageName": "Hello", "ProtocolVersion": 2.1}]),
    "exchange-cut-after-hello": exchange(None)[:-1] + [CLOSE, END],
    "ready-first": [send(DEVICE_READY), END],
    "not-ready": [send(VERSION_EXCHANGE), expect(VERSIONS_OK), send(VERSION_EXCHANGE), END],
    "empty-frame": [send_raw(frame(b"")), END],
    "not-a-plist": [send_raw(frame(b"<plist><nope")), END],
    "cut-in-length": [send_raw(b"\x00\x00"), CLOSE, END],
    "cut-in-body": [send_raw(frame(plistlib.dumps(VERSION_EXCHANGE, fmt=BINARY))[:-5]), CLOSE, END],
    "closed": [CLOSE, END],
    "dictionary": [send({"MessageName": "DLMessageVersionExchange"}), END],
    "empty-array": [send([]), END],
    "integer-tag": [send([400, "DLMessageVersionExchange"]), END],
    "over-limit": [send_raw(struct.pack(">I", 536870913) + b"\x00" * 64), END],
    "echo": ECHO,
    "status": [expect(["DLMessageStatusResponse", -6, EMPTY, EMPTY]),
               expect(["DLMessageStatusResponse", 0, "Multi status", {"a/b": {"DLFileErrorCode": -6}}]),
               END],
    "process": [expect(["DLMessageProcessMessage", {"MessageName": "Backup", "TargetIdentifier": "00008030-ab",
                                                    "Options": {"ForceFullBackup": True}}]),
                expect(["DLMessageProcessMessage", {"MessageName": "Disconnect"}]),
                END],
}


def same(a, b):
    """Equal values of the same types, dictionaries in the same key order."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            return data
        data += piece
    return data


def read_frame(sock, what):
    """The body of one length-prefixed frame the host wrote; exits when there is none."""
    head = read_exactly(sock, 4)
    if len(head) < 4:
        sys.exit("the host wrote no frame where %s was expected" % what)
    return read_exactly(sock, struct.unpack(">I", head)[0])


def main():
    sock = socket.socket(fileno=3)
    for step, arg in SCENARIOS[sys.argv[1]]:
        if step == "send":
            sock.sendall(arg)
        elif step == "close":
            sock.shutdown(socket.SHUT_WR)
        elif step == "expect":
            body = read_frame(sock, repr(arg))
            if not body.startswith(b"bplist00"):
                sys.exit("the host wrote a frame that is not a binary property list: %r" % body[:16])
            got = plistlib.loads(body)
            if not same(got, arg):
                sys.exit("the host wrote %r where %r was expected" % (got, arg))
        elif step == "end":
            try:
                rest = sock.recv(65536)
            except ConnectionResetError:  # the host closed with bytes of ours unread
                rest = b""
            if rest:
                sys.exit("the host wrote %d more bytes: %r" % (len(rest), rest[:64]))


if __name__ == "__main__":
    main()
