#!/usr/bin/python3
"""Plays a scripted usbmuxd daemon for the client's tests.

    usbmuxd_peer.py unix PATH      listens on a Unix-domain socket at PATH
    usbmuxd_peer.py tcp            listens on a free loopback TCP port

The test talks to it on the socket at file descriptor 3: the daemon first writes "ready PORT" (0 for
a Unix socket); then for each line "SCENARIO TAG" the test writes, it accepts one connection, reads
the one request and checks it with plistlib (header words, the XML declaration and document type,
keys in order and their types), sends the scenario's answer, waits for the client to close, and
writes "ok" or "fail: what differed". It exits when the test closes its end."""
import plistlib
import socket
import struct
import sys

from dl_peer import read_exactly, same  # beside this script

XML_HEAD = (b'<?xml version="1.0" encoding="UTF-8"?>\n'
            b'<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
            b'"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n')
BINARY, XML = plistlib.FMT_BINARY, plistlib.FMT_XML
MIB = 1 << 20


def packet(value, fmt=XML, tag=0, version=1, message=8):
    body = value if isinstance(value, bytes) else plistlib.dumps(value, fmt=fmt, sort_keys=False)
    return struct.pack("<4I", 16 + len(body), version, message, tag) + body


def header_only(length):
    return struct.pack("<4I", length, 1, 8, 0)


def result(number):
    return packet({"MessageType": "Result", "Number": number})


LIST = {"MessageType": "ListDevices", "ClientVersionString": "tarnik-import", "kLibUSBMuxVersion": 3}
BUID = {"MessageType": "ReadBUID"}


def read_record(udid):
    return {"MessageType": "ReadPairRecord", "PairRecordID": udid}


def delete_record(udid):
    return {"MessageType": "DeletePairRecord", "PairRecordID": udid}


def connect(device_id, port_number):
    return {"MessageType": "Connect", "DeviceID": device_id, "PortNumber": port_number}


SAVED_KEYS = ["DeviceCertificate", "HostPrivateKey", "HostCertificate", "RootPrivateKey", "RootCertificate",
              "SystemBUID", "HostID", "EscrowBag", "WiFiMACAddress", "UDID"]


def save_record(udid):
    """A SavePairRecord request whose record plistlib reads with every key in order and its type."""
    def check(got):
        if list(got) != ["MessageType", "PairRecordData", "PairRecordID"] or got["MessageType"] != "SavePairRecord":
            return "keys %r" % list(got)
        if got["PairRecordID"] != udid or not isinstance(got["PairRecordData"], bytes):
            return "PairRecordID or PairRecordData %r" % got
        record = plistlib.loads(got["PairRecordData"])
        if list(record) != SAVED_KEYS:
            return "record keys %r" % list(record)
        types = [type(record[k]).__name__ for k in SAVED_KEYS]
        if types != ["bytes"] * 5 + ["str", "str", "bytes", "str", "str"]:
            return "record types %r" % types
        return None
    return check


def usb(device_id, serial, **extra):
    return {"DeviceID": device_id, "Properties": {"ConnectionType": "USB", "SerialNumber": serial, **extra}}


def network(device_id, serial, address=None):
    properties = {"ConnectionType": "Network", "SerialNumber": serial}
    if address is not None:
        properties["NetworkAddress"] = address
    return {"DeviceID": device_id, "Properties": properties}


def sockaddr_in(first, second, size=16):
    return (bytes([first, second, 0xF2, 0x7E, 10, 0, 0, 7]) + bytes(8))[:size]


# A record with made-up certificate bytes: the client reads certificates without parsing them.
RECORD = plistlib.dumps({
    "DeviceCertificate": b"\x30\x03\x02\x01\x01", "HostPrivateKey": b"host key",
    "HostCertificate": b"\x30\x03\x02\x01\x02", "RootPrivateKey": b"root key",
    "RootCertificate": b"\x30\x03\x02\x01\x03", "SystemBUID": "BUID-1", "HostID": "HOST-1",
    "WiFiMACAddress": "aa:bb:cc:dd:ee:ff", "DevicePublicKey": b"ignored"}, fmt=BINARY)

# After the answer: wait for the client to close; play the phone's port first; or end our side first.
WAIT, PHONE, CLOSE = "wait", "phone", "close"

