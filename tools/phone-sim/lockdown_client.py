"""A second client of the simulated phone, written with Python's standard library only.

Runs the phone-sim executable on a Unix socket in FOLDER, then speaks usbmuxd and lockdown to it
with plistlib, starts TLS with ssl after StartSession under the host certificate and key of the pair
record the tool wrote, checks that the phone presents the device certificate of that record, and
prints what it read as one JSON object.

usage: lockdown_client.py PHONE_SIM FOLDER
"""
import json
import os
import plistlib
import socket
import ssl
import struct
import subprocess
import sys


def usbmuxd(path, request, keep=False):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    body = plistlib.dumps(request)
    sock.sendall(struct.pack("<IIII", 16 + len(body), 1, 8, 1) + body)
    length = struct.unpack("<I", exact(sock, 16)[:4])[0]
    answer = plistlib.loads(exact(sock, length - 16))
    if keep:
        return answer, sock
    sock.close()
    return answer


def exact(sock, size):
    out = b""
    while len(out) < size:
        piece = sock.recv(size - len(out))
        if not piece:
            raise EOFError("the phone closed")
        out += piece
    return out


def lockdown(sock, request):
    body = plistlib.dumps(request)
    sock.sendall(struct.pack(">I", len(body)) + body)
    return plistlib.loads(exact(sock, struct.unpack(">I", exact(sock, 4))[0]))


def main():
    tool, folder = sys.argv[1], sys.argv[2]
    socket_path = os.path.join(folder, "usbmuxd")
    record_path = os.path.join(folder, "record.plist")
    sim = subprocess.Popen([tool, "--unix", socket_path, "--record", record_path, "--udid", "PY-UDID"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        address, device_id = sim.stdout.readline().split()
        device_id = int(device_id)
        with open(record_path, "rb") as f:
            record = plistlib.load(f)
        out = {"address": address}
        listed = usbmuxd(socket_path, {"MessageType": "ListDevices", "ClientVersionString": "py",
                                       "kLibUSBMuxVersion": 3})["DeviceList"]
        out["listed"] = [[d["DeviceID"], d["Properties"]["SerialNumber"], d["Properties"]["ConnectionType"]]
                         for d in listed]
        out["buid_matches"] = usbmuxd(socket_path, {"MessageType": "ReadBUID"})["BUID"] == record["SystemBUID"]
        stored = usbmuxd(socket_path, {"MessageType": "ReadPairRecord", "PairRecordID": "PY-UDID"})
        out["record_matches"] = plistlib.loads(stored["PairRecordData"]) == record

        port = struct.unpack("<H", struct.pack(">H", 62078))[0]
        answer, sock = usbmuxd(socket_path, {"MessageType": "Connect", "DeviceID": device_id, "PortNumber": port},
                               keep=True)
        out["connect"] = answer["Number"]
        key = lockdown(sock, {"Label": "py", "Request": "GetValue", "Key": "DevicePublicKey"})["Value"]
        out["public_key_block"] = key.decode().splitlines()[0]
        out["wifi"] = lockdown(sock, {"Label": "py", "Request": "GetValue", "Key": "WiFiAddress"})["Value"]
        out["missing"] = lockdown(sock, {"Label": "py", "Request": "GetValue", "Key": "NoSuchKey"}).get("Error")
        session = lockdown(sock, {"Label": "py", "Request": "StartSession", "HostID": record["HostID"],
                                  "SystemBUID": record["SystemBUID"]})
        out["session_ssl"] = session.get("EnableSessionSSL")

        with open(os.path.join(folder, "host.pem"), "wb") as f:
            f.write(record["HostCertificate"])
        with open(os.path.join(folder, "host.key"), "wb") as f:
            f.write(record["HostPrivateKey"])
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE  # the phone is recognised by its certificate below
        context.load_cert_chain(os.path.join(folder, "host.pem"), os.path.join(folder, "host.key"))
        tls = context.wrap_socket(sock, server_hostname="Device")
        presented = tls.getpeercert(binary_form=True)
        out["presents_record_device_certificate"] = \
            presented == ssl.PEM_cert_to_DER_cert(record["DeviceCertificate"].decode())
        out["tls_version"] = tls.version()
        out["product_version"] = lockdown(tls, {"Label": "py", "Request": "GetValue",
                                                "Key": "ProductVersion"})["Value"]
        service = lockdown(tls, {"Request": "StartService", "Service": "com.apple.mobilebackup2"})
        out["service_port"] = isinstance(service.get("Port"), int)
        tls.close()
        print(json.dumps(out))
    finally:
        sim.stdin.close()
        sim.wait(timeout=10)


if __name__ == "__main__":
    main()
