#!/usr/bin/python3
"""Local HTTPS server for tests.

  /usr/bin/python3 https_server.py --cert-dir DIR --routes ROUTES.json
                                   [--host 127.0.0.1] [--port 0]

Makes DIR/cert.pem and DIR/key.pem with the openssl program when they are
missing (a self-signed certificate for 127.0.0.1 and localhost, valid for a
day; the test trusts DIR/cert.pem as a CA), listens, and prints
"PORT <number>" on standard output once it accepts connections. Each request
is then reported as "REQUEST <method> <path>" (path without query). The
server ends when its standard input closes, or on SIGTERM.

ROUTES.json is read anew for every request, so a test may change it while
the server runs. It maps a path to a route:
  {"/file.bin": {"status": 200,
                 "body_b64": "...",          (or "file": "/abs/path", streamed)
                 "headers": {"Content-Type": "text/plain"},
                 "stall_after": N,           send N bytes, then hold the
                                             connection until the client goes,
                 "release_file": "/abs/path" or, when given, until this file
                                             exists; then send the rest
                 "drop_after": N,            send N bytes, then close
                 "silent": true,             read the request, answer nothing
                                             and hold the connection until the
                                             client goes
                 "endless": true}}           a body without Content-Length
                                             that never ends (the body
                                             repeated) until the client goes
A path without a route gets a 404 HTML page. Otherwise Content-Length always
names the whole body.
"""
import argparse
import base64
import http.server
import json
import os
import select
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time


def make_certificate(cert_dir):
    cert = os.path.join(cert_dir, "cert.pem")
    key = os.path.join(cert_dir, "key.pem")
    if os.path.exists(cert) and os.path.exists(key):
        return cert, key
    os.makedirs(cert_dir, exist_ok=True)
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "1", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
         "-keyout", key, "-out", cert],
        check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return cert, key


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    routes_file = None
    out_lock = threading.Lock()

    def log_message(self, fmt, *args):
        pass

    def report(self, line):
        with Handler.out_lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    def load_route(self, path):
        try:
            with open(Handler.routes_file, "r", encoding="utf-8") as f:
                return json.load(f).get(path)
        except (OSError, ValueError):
            return None

    def do_HEAD(self):
        self.serve(send_body=False)

    def do_GET(self):
        self.serve(send_body=True)

    def serve(self, send_body):
        path = self.path.split("?", 1)[0]
        self.report("REQUEST %s %s" % (self.command, path))
        route = self.load_route(path)
        if route is None:
            route = {"status": 404, "headers": {"Content-Type": "text/html"},
                     "body_b64": base64.b64encode(
                         b"<html><body><h1>404 Not Found</h1></body></html>\n").decode()}
        if route.get("silent"):
            self.hold()
            return
        if "file" in route:
            self.serve_file(route, send_body)
            return
        if route.get("endless"):
            self.serve_endless(route, send_body)
            return
        body = base64.b64decode(route.get("body_b64", ""))
        self.send_head(route, len(body), close="stall_after" in route or "drop_after" in route)
        if not send_body:
            return
        if "stall_after" in route:
            first = int(route["stall_after"])
            self.wfile.write(body[:first])
            self.wfile.flush()
            release = route.get("release_file")
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                if release and os.path.exists(release):
                    self.wfile.write(body[first:])
                    self.wfile.flush()
                    return
                # Readable here means the client closed or went away.
                readable, _, _ = select.select([self.connection], [], [], 0.02)
                if readable:
                    return
            return
        if "drop_after" in route:
            self.wfile.write(body[:int(route["drop_after"])])
            self.wfile.flush()
            return
        self.wfile.write(body)

    def send_head(self, route, length, close):
        # length None: no Content-Length, the body ends with the connection.
        self.send_response(int(route.get("status", 200)))
        headers = dict(route.get("headers", {}))
        headers.setdefault("Content-Type", "application/octet-stream")
        for name, value in headers.items():
            self.send_header(name, value)
        if length is not None:
            self.send_header("Content-Length", str(length))
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()

    def hold(self):
        # Readable here means the client closed or went away.
        self.close_connection = True
        while True:
            readable, _, _ = select.select([self.connection], [], [], 0.05)
            if readable:
                return

    def serve_endless(self, route, send_body):
        piece = base64.b64decode(route.get("body_b64", "")) or b"x"
        while len(piece) < 65536:
            piece += piece
        self.send_head(route, None, close=True)
        if not send_body:
            return
        try:
            while True:
                self.wfile.write(piece)
        except (OSError, ssl.SSLError):
            pass

    def serve_file(self, route, send_body):
        # Streamed in pieces, so that a huge body costs the server no memory;
        # a client that goes away ends it.
        path = route["file"]
        self.send_head(route, os.path.getsize(path), close=True)
        if not send_body:
            return
        try:
            with open(path, "rb") as f:
                while True:
                    piece = f.read(65536)
                    if not piece:
                        break
                    self.wfile.write(piece)
        except (OSError, ssl.SSLError):
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, context):
        self.context = context
        super().__init__(address, Handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        return sock, addr

    def finish_request(self, request, client_address):
        # The handshake runs in the request's thread, so one stuck client
        # cannot stop the others.
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            super().finish_request(tls, client_address)
        finally:
            try:
                tls.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            tls.close()

    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert-dir", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    cert, key = make_certificate(args.cert_dir)
    Handler.routes_file = args.routes
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server((args.host, args.port), context)

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except OSError:
            pass
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