SCENARIOS = {
    "list-empty": (LIST, packet({"DeviceList": []})),
    "list-odd-header": (LIST, packet({"DeviceList": []}, tag=0xDEADBEEF, version=7, message=99)),
    "list-binary": (LIST, packet({"DeviceList": [usb(3, "00008030-A", LocationID=5)], "Extra": 1}, BINARY)),
    "list-mixed": (LIST, packet({"DeviceList": [
        usb(3, "00008030-A"), network(4, "00008030-B", bytes(7)), network(5, "00008030-C", sockaddr_in(16, 2)),
        network(6, "00008030-D", sockaddr_in(16, 23)), network(7, "00008030-E"),
        {"DeviceID": 8, "Properties": {"ConnectionType": "Bluetooth", "SerialNumber": "00008030-F"}}]})),
    "list-no-device-list": (LIST, result(0)),
    "list-entry-not-a-dictionary": (LIST, packet({"DeviceList": ["USB"]})),
    "list-id-out-of-range": (LIST, packet({"DeviceList": [usb(2 ** 32, "x")]})),
    "list-id-negative": (LIST, packet({"DeviceList": [usb(-1, "x")]})),
    "list-serial-as-data": (LIST, packet({"DeviceList": [
        {"DeviceID": 1, "Properties": {"ConnectionType": "USB", "SerialNumber": b"x"}}]})),
    "list-address-as-string": (LIST, packet({"DeviceList": [network(1, "x", "10.0.0.7")]})),
    "list-top-array": (LIST, packet([1, 2])),
    "list-not-a-plist": (LIST, packet(b"<plist><dict><key>DeviceList")),
    "list-empty-body": (LIST, packet(b"")),
    "list-length-0": (LIST, header_only(0)),
    "list-length-15": (LIST, header_only(15)),
    "list-length-over": (LIST, header_only(16 * MIB + 1)),
    "list-length-max": (LIST, header_only(0xFFFFFFFF)),
    "list-cut-body": (LIST, header_only(16 * MIB) + bytes(300000), CLOSE),
    "list-cut-header": (LIST, header_only(100)[:9], CLOSE),
    "list-closed": (LIST, b"", CLOSE),
    "buid": (BUID, packet({"BUID": "104F06B6-0EFD-2064-26BF-35FFF8C6CD33"})),
    "buid-data": (BUID, packet({"BUID": b"104F06B6"})),
    "record": (read_record("00008030-A"), packet({"PairRecordData": RECORD})),
    "record-absent": (read_record("00008030-A"), result(2)),
    "record-string": (read_record("00008030-A"), packet({"PairRecordData": "not data"})),
    "record-unreadable": (read_record("00008030-A"), packet({"PairRecordData": b"not a record"})),
    "record-closed": (read_record("00008030-A"), b"", CLOSE),
    "save": (save_record("00008030-A"), result(0)),
    "save-refused": (save_record("00008030-A"), result(22)),
    "delete": (delete_record("00008030-A"), result(0)),
    "delete-absent": (delete_record("00008030-A"), result(2)),
    "delete-no-number": (delete_record("00008030-A"), packet({"MessageType": "Result"})),
    "delete-number-text": (delete_record("00008030-A"), packet({"MessageType": "Result", "Number": "0"})),
    "connect": (connect(7, 32498), result(0), PHONE),
    "connect-1": (connect(7, 32498), result(1)),
    "connect-2": (connect(7, 32498), result(2)),
    "connect-3": (connect(7, 32498), result(3)),
    "connect-4": (connect(7, 32498), result(4)),
    "connect-6": (connect(7, 32498), result(6)),
    "connect-negative": (connect(7, 32498), result(-3)),
    "connect-number-text": (connect(7, 32498), packet({"MessageType": "Result", "Number": "0"})),
    "connect-no-number": (connect(7, 32498), packet({"MessageType": "Result"})),
    "connect-port-1": (connect(9, 256), result(2)),
}


def serve(conn, scenario, tag):
    expected, answer, after = (SCENARIOS[scenario] + (WAIT,))[:3]
    header = read_exactly(conn, 16)
    if len(header) < 16:
        return "no request header"
    length, version, message, got_tag = struct.unpack("<4I", header)
    body = read_exactly(conn, length - 16)
    if (len(body), version, message, got_tag) != (length - 16, 1, 8, tag):
        return "header %r for a body of %d bytes" % ((length, version, message, got_tag), len(body))
    if not body.startswith(XML_HEAD):
        return "the body does not begin with the XML declaration and document type: %r" % body[:120]
    got = plistlib.loads(body)
    wrong = expected(got) if callable(expected) else (None if same(got, expected) else "request %r" % got)
    if wrong:
        return wrong
    conn.sendall(answer)
    if after == PHONE:
        if read_exactly(conn, 4) != b"ping":
            return "the phone's port did not get the client's bytes"
        conn.sendall(b"pong")
    if after == CLOSE:
        conn.shutdown(socket.SHUT_WR)
    conn.settimeout(10)
    try:
        rest = conn.recv(65536)
    except socket.timeout:
        return "the client did not close the connection"
    except ConnectionResetError:  # closed with bytes of ours unread
        rest = b""
    return "the client wrote %d more bytes" % len(rest) if rest else None


def main():
    control = socket.socket(fileno=3)
    if sys.argv[1] == "unix":
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(sys.argv[2])
        port = 0
    else:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        port = listener.getsockname()[1]
    listener.listen(4)
    listener.settimeout(10)
    control.sendall(b"ready %d\n" % port)
    lines = control.makefile("r")
    for line in lines:
        scenario, tag = line.split()
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            control.sendall(b"fail: no connection\n")
            continue
        with conn:
            wrong = serve(conn, scenario, int(tag))
        control.sendall(b"ok\n" if wrong is None else ("fail: %s\n" % wrong).encode())


if __name__ == "__main__":
    main()
