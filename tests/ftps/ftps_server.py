#!/usr/bin/python3
"""FTP server with explicit TLS for the tests (pyftpdlib + pyOpenSSL).

Run with Debian's interpreter, inside tools/isolate when it listens on 21:

  /usr/bin/python3 tests/ftps/ftps_server.py --root DIR [options]

  --root DIR            folder that user homes are relative to
  --host ADDR           listen address (default 127.0.0.1)
  --port N              listen port (default 21)
  --cert FILE           PEM certificate (chain) the server presents; when the
                        file does not exist, a self-signed one for 127.0.0.1,
                        the --host address and localhost is made and written
                        there (key beside it as FILE.key unless --key is given)
  --key FILE            PEM private key (default: FILE.key of --cert)
  --cert-name NAME      the self-signed certificate made for --cert carries
                        this common name only, no alternative names
  --cert-valid FROM:TO  the self-signed certificate is valid from FROM to TO
                        days from now (default -1:30); -30:-2 is expired,
                        2:30 not yet valid
  --user NAME:PASS:HOME[:PERM]
                        a user (repeatable); HOME relative to --root or
                        absolute; PERM pyftpdlib letters (default elradfmw)
  --perm NAME:PATH:PERM rights of NAME below PATH (repeatable, relative to
                        --root or absolute), e.g. to refuse STOR: elr
                        Fields of --user and --perm are percent-decoded, so
                        a password may hold ":" as %3A.
  --plain               plain FTP, no TLS offered at all
  --hang                accept connections and never answer
  --store-only N        keep only the first N bytes of every upload, drop
                        the rest and answer 226 all the same
  --reply-after-store REPLY
                        answer every upload, once all of it has arrived, with
                        this reply (e.g. "452 Insufficient storage space.")
                        instead of 226
  --received FILE       append the absolute path of every stored file, one
                        line each, when the upload has completed
  --ready FILE          written once the server listens

Stop it with SIGTERM to its pid.
"""

import argparse
import datetime
import ipaddress
import logging
import os
import signal
import socket
import sys
from urllib.parse import unquote


def make_self_signed(cert_path, key_path, host="127.0.0.1", only_name=None, valid=(-1, 30)):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.oid import NameOID

    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, only_name or host)])
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder()
               .subject_name(name).issuer_name(name)
               .public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(now + datetime.timedelta(days=valid[0]))
               .not_valid_after(now + datetime.timedelta(days=valid[1]))
               .add_extension(x509.BasicConstraints(ca=True, path_length=None),
                              critical=True))
    if not only_name:
        builder = builder.add_extension(x509.SubjectAlternativeName(
            [x509.IPAddress(ipaddress.ip_address(a)) for a in sorted({"127.0.0.1", host})]
            + [x509.DNSName("localhost")]), critical=False)
    cert = builder.sign(key, hashes.SHA256())
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.TraditionalOpenSSL,
                                  serialization.NoEncryption()))
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))


def under_root(root, path):
    return path if os.path.isabs(path) else os.path.join(root, path)


def write_ready(path):
    if path:
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % os.getpid())
        os.rename(tmp, path)


def hang(args):
    # Takes connections and keeps them open without a word: a server that
    # stopped answering.
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.host, args.port))
    srv.listen(16)
    write_ready(args.ready)
    held = []
    while True:
        conn, _ = srv.accept()
        held.append(conn)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=21)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--cert-name")
    p.add_argument("--cert-valid", default="-1:30")
    p.add_argument("--user", action="append", default=[])
    p.add_argument("--perm", action="append", default=[])
    p.add_argument("--plain", action="store_true")
    p.add_argument("--hang", action="store_true")
    p.add_argument("--store-only", type=int)
    p.add_argument("--reply-after-store")
    p.add_argument("--received")
    p.add_argument("--ready")
    args = p.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    if args.hang:
        hang(args)
        return

    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer

    auth = DummyAuthorizer()
    for entry in args.user:
        parts = [unquote(x) for x in entry.split(":")]
        name, password, home = parts[0], parts[1], parts[2]
        perm = parts[3] if len(parts) > 3 else "elradfmw"
        home = under_root(args.root, home)
        os.makedirs(home, exist_ok=True)
        auth.add_user(name, password, home, perm=perm)
    for entry in args.perm:
        name, path, perm = [unquote(x) for x in entry.split(":")]
        auth.override_perm(name, under_root(args.root, path), perm, recursive=True)

    received = args.received

    if args.plain:
        base = FTPHandler
    else:
        from OpenSSL import SSL
        from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler

        cert = args.cert or os.path.join(args.root, "server.pem")
        key = args.key or cert + ".key"
        if not os.path.exists(cert):
            valid = tuple(int(d) for d in args.cert_valid.split(":"))
            make_self_signed(cert, key, args.host, args.cert_name, valid)

        store_only = args.store_only
        reply_after_store = args.reply_after_store

        class DataHandler(TLS_DTPHandler):
            # pyftpdlib 1.5.7 closes a data channel that is neither
            # receiving nor initialised yet when polled for reading, which
            # happens while the TLS handshake on it is still running.
            def readable(self):
                if self._ssl_accepting:
                    return True
                return super().readable()

            # A server that loses the rest of a file and claims success.
            # (DTPHandler reads through handle_read_event.) The rest is read
            # and dropped, so the client always sees a normal end and 226.
            def handle_read_event(self):
                super().handle_read_event()
                f = self.file_obj
                if (store_only is not None and self.receive and f is not None
                        and not f.closed and f.tell() > store_only):
                    f.truncate(store_only)
                    f.seek(store_only)

            # A server that refuses the file once it has all of it: the
            # reply that would have been 226 is replaced.
            def close(self):
                if (reply_after_store and not self._closed and self.receive
                        and self.transfer_finished):
                    self._resp = (reply_after_store, logging.warning)
                super().close()

        ctx = SSL.Context(SSL.TLS_SERVER_METHOD)
        ctx.use_certificate_chain_file(cert)
        ctx.use_privatekey_file(key)
        ctx.set_options(SSL.OP_NO_SSLv2 | SSL.OP_NO_SSLv3 | SSL.OP_NO_COMPRESSION)
        # curl resumes the control channel's session on the data channel;
        # OpenSSL refuses resumption on a server context without an id.
        ctx.set_session_id(b"qwz-ftps-test")

        class TlsHandler(TLS_FTPHandler):
            tls_control_required = True
            tls_data_required = True
            ssl_context = ctx
            dtp_handler = DataHandler

        base = TlsHandler

    class Handler(base):
        def on_file_received(self, file):
            if received:
                with open(received, "a") as f:
                    f.write(os.path.abspath(file) + "\n")

    Handler.authorizer = auth
    # A wrong password is answered at once, not after pyftpdlib's 3 s.
    Handler.auth_failed_timeout = 0.1
    Handler.passive_ports = None
    Handler.banner = "qwz test server ready."
    server = FTPServer((args.host, args.port), Handler)
    server.max_cons = 64
    write_ready(args.ready)
    server.serve_forever(timeout=0.5)


if __name__ == "__main__":
    main()
