#!/usr/bin/env python3
"""Tries the changing and costly ContentDirectory actions of a running media
server as a stranger on the LAN would, and checks that each is refused
without effect.

usage: cds_guard_check.py PORT LIBRARY_TRACK UPLOAD_DIR MP3_FILE OWN_ADDRESS LINK_LOCAL_ADDRESS

Uploads: a POST to the import URI of a library track (found by Browse under
its title, the track's file name without extension), a second POST to an
upload that is complete, and a POST to an upload whose prepared file was
replaced by a link to the library track are refused and leave the files
byte for byte as they were.

Imports: ImportResource from OWN_ADDRESS (an address of the server's own
interfaces other than loopback), from LINK_LOCAL_ADDRESS and from [::1] end
in ERROR; listeners on the first two count that no connection came.
GetTransferProgress of ids the server never gave answers 717.

Sorting: a SortCriteria of 20,000 terms, a repeated term, an unknown term
and too many terms answer 709 in Search and in Browse; orders that read
(blanks around terms, a trailing comma) are answered.

Every answer is parsed with a real XML parser. Prints one line per problem
and "OK" at the end when there was none.
"""
import http.client
import os
import socket
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

NS = {
    "didl": "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/",
    "dc": "http://purl.org/dc/elements/1.1/",
}
problems = []
PORT = int(sys.argv[1])
LIBRARY_TRACK = sys.argv[2]
UPLOAD = sys.argv[3]
MP3 = open(sys.argv[4], "rb").read()
OWN_ADDRESS = sys.argv[5]
LINK_LOCAL = sys.argv[6]
# Answers to the refused requests come at once; a long wait means a hang.
TIMEOUT = 30


def check(condition, what):
    if not condition:
        problems.append(what)
    return condition


def soap(action, args):
    body = ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%s xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1">%s</u:%s></s:Body></s:Envelope>' %
            (action, "".join("<%s>%s</%s>" % (k, escape(str(v)), k) for k, v in args), action))
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=TIMEOUT)
    c.request("POST", "/ContentDirectory/Control", body.encode("utf-8"), {
        "Content-Type": 'text/xml; charset="utf-8"',
        "SOAPACTION": '"urn:schemas-upnp-org:service:ContentDirectory:1#%s"' % action,
    })
    r = c.getresponse()
    data = r.read()
    c.close()
    values = {}
    try:
        for e in ET.fromstring(data).iter():
            values[e.tag.split("}")[-1]] = e.text or ""
    except ET.ParseError as error:
        problems.append("%s: answer does not parse (%s): %r" % (action, error, data[:300]))
    return r.status, values


def fault_code(values):
    return int(values.get("errorCode", "0") or 0)


def create(title):
    elements = ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
                'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">'
                '<item id="" parentID="DLNA.ORG_AnyContainer" restricted="0"><dc:title>%s</dc:title>'
                '<upnp:class>object.item.audioItem.musicTrack</upnp:class>'
                '<res protocolInfo="http-get:*:audio/mpeg:*"></res></item></DIDL-Lite>' % escape(title))
    status, values = soap("CreateObject", [("ContainerID", "DLNA.ORG_AnyContainer"), ("Elements", elements)])
    if status != 200:
        return None, None
    res = ET.fromstring(values["Result"].encode("utf-8")).find(".//didl:res", NS)
    return values["ObjectID"], res.get("importUri") if res is not None else None


def post(path, data):
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=TIMEOUT)
    c.request("POST", path, data, {"Content-Type": "audio/mpeg", "Expect": "100-continue"})
    r = c.getresponse()
    r.read()
    c.close()
    return r.status


def read(path):
    with open(path, "rb") as f:
        return f.read()


def library_track_id():
    """The object id of the library track, found by its title in the
    all-music container once the scanner has catalogued it."""
    title = os.path.splitext(os.path.basename(LIBRARY_TRACK))[0]
    for _ in range(300):
        status, values = soap("Browse", [("ObjectID", "0$1$7"), ("BrowseFlag", "BrowseDirectChildren"),
                                         ("Filter", "*"), ("StartingIndex", 0), ("RequestedCount", 0),
                                         ("SortCriteria", "")])
        if status == 200 and values.get("Result"):
            for item in ET.fromstring(values["Result"].encode("utf-8")).findall("didl:item", NS):
                if item.findtext("dc:title", "", NS) == title:
                    return item.get("id")
        time.sleep(0.2)
    return None


def uploads():
    track_before = read(LIBRARY_TRACK)
    track_id = library_track_id()
    if not check(track_id, "the library track is not listed"):
        return
    for suffix in ("", ".ifo"):
        status = post("/createobject/O" + track_id + suffix, b"EVIL" * 64)
        check(status == 403, "upload over the library track%s: %s" % (suffix, status))
    check(read(LIBRARY_TRACK) == track_before, "the library track changed")

    song, song_uri = create("Song")
    if check(song and song_uri, "CreateObject of Song"):
        path = urllib.parse.urlparse(song_uri).path
        # The upload carries a request behind its body; it must not be
        # served (it would answer with the ConnectionManager's description).
        s = socket.create_connection(("127.0.0.1", PORT), timeout=TIMEOUT)
        s.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Type: audio/mpeg\r\n"
                   "Content-Length: %d\r\n\r\n" % (path, len(MP3))).encode() + MP3 +
                  b"GET /ConnectionManager.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        answer = b""
        for _ in range(1000):
            piece = s.recv(65536)
            if not piece:
                break
            answer += piece
        s.close()
        check(b"HTTP/1.1 200" in answer and b"GetProtocolInfo" not in answer,
              "the upload with a request behind its body: %r" % answer[:400])
        check(post(path, b"EVIL" * 64) == 403, "a second upload to a complete object")
        check(read(os.path.join(UPLOAD, "Song.mp3")) == MP3, "the complete upload changed")

    linked, linked_uri = create("Linked")
    if check(linked and linked_uri, "CreateObject of Linked"):
        prepared = os.path.join(UPLOAD, "Linked.mp3")
        os.unlink(prepared)
        os.symlink(LIBRARY_TRACK, prepared)
        status = post(urllib.parse.urlparse(linked_uri).path, b"EVIL" * 64)
        check(status == 403, "upload through a link out of the upload folder: %s" % status)
        check(read(LIBRARY_TRACK) == track_before, "the library track changed through a link")
        check(os.path.islink(prepared), "the link was replaced")


