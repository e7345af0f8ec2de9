#!/usr/bin/env python3
# A LAN host that answers every SSDP search at once with a description on the searcher's own
# loopback, and an HTTP server on that loopback address that records every request it gets.
# argv: the interface address to join the group on, the loopback port, the record file.
import socket
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, HTTPServer

lan_address, port, record = sys.argv[1], int(sys.argv[2]), sys.argv[3]


class Recorder(BaseHTTPRequestHandler):
    def _record(self):
        with open(record, "a") as f:
            f.write(f"{self.command} {self.path}\n")
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"<root/>")

    do_GET = _record
    do_POST = _record

    def log_message(self, *args):
        pass


server = HTTPServer(("127.0.0.1", port), Recorder)
threading.Thread(target=server.serve_forever, daemon=True).start()

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", 1900))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(lan_address)))
print("ready", flush=True)
while True:
    data, sender = s.recvfrom(2048)
    if not data.startswith(b"M-SEARCH"):
        continue
    answer = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
              "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
              f"LOCATION: http://127.0.0.1:{port}/d.xml\r\nSERVER: rogue\r\n"
              "USN: uuid:00000000-0000-0000-0000-000000000000\r\n\r\n")
    s.sendto(answer.encode(), sender)
