#!/usr/bin/python3
"""Plays the phone's lockdown service on the socket at file descriptor 3.

    lockdown_peer.py SCENARIO DEVICE.pem PHONE_KEY.pem PHONE_PUBLIC.pem OUT_DIR

Answers are written by plistlib (binary or XML). Requests the host writes are read with plistlib and
compared with what the scenario expects, types and key order included; a request without data must
also be byte for byte what plistlib writes (declaration, document type, tab indentation). After
StartSession the scenario may turn to TLS, served by Python's ssl module with the device certificate
and the phone's key. Pair requests are checked with python3-cryptography (the certificates carry the
right keys and signatures), must repeat byte for byte after each pending answer, no sooner than
PENDING_WAIT seconds after it, and are written to OUT_DIR/pair-request.plist. Exits 0 when the host did exactly what was expected, else prints what differed
and exits 1."""
import plistlib
import socket
import ssl
import struct
import sys
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

from dl_peer import CLOSE, END, expect, frame, read_frame, same, send_raw  # beside this script

BINARY, XML = plistlib.FMT_BINARY, plistlib.FMT_XML
LABEL = "tarnik-import"


def send(value, fmt=XML):
    return ("send", frame(plistlib.dumps(value, fmt=fmt, sort_keys=False)))


def get_value(key):
    return expect({"Label": LABEL, "Request": "GetValue", "Key": key})


START_SESSION = expect({"Label": LABEL, "Request": "StartSession", "HostID": "HOST-ID", "SystemBUID": "SYSTEM-BUID"})
TLS = ("tls", None)      # the phone turns to TLS


PENDING_WAIT = 0.05
PHONE_KEY = ("send-phone-key", None)  # answers GetValue DevicePublicKey with the phone's key
PAIR = ("expect-pair", None)
PENDING = send({"Error": "PairingDialogResponsePending"})


def pair(*answers):
    steps = [get_value("DevicePublicKey"), PHONE_KEY, get_value("WiFiAddress"), send({"Value": "aa:bb:cc:dd:ee:ff"})]
    for answer in answers:
        steps += [PAIR, answer]
    return steps + [END]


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
    "pair": pair(PENDING, PENDING, PENDING, send({"EscrowBag": b"BAG\x00"})),
    "pair-no-escrow": pair(send({})),
    "pair-escrow-string": pair(send({"EscrowBag": "BAG"}, BINARY)),
    "pair-denied": pair(PENDING, send({"Error": "UserDeniedPairing"})),
    "pair-locked": pair(send({"Error": "PasswordProtected"})),
    "pair-key-string": [get_value("DevicePublicKey"), send({"Value": "-----BEGIN RSA PUBLIC KEY-----"}), END],
    "pair-key-not-a-key": [get_value("DevicePublicKey"), send({"Value": b"not a key"}), get_value("WiFiAddress"),
                           send({"Value": "aa:bb:cc:dd:ee:ff"}), END],
    "pair-wifi-data": [get_value("DevicePublicKey"), PHONE_KEY, get_value("WiFiAddress"), send({"Value": b"aa"}), END],
    "unpair": [expect({"Label": LABEL, "Request": "Unpair", "PairRecord": {"HostID": "HOST-ID"}}), send({}), END],
    "unpair-unknown": [expect({"Label": LABEL, "Request": "Unpair", "PairRecord": {"HostID": "HOST-ID"}}),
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


def holds_data(value):
    if isinstance(value, dict):
        return any(holds_data(v) for v in value.values())
    return isinstance(value, bytes)


def check_pair_request(got, phone_public):
    """The Pair request's keys, types and values, and the material it carries."""
    failures = []
    if list(got) != ["Label", "Request", "PairRecord", "ProtocolVersion", "PairingOptions"]:
        failures.append("request keys %r" % list(got))
    if (got.get("Label"), got.get("Request"), got.get("ProtocolVersion")) != (LABEL, "Pair", "2"):
        failures.append("request values")
    if not same(got.get("PairingOptions"), {"ExtendedPairingErrors": True}):
        failures.append("PairingOptions %r" % got.get("PairingOptions"))
    record = got.get("PairRecord", {})
    kinds = [("DevicePublicKey", bytes), ("DeviceCertificate", bytes), ("HostCertificate", bytes), ("HostID", str),
             ("RootCertificate", bytes), ("RootPrivateKey", bytes), ("WiFiMACAddress", str), ("SystemBUID", str)]
    if [(k, type(v)) for k, v in record.items()] != kinds:
        return failures + ["record keys %r" % [(k, type(v)) for k, v in record.items()]]
    if record["DevicePublicKey"] != phone_public:
        failures.append("DevicePublicKey is not the phone's key as given")
    if (record["HostID"], record["WiFiMACAddress"], record["SystemBUID"]) != ("HOST-ID", "aa:bb:cc:dd:ee:ff",
                                                                              "SYSTEM-BUID"):
        failures.append("record values")
    if record["HostCertificate"] != record["RootCertificate"]:
        failures.append("the host certificate is not the root certificate")
    key = serialization.load_pem_private_key(record["RootPrivateKey"], password=None)
    root = x509.load_pem_x509_certificate(record["RootCertificate"])
    device = x509.load_pem_x509_certificate(record["DeviceCertificate"])
    phone = serialization.load_pem_public_key(phone_public)
    if root.public_key().public_numbers() != key.public_key().public_numbers():
        failures.append("the root certificate is not of the root key")
    if device.public_key().public_numbers() != phone.public_numbers():
        failures.append("the device certificate is not of the phone's key")
    for certificate in (root, device):
        key.public_key().verify(certificate.signature, certificate.tbs_certificate_bytes, padding.PKCS1v15(),
                                hashes.SHA256())
    return failures


def main():
    sock = socket.socket(fileno=3)
    phone_public = open(sys.argv[4], "rb").read()
    pair_body, answered = None, None
    for step, arg in SCENARIOS[sys.argv[1]]:
        if step == "send":
            # Timed before the bytes leave: the host cannot begin its wait any earlier, however late this
            # process is scheduled again after the send.
            answered = time.monotonic()
            sock.sendall(arg)
        elif step == "send-phone-key":
            sock.sendall(frame(plistlib.dumps({"Value": phone_public}, fmt=XML)))
        elif step == "expect-pair":
            body = read_frame(sock, "a Pair request")
            if pair_body is None:
                failures = check_pair_request(plistlib.loads(body), phone_public)
                if failures:
                    sys.exit("; ".join(failures))
                pair_body = body
                open(sys.argv[5] + "/pair-request.plist", "wb").write(body)
            elif body != pair_body:
                sys.exit("the Pair request was not repeated byte for byte")
            elif time.monotonic() - answered < PENDING_WAIT * 0.9:
                sys.exit("the Pair request was repeated too soon")
        elif step == "close":
            sock.shutdown(socket.SHUT_WR)
        elif step == "tls":
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(sys.argv[2], sys.argv[3])
            sock = context.wrap_socket(sock, server_side=True)
        elif step == "expect":
            body = read_frame(sock, repr(arg))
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
