"""A scripted HTTP server for the upload PUT tests: binds 127.0.0.1 on a free port, prints the
port on its first line and answers every PUT /status/N with status N (a 302 points at
/status/200). Before it answers, it appends one JSON line per request to RECORD_FILE: the path,
the headers as received (name, value) and the length of the body read."""

import json
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer

RECORD_FILE = sys.argv[1]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_PUT(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with open(RECORD_FILE, "a", encoding="utf-8") as out:
            out.write(json.dumps({"path": self.path, "headers": list(self.headers.items()),
                                  "length": len(body)}) + "\n")
        status = int(self.path.rsplit("/", 1)[-1])
        self.send_response(status)
        if status == 302:
            self.send_header("Location", "/status/200")
        if status != 304:
            self.send_header("Content-Length", "0")
        self.end_headers()


def main():
    server = HTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
