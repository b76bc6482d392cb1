#!/usr/bin/env python3
"""Stand-in internet servers for the online-content proxy tests.

Serves the files of a document folder (with byte ranges) and a few fixed
behaviours: an ICY radio, endless redirects, a cookie gate, a chunked
stream, a body cut short, the video service's token API and its stream
endpoint, and the advertisement server (answering the file ad.xml of the
folder). Every request is appended to a log file as one JSON line, so the
tests can see what the proxy sent.

usage: proxy_upstream.py BIND_ADDRESS DOCUMENT_FOLDER PORT_FILE LOG_FILE
"""

import json
import os
import socketserver
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BIND, DOCS, PORT_FILE, LOG_FILE = sys.argv[1:5]
LOG_LOCK = threading.Lock()

TYPES = {
    ".mp3": "audio/mpeg",
    ".mp4": "video/mp4",
    ".bin": "application/octet-stream",
    ".m3u": "audio/x-mpegurl",
    ".pls": "audio/x-scpls",
    ".asx": "video/x-ms-asx",
    ".xml": "text/xml",
    ".txt": "text/plain",
    ".jpg": "image/jpeg",
}


def read_doc(name):
    path = os.path.join(DOCS, os.path.basename(name))
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        entry = {"method": self.command, "path": self.path, "version": self.request_version,
                 "headers": dict(self.headers.items())}
        with LOG_LOCK:
            with open(LOG_FILE, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def raw(self, text):
        self.wfile.write(text.encode("latin-1") if isinstance(text, str) else text)

    def answer(self, status, ctype, body, extra=""):
        self.raw("HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n%sConnection: close\r\n\r\n"
                 % (status, ctype, len(body), extra))
        if self.command != "HEAD":
            self.raw(body)
        self.close_connection = True

    def base(self):
        return "http://%s:%d" % (BIND, self.server.server_address[1])

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        path, query = url.path, urllib.parse.parse_qs(url.query)
        self.close_connection = True
        if path == "/radio":
            # An ICY server: its own status line, metadata interval, no length.
            self.raw("ICY 200 OK\r\nicy-name: Stand-in Radio\r\nicy-metaint: 8192\r\n"
                     "content-type: audio/mpeg\r\n\r\n")
            self.raw(read_doc("radio.mp3") or b"")
            return
        if path.startswith("/redirect/"):
            n = int(path.rsplit("/", 1)[1])
            self.raw("HTTP/1.1 302 Found\r\nLocation: %s/redirect/%d\r\nContent-Length: 0\r\n"
                     "Connection: close\r\n\r\n" % (self.base(), n + 1))
            return
        if path == "/cookie":
            self.raw("HTTP/1.1 302 Found\r\nSet-Cookie: session=c00kie-v4lue-77; path=/\r\n"
                     "Location: %s/needcookie\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" % self.base())
            return
        if path == "/needcookie":
            if "session=c00kie-v4lue-77" in (self.headers.get("Cookie") or ""):
                self.answer("200 OK", "audio/mpeg", read_doc("media.mp3") or b"")
            else:
                self.answer("403 Forbidden", "text/plain", b"no cookie")
            return
        if path == "/chunked":
            body = read_doc("media.mp3") or b""
            self.raw("HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nTransfer-Encoding: chunked\r\n"
                     "Connection: close\r\n\r\n")
            for at in range(0, len(body), 4000):
                piece = body[at:at + 4000]
                self.raw("%x\r\n" % len(piece))
                self.raw(piece + b"\r\n")
            self.raw("0\r\n\r\n")
            return
        if path == "/short":
            # Announces more than it sends, then closes.
            self.raw("HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 100000\r\n"
                     "Connection: close\r\n\r\n")
            self.raw(b"S" * 500)
            return
        if path == "/api2_rest":
            video = query.get("video_id", [""])[0]
            if video == "hdr":
                # The token in a header line of the answer.
                self.answer("200 OK", "text/plain", b"", "X-Video: /get_video?video_id=hdr&t=tok-hdr\r\n")
                return
            if video == "see":
                # The token page named by a 303, asked on the same connection.
                self.raw("HTTP/1.1 303 See Other\r\nLocation: /token_page\r\nContent-Length: 0\r\n\r\n")
                self.close_connection = False
                return
            self.answer("200 OK", "text/xml", ("<ut_response><t>tok-%s</t></ut_response>" % video).encode())
            return
        if path == "/token_page":
            self.answer("200 OK", "text/xml", b"<ut_response><T>tok-see</T></ut_response>")
            return
        if path == "/get_video":
            if query.get("fmt") == ["18"] and query.get("t", [""])[0].startswith("tok-"):
                self.answer("200 OK", "video/mp4", read_doc("video.mp4") or b"")
            else:
                self.answer("404 Not Found", "text/plain", b"no such video")
            return
        if path == "/ad":
            self.answer("200 OK", "text/xml", read_doc("ad.xml") or b"")
            return
        ignore_range = path.startswith("/plain/")
        body = read_doc(path)
        if body is None:
            self.answer("404 Not Found", "text/plain", b"not found")
            return
        ctype = TYPES.get(os.path.splitext(path)[1], "text/plain")
        ranged = self.headers.get("Range")
        if ranged and ranged.startswith("bytes=") and not ignore_range:
            first, _, last = ranged[6:].partition("-")
            first = int(first)
            last = int(last) if last else len(body) - 1
            self.answer("206 Partial Content", ctype, body[first:last + 1],
                        "Content-Range: bytes %d-%d/%d\r\n" % (first, last, len(body)))
            return
        self.answer("200 OK", ctype, body)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server((BIND, 0), Handler)
    with open(PORT_FILE + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(PORT_FILE + ".tmp", PORT_FILE)
    server.serve_forever()


if __name__ == "__main__":
    main()
