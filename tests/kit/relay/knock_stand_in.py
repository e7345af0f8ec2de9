#!/usr/bin/env python3
# An HTTPS stand-in for the relay's knock route that answers wrongly on purpose.
# Usage: knock_stand_in.py CERT KEY MODE LOG; prints the port, then serves until killed.
# Modes: redirect (302 to another path), ok (200 to everything, also to a POST),
# big (200 with 2,049 bytes), routes (200 with routes naming loopback, multicast, a host name
# and one usable address), silent (no answer for 8 s). Every request line goes to LOG.
import http.server, ssl, sys, time

cert, key, mode, log = sys.argv[1:5]

class Handler(http.server.BaseHTTPRequestHandler):
    def note(self):
        with open(log, "a") as f:
            f.write(self.command + " " + self.path + "\n")
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)

    def answer(self, status, body, extra=()):
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def serve(self):
        self.note()
        if mode == "redirect":
            self.answer(302, b"", [("Location", "/elsewhere")])
        elif mode == "ok":
            self.answer(200, b"null")
        elif mode == "big":
            self.answer(200, b" " * 2045 + b"null")
        elif mode == "silent":
            time.sleep(8)
        elif mode == "routes":
            self.answer(200, b'{"enrollment":["127.0.0.1:47022","224.0.0.9:47022","relay.example:47022",'
                             b'"198.51.100.7:47022","198.51.100.7:80"],"desktop":["[ff02::1]:5000"]}')

    do_GET = serve
    do_POST = serve

    def log_message(self, *args):
        pass

server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
