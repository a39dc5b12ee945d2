#!/usr/bin/python3
"""Plays the phone's lockdown service on the socket at file descriptor 3.

    lockdown_peer.py SCENARIO [DEVICE.pem PHONE_KEY.pem]

Answers are written by plistlib (binary or XML). Requests the host writes are read with plistlib and
compared with what the scenario expects, types and key order included; a request without data must
also be byte for byte what plistlib writes (declaration, document type, tab indentation). After
StartSession the scenario may turn to TLS, served by Python's ssl module with the device certificate
and the phone's key. Exits 0 when the host did exactly what was expected, else prints what differed
and exits 1."""
import plistlib
import socket
import ssl
import struct
import sys

BINARY, XML = plistlib.FMT_BINARY, plistlib.FMT_XML
LABEL = "tarnik-import"


def send(value, fmt=XML):
    return ("send", frame(plistlib.dumps(value, fmt=fmt, sort_keys=False)))


def send_raw(data):
    return ("send", data)


def frame(body):
    return struct.pack(">I", len(body)) + body


def expect(value):
    return ("expect", value)


def get_value(key):
    return expect({"Label": LABEL, "Request": "GetValue", "Key": key})


START_SESSION = expect({"Label": LABEL, "Request": "StartSession", "HostID": "HOST-ID", "SystemBUID": "SYSTEM-BUID"})
TLS = ("tls", None)      # the phone turns to TLS
CLOSE = ("close", None)  # ends the phone's side of the stream
END = ("end", None)      # the host writes nothing more before it closes


def start_service(escrow=None):
    request = {"Request": "StartService", "Service": "com.apple.mobilebackup2"}
    if escrow is not None:
        request["EscrowBag"] = escrow
    return expect(request)


SCENARIOS = {
    "get-value": [get_value("ProductType"), send({"Value": "iPhone14,2", "Request": "GetValue"}), END],
    "get-value-binary": [get_value("ProductType"), send({"Value": [1, {"a": b"\x00"}]}, BINARY), END],
    "get-value-domain": [expect({"Label": LABEL, "Request": "GetValue", "Domain": "com.apple.mobile.backup"}),
                         send({"Value": {"WillEncrypt": True}}), END],
    "get-value-no-value": [get_value("ProductType"), send({"Key": "ProductType"}), END],
    # An error answer leaves the connection usable: the next request is answered.
    "error-then-value": [get_value("ProductType"), send({"Error": "GetProhibited"}),
                         get_value("ProductType"), send({"Value": "iPhone14,2"}), END],
    "empty-body": [get_value("ProductType"), send_raw(frame(b"")), END],
    "array": [get_value("ProductType"), send(["Value"]), END],
    "cut-in-body": [get_value("ProductType"), send_raw(frame(plistlib.dumps({"Value": "x"}))[:-3]), CLOSE, END],
    # Refused before anything of the body is read; the host then drops the connection.
    "over-limit": [get_value("ProductType"), send_raw(struct.pack(">I", 16 * 1024 * 1024 + 1)), END],
    # At the limit the body is read as it comes; here it ends early.
    "at-limit-cut": [get_value("ProductType"), send_raw(struct.pack(">I", 16 * 1024 * 1024) + b"<plist>"), CLOSE, END],
    "session": [get_value("ProductVersion"), send({"Value": "17.4"}), START_SESSION,
                send({"EnableSessionSSL": True, "SessionID": "S"}), TLS,
                get_value("DeviceName"), send({"Value": "A phone"}, BINARY), END],
    "session-version-refused": [get_value("ProductVersion"), send({"Error": "InvalidHostID"}), START_SESSION,
                                send({"EnableSessionSSL": 1}), END],
    "session-ssl-false": [get_value("ProductVersion"), send({"Value": "17.4"}), START_SESSION,
                          send({"EnableSessionSSL": False}), END],
    "session-refused": [get_value("ProductVersion"), send({"Value": "17.4"}), START_SESSION,
                        send({"Error": "InvalidHostID"}), END],
    "service": [start_service(b"ESCROW\x00"), send({"Port": 49152, "EnableServiceSSL": True}), END],
    "service-plain": [start_service(), send({"Port": 62078, "Service": "com.apple.mobilebackup2"}), END],
    "service-ssl-integer": [start_service(), send({"Port": 1, "EnableServiceSSL": 1}), END],
    "service-negative-port": [start_service(), send({"Port": -1}), END],
    "service-port-string": [start_service(), send({"Port": "49152"}), END],
    "service-port-over": [start_service(), send({"Port": 65536}), END],
    "service-port-huge": [start_service(), send({"Port": 2 ** 64 - 1}, BINARY), END],
    "service-no-port": [start_service(), send({"EnableServiceSSL": True}), END],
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


def holds_data(value):
    if isinstance(value, dict):
        return any(holds_data(v) for v in value.values())
    return isinstance(value, bytes)


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            return data
        data += piece
    return data


def main():
    sock = socket.socket(fileno=3)
    for step, arg in SCENARIOS[sys.argv[1]]:
        if step == "send":
            sock.sendall(arg)
        elif step == "close":
            sock.shutdown(socket.SHUT_WR)
        elif step == "tls":
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(sys.argv[2], sys.argv[3])
            sock = context.wrap_socket(sock, server_side=True)
        elif step == "expect":
            head = read_exactly(sock, 4)
            if len(head) < 4:
                sys.exit("the host wrote no request where %r was expected" % (arg,))
            body = read_exactly(sock, struct.unpack(">I", head)[0])
            if not body.startswith(b"<?xml"):
                sys.exit("the host wrote a request that is not an XML property list: %r" % body[:16])
            got = plistlib.loads(body)
            if not same(got, arg):
                sys.exit("the host wrote %r where %r was expected" % (got, arg))
            if not holds_data(arg) and body != plistlib.dumps(arg, fmt=XML, sort_keys=False):
                sys.exit("the host's request is not laid out as plistlib lays it out: %r" % body)
        elif step == "end":
            try:
                rest = sock.recv(65536)
            except (ConnectionResetError, ssl.SSLError):  # the host closed without TLS's close
                rest = b""
            if rest:
                sys.exit("the host wrote %d more bytes: %r" % (len(rest), rest[:64]))


if __name__ == "__main__":
    main()
