#!/usr/bin/python3
"""Checks the pairing material the host made, with python3-cryptography.

    pairing_cert_check.py ROOT.pem DEVICE.pem KEY.pem PHONE.pem NOT_BEFORE

ROOT, DEVICE and KEY are the host's three PEM texts, PHONE the phone's "RSA PUBLIC KEY" block and
NOT_BEFORE the expected moment of building, in seconds since 1970. Exits 0 when every check holds,
else prints each that failed and exits 1."""
import datetime
import hashlib
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import ExtensionOID, NameOID

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def key_bits(certificate):
    """The contents of the subjectPublicKey BIT STRING: the DER RSAPublicKey."""
    return certificate.public_key().public_bytes(serialization.Encoding.DER,
                                                 serialization.PublicFormat.PKCS1)


def check_certificate(name, certificate, subject, public_numbers, signer, not_before):
    check(certificate.version == x509.Version.v3, f"{name}: version")
    check(certificate.serial_number == 1, f"{name}: serial")
    check(certificate.subject == subject, f"{name}: subject {certificate.subject}")
    check(certificate.issuer == subject, f"{name}: issuer {certificate.issuer}")
    check(certificate.not_valid_before == not_before, f"{name}: notBefore {certificate.not_valid_before}")
    not_after = not_before + datetime.timedelta(seconds=105_582_528_000)
    check(certificate.not_valid_after == not_after, f"{name}: notAfter {certificate.not_valid_after}")
    check(certificate.signature_algorithm_oid.dotted_string == "1.2.840.113549.1.1.11", f"{name}: algorithm")
    check(certificate.public_key().public_numbers() == public_numbers, f"{name}: subject key")
    extensions = [(e.oid, e.critical) for e in certificate.extensions]
    check(extensions == [(ExtensionOID.SUBJECT_KEY_IDENTIFIER, False),
                         (ExtensionOID.BASIC_CONSTRAINTS, True),
                         (ExtensionOID.KEY_USAGE, True)], f"{name}: extensions {extensions}")
    identifier = certificate.extensions.get_extension_for_oid(ExtensionOID.SUBJECT_KEY_IDENTIFIER).value
    check(identifier.digest == hashlib.sha1(key_bits(certificate)).digest(), f"{name}: key identifier")
    constraints = certificate.extensions.get_extension_for_oid(ExtensionOID.BASIC_CONSTRAINTS).value
    check(constraints.ca and constraints.path_length is None, f"{name}: basic constraints")
    usage = certificate.extensions.get_extension_for_oid(ExtensionOID.KEY_USAGE).value
    check(usage.key_cert_sign and usage.crl_sign and not usage.digital_signature and not usage.key_encipherment
          and not usage.content_commitment and not usage.data_encipherment and not usage.key_agreement,
          f"{name}: key usage")
    try:
        signer.verify(certificate.signature, certificate.tbs_certificate_bytes, padding.PKCS1v15(), hashes.SHA256())
    except Exception as error:  # the signature does not verify
        failures.append(f"{name}: signature {error!r}")


def main():
    root_pem, device_pem, key_pem, phone_pem = (open(path, "rb").read() for path in sys.argv[1:5])
    not_before = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=int(sys.argv[5]))
    for name, text, label in (("root", root_pem, b"CERTIFICATE"), ("device", device_pem, b"CERTIFICATE"),
                              ("key", key_pem, b"PRIVATE KEY")):
        lines = text.split(b"\n")
        check(lines[0] == b"-----BEGIN " + label + b"-----" and lines[-2] == b"-----END " + label + b"-----"
              and lines[-1] == b"" and b"\r" not in text, f"{name}: PEM frame")
        check(all(len(line) == 64 for line in lines[1:-3]) and 0 < len(lines[-3]) <= 64, f"{name}: PEM lines")

    key = serialization.load_pem_private_key(key_pem, password=None)
    check(isinstance(key, rsa.RSAPrivateKey) and key.key_size == 2048, "key: size")
    check(key.public_key().public_numbers().e == 65537, "key: exponent")
    phone = serialization.load_pem_public_key(phone_pem)
    root = x509.load_pem_x509_certificate(root_pem)
    device = x509.load_pem_x509_certificate(device_pem)
    check_certificate("root", root, x509.Name([]), key.public_key().public_numbers(), key.public_key(), not_before)
    device_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Device")])
    check_certificate("device", device, device_name, phone.public_numbers(), key.public_key(), not_before)
    for failure in failures:
        print(failure)
    sys.exit(1 if failures else 0)


main()
