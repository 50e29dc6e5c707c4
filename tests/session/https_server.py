"""A small HTTPS file server for the download tests.

Usage: https_server.py ROOT CERT KEY PORT_FILE

Serves the files of ROOT over TLS on an ephemeral loopback port, which it writes to PORT_FILE
(written under another name and renamed into place) once it listens. GET /to-ftp answers with a
redirect to an ftp:// address; a missing file is 404.
"""

import http.server
import os
import ssl
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/to-ftp":
            self.send_response(302)
            self.send_header("Location", "ftp://127.0.0.1/file")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()

    def log_message(self, *args):
        pass


def main():
    root, cert, key, port_file = sys.argv[1:5]
    handler = lambda *args, **kwargs: Handler(*args, directory=root, **kwargs)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(port_file + ".tmp", "w", encoding="ascii") as out:
        out.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
