"""A local HTTPS server for the link-preview tests: binds 127.0.0.1 on a free port, prints the
port on its first line and serves fixed routes until it is stopped. /count answers with a page
whose title is the number of connections accepted before it."""

import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer

CERT, KEY, IMAGE = sys.argv[1], sys.argv[2], sys.argv[3]

lock = threading.Lock()
connections = 0


def page(handler, body, content_type="text/html; charset=utf-8", status=200, headers=()):
    handler.send_response(status)
    handler.send_header("Content-Type", content_type)
    for name, value in headers:
        handler.send_header(name, value)
    handler.end_headers()
    if isinstance(body, str):
        body = body.encode()
    handler.wfile.write(body)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.end_headers()

    def do_GET(self):
        path = self.path
        if path == "/count":
            with lock:
                seen = connections - 1
            return page(self, f"<html><head><title>{seen}</title></head></html>")
        if path == "/page":
            return page(self, "<html><head><meta property='og:title' content='A &amp; B'>"
                              "<meta name='description' content='About  it'>"
                              "<meta property='og:image' content='img.jpg'></head><body></body></html>")
        if path == "/img.jpg":
            with open(IMAGE, "rb") as f:
                return page(self, f.read(), "image/jpeg")
        if path.startswith("/redirect/"):
            n = int(path.rsplit("/", 1)[1])
            return self.redirect("/page" if n == 0 else f"{n - 1}")
        if path == "/text":
            return page(self, "<title>t</title>", "text/plain")
        if path == "/status":
            return page(self, "<title>t</title>", status=404)
        if path == "/announced-big":
            return page(self, b"\xff\xd8", "image/jpeg", headers=[("Content-Length", "2000000")])
        if path.startswith("/image/"):
            return page(self, b"\0" * int(path.rsplit("/", 1)[1]), "image/jpeg")
        if path == "/no-head-end":
            return page(self, "<html><title>Long</title>" + "x" * 1000000)
        if path == "/slow":
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.end_headers()
            self.wfile.flush()
            time.sleep(8)
            return
        if path == "/to-private":
            return self.redirect("https://10.0.0.1/page")
        if path == "/to-metadata":
            return self.redirect(f"https://metadata.test:{self.server.server_address[1]}/page")
        if path == "/to-http":
            return self.redirect("http://preview.test/page")
        return page(self, "<title>none</title>", status=404)


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True

    def verify_request(self, request, client_address):
        global connections
        with lock:
            connections += 1
        return True


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