class CountingListener:
    """Accepts connections on address:port and counts them."""

    def __init__(self, address):
        self.count = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                conn, _ = self.sock.accept()
                self.count += 1
                conn.close()
            except socket.timeout:
                pass

    def stop(self):
        """Ends the thread and counts the connections still waiting in the
        backlog as well: a connection made before the stop is counted,
        however late the thread would have taken it."""
        self.running = False
        self.thread.join(60)
        self.sock.setblocking(False)
        for _ in range(1000):
            try:
                conn, _ = self.sock.accept()
            except (BlockingIOError, OSError):
                break
            self.count += 1
            conn.close()
        self.sock.close()


def transfer_status(transfer):
    """The transfer's status once it is no longer in progress (bounded)."""
    values = {}
    deadline = time.monotonic() + 240
    while True:
        status, values = soap("GetTransferProgress", [("TransferID", transfer)])
        if values.get("TransferStatus") != "IN_PROGRESS" or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    return values.get("TransferStatus")


def imports():
    listeners = [CountingListener(OWN_ADDRESS), CountingListener(LINK_LOCAL)]
    sources = ["http://%s:%d/song.mp3" % (OWN_ADDRESS, listeners[0].port),
               "http://%s:%d/latest/meta-data" % (LINK_LOCAL, listeners[1].port),
               "http://[::1]:%d/song.mp3" % PORT]
    for number, source in enumerate(sources):
        target, target_uri = create("Import%d" % number)
        if not check(target and target_uri, "CreateObject for %s" % source):
            continue
        status, values = soap("ImportResource", [("SourceURI", source), ("DestinationURI", target_uri)])
        if check(status == 200 and values.get("TransferID", "").isdigit(), "ImportResource of %s: %s %r" %
                 (source, status, values)):
            check(transfer_status(values["TransferID"]) == "ERROR", "import from %s was not refused" % source)
        check(os.path.getsize(os.path.join(UPLOAD, "Import%d.mp3" % number)) == 0, "%s left bytes" % source)
    # The refusals are final before the listeners are asked, and a fetch
    # would have connected before its transfer ended: stopped, each
    # listener has counted every connection made to it.
    for listener, source in zip(listeners, sources):
        listener.stop()
        check(listener.count == 0, "%s was fetched %d times" % (source, listener.count))
    for transfer in ["99999", "0", "-1", "abc", "", "1x", "99999999999", "2147483648"]:
        status, values = soap("GetTransferProgress", [("TransferID", transfer)])
        check(status == 500 and fault_code(values) == 717 and "TransferStatus" not in values,
              "GetTransferProgress(%r): %s %r" % (transfer, status, values))


def sorting():
    # Twenty properties the server sorts by; the server takes 16 terms.
    names = ["dc:title", "dc:date", "upnp:artist", "upnp:album", "upnp:genre", "upnp:originalTrackNumber",
             "dc:creator", "upnp:albumArtist", "dc:description", "qh:playcount", "qh:rating", "upnp:actor",
             "upnp:author", "qh:addedTime", "qh:modificationTime", "qh:lastPlayedTime", "upnp:class"]
    refused = [
        ("20,000 terms", "+dc:title," * 20000),
        ("a repeated term", "+dc:title,-dc:title"),
        ("an unknown term", "+dc:title,+upnp:nosuch"),
        ("a sign alone", "+dc:title,+"),
        ("17 terms", ",".join("+" + n for n in names)),
    ]
    answered = [
        ("16 terms", ",".join("+" + n for n in names[:16])),
        ("blanks and a trailing comma", " +dc:date , -dc:title,"),
        ("no sign", "dc:title"),
    ]
    actions = [
        ("Search", [("ContainerID", "0"), ("SearchCriteria", 'upnp:class derivedfrom "object.item"'),
                    ("Filter", "*"), ("StartingIndex", 0), ("RequestedCount", 0)]),
        ("Browse", [("ObjectID", "0$1$7"), ("BrowseFlag", "BrowseDirectChildren"), ("Filter", "*"),
                    ("StartingIndex", 0), ("RequestedCount", 0)]),
    ]
    for action, args in actions:
        for what, order in refused + answered:
            start = time.monotonic()
            status, values = soap(action, args + [("SortCriteria", order)])
            took = time.monotonic() - start
            if (what, order) in refused:
                check(status == 500 and fault_code(values) == 709, "%s with %s: %s %r" %
                      (action, what, status, {k: values.get(k) for k in ("errorCode", "errorDescription")}))
                # The bound is generous for a loaded machine under the
                # sanitizers; reading the text per comparison took
                # seconds of processor time on a few items.
                check(took < 5, "%s with %s took %.2f s" % (action, what, took))
            else:
                check(status == 200 and "Result" in values, "%s with %s: %s" % (action, what, status))


def main():
    uploads()
    imports()
    sorting()
    print("\n".join(problems + ["OK"]) if not problems else "\n".join(problems))


if __name__ == "__main__":
    main()
