#!/usr/bin/python3
"""Writes a self-signed certificate for a phone's key that names someone else and expired long ago.

    tls_server_cert.py KEY.pem OUT.pem

The device TLS tests give it to openssl s_server: the host must accept it for its key alone."""
import datetime
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import NameOID

key = serialization.load_pem_private_key(open(sys.argv[1], "rb").read(), password=None)
name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Somebody Else"),
                  x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Elsewhere")])
certificate = (x509.CertificateBuilder()
               .subject_name(name).issuer_name(name)
               .public_key(key.public_key())
               .serial_number(77)
               .not_valid_before(datetime.datetime(2001, 1, 1))
               .not_valid_after(datetime.datetime(2002, 1, 1))
               .sign(key, hashes.SHA256()))
open(sys.argv[2], "wb").write(certificate.public_bytes(serialization.Encoding.PEM))
