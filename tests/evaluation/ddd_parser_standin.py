#!/usr/bin/python3
"""Stand-in for the external DDD parsing service, on loopback HTTPS.

  ddd_parser_standin.py --cert CERT --key KEY --api-key-file FILE [--port N]
      serves POST /json: a driver card download file in, its JSON out;
      prints "PORT <n>" on standard output once it listens.
  ddd_parser_standin.py --parse FILE
      prints the JSON of a download file.
"""

import argparse
import hmac
import http.server
import json
import os
import ssl
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dddcard  # noqa: E402

MAX_BODY = 4 * 1024 * 1024


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    server_version = 'ddd-standin'

    def log_message(self, fmt, *args):
        # The request line only: the key travels in a header and never shows.
        sys.stderr.write('standin: ' + (fmt % args) + '\n')

    def cors(self):
        origin = self.headers.get('Origin')
        self.send_header('Access-Control-Allow-Origin', origin if origin else '*')
        self.send_header('Vary', 'Origin')

    def answer(self, status, body, content_type='text/plain; charset=utf-8'):
        data = body.encode('utf-8') if isinstance(body, str) else body
        self.send_response(status)
        self.cors()
        self.send_header('Content-Type', content_type)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_OPTIONS(self):
        self.send_response(204)
        self.cors()
        self.send_header('Access-Control-Allow-Methods', 'POST, OPTIONS')
        self.send_header('Access-Control-Allow-Headers', 'Authorization, Content-Type')
        self.send_header('Access-Control-Max-Age', '60')
        if self.headers.get('Access-Control-Request-Private-Network'):
            self.send_header('Access-Control-Allow-Private-Network', 'true')
        self.send_header('Content-Length', '0')
        self.end_headers()

    def do_GET(self):
        self.answer(405, 'POST only')

    def do_POST(self):
        try:
            length = int(self.headers.get('Content-Length', '-1'))
        except ValueError:
            length = -1
        if length < 0 or length > MAX_BODY:
            self.close_connection = True
            self.answer(411 if length < 0 else 413, 'bad request length')
            return
        body = self.rfile.read(length)
        if self.path != '/json':
            self.answer(404, 'not found')
            return
        expected = 'Bearer ' + self.server.api_key
        given = self.headers.get('Authorization', '')
        if not self.server.api_key or not hmac.compare_digest(given.encode(), expected.encode()):
            self.answer(401, 'Ungültiger API-Schlüssel')
            return
        try:
            result = dddcard.parse(body)
        except Exception as e:  # whatever the bytes, an answer and no dead handler
            self.answer(422, 'Datei kann nicht gelesen werden: %s' % e)
            return
        self.server.parsed += 1
        self.answer(200, json.dumps(result, ensure_ascii=False), 'application/json; charset=utf-8')


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--parse')
    ap.add_argument('--cert')
    ap.add_argument('--key')
    ap.add_argument('--api-key-file')
    ap.add_argument('--port', type=int, default=0)
    args = ap.parse_args()

    if args.parse:
        with open(args.parse, 'rb') as f:
            try:
                print(json.dumps(dddcard.parse(f.read()), ensure_ascii=False, indent=1))
            except dddcard.DddError as e:
                print('error: %s' % e, file=sys.stderr)
                return 2
        return 0

    with open(args.api_key_file, encoding='utf-8') as f:
        api_key = f.read().strip()
    server = http.server.ThreadingHTTPServer(('127.0.0.1', args.port), Handler)
    server.api_key = api_key
    server.parsed = 0
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print('PORT %d' % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == '__main__':
    sys.exit(main())
