#!/usr/bin/env python3
"""Drives the changing ContentDirectory actions of a running media server.

usage: cds_edit_check.py PORT UPLOAD_DIR MP3_FILE IMPORT_URL LOOPBACK_URL [watched SERVER_LOG | VIDEO_UPLOAD_DIR]

CreateObject with uploads by POST, hostile titles, DestroyObject,
UpdateObject, a user playlist with CreateReference, the capability actions
and ImportResource (from IMPORT_URL, which the server may fetch, and from
LOOPBACK_URL, which it must refuse). The server takes uploads of at most
one megabyte (uploadmaxsize 1): a larger upload, and a larger import from
big.mp3 beside IMPORT_URL, are refused and leave the object's file empty.
With VIDEO_UPLOAD_DIR (the server's video upload folder) it also checks the
DVD companion (.ifo) of an MPEG upload.
Every answer is parsed with a real XML parser. Prints one line per problem and "OK" at the end when there was none.

With "watched" it runs the shorter walk for a server whose upload folder is
watched: uploads, a cut upload tried again, and a wait until the scanner
has done whatever the watch queued (read in SERVER_LOG, the output of a
server that logs its scanner), after which the objects still answer under
the ids CreateObject gave.
"""
import http.client
import os
import sys
import time
import urllib.parse
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape, quoteattr

NS = {
    "didl": "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/",
    "dc": "http://purl.org/dc/elements/1.1/",
    "upnp": "urn:schemas-upnp-org:metadata-1-0/upnp/",
}
problems = []
PORT = int(sys.argv[1])
UPLOAD = sys.argv[2]
MP3 = open(sys.argv[3], "rb").read()
IMPORT_URL = sys.argv[4]
LOOPBACK_URL = sys.argv[5]
VIDEO_UPLOAD = sys.argv[6] if len(sys.argv) > 6 and sys.argv[6] != "watched" else None
SERVER_LOG = sys.argv[7] if len(sys.argv) > 7 and sys.argv[6] == "watched" else None
DLNA = "{urn:schemas-dlna-org:metadata-1-0/}"


def check(condition, what):
    if not condition:
        problems.append(what)
    return condition


def soap(action, args):
    body = ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%s xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1">%s</u:%s></s:Body></s:Envelope>' %
            (action, "".join("<%s>%s</%s>" % (k, escape(str(v)), k) for k, v in args), action))
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
    # Lone surrogates ("\udced") stand for raw bytes that are no UTF-8.
    c.request("POST", "/ContentDirectory/Control", body.encode("utf-8", "surrogateescape"), {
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


def item_elements(title, cls="object.item.audioItem.musicTrack", protocol="http-get:*:audio/mpeg:*", extra=""):
    return ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
            'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">'
            '<item id="" parentID="DLNA.ORG_AnyContainer" restricted="0"><dc:title>%s</dc:title>'
            '<upnp:class>%s</upnp:class><upnp:artist>Band</upnp:artist>%s<res protocolInfo="%s"></res></item>'
            '</DIDL-Lite>' % (escape(title), cls, extra, protocol))


def create(title, **kw):
    status, values = soap("CreateObject", [("ContainerID", "DLNA.ORG_AnyContainer"),
                                           ("Elements", item_elements(title, **kw))])
    if status != 200:
        return status, values, None, None
    didl = ET.fromstring(values["Result"].encode("utf-8"))
    res = didl.find(".//didl:res", NS)
    return status, values, values["ObjectID"], res.get("importUri") if res is not None else None


def post(uri, data, headers=None, method="POST"):
    u = urllib.parse.urlparse(uri)
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
    headers = dict(headers or {"Content-Type": "audio/mpeg"})
    if method == "POST":
        # The server takes uploads announced this way only.
        headers["Expect"] = "100-continue"
    c.request(method, u.path, data, headers)
    r = c.getresponse()
    r.read()
    c.close()
    return r.status


def refused_upload(uri, framing, first):
    """Announces a body, sends only `first` of it and returns the status of
    the final answer (None when none came)."""
    u = urllib.parse.urlparse(uri)
    import socket
    s = socket.create_connection(("127.0.0.1", PORT), timeout=20)
    s.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Type: audio/mpeg\r\n"
               "%s\r\n\r\n" % (u.path, framing)).encode())
    data = b""
    sent = False
    status = None
    try:
        for _ in range(100):
            piece = s.recv(4096)
            if not piece:
                break
            data += piece
            while b"\r\n\r\n" in data:
                head, data = data.split(b"\r\n\r\n", 1)
                code = int(head.split(b" ")[1])
                if code != 100:
                    status = code
                    break
                if not sent:
                    s.sendall(first)
                    sent = True
            if status is not None:
                break
    except OSError:
        pass
    s.close()
    return status


def metadata(object_id):
    status, values = soap("Browse", [("ObjectID", object_id), ("BrowseFlag", "BrowseMetadata"), ("Filter", "*"),
                                     ("StartingIndex", 0), ("RequestedCount", 0), ("SortCriteria", "")])
    if status != 200:
        return status, None
    return status, ET.fromstring(values["Result"].encode("utf-8"))


def text_of(didl, path):
    e = didl.find(path, NS) if didl is not None else None
    return e.text if e is not None else None


def uploads():
    return sorted(os.listdir(UPLOAD))


def main():
    outside_before = sorted(os.listdir(os.path.dirname(UPLOAD.rstrip("/"))))

    # An upload: the empty file first, then the content by POST.
    status, values, song, import_uri = create("Song")
    if not check(status == 200 and song and import_uri, "CreateObject: %s %r" % (status, values)):
        return
    check("/createobject/O" + song in import_uri, "import URI %s for %s" % (import_uri, song))
    check(uploads() == ["Song.mp3"], "files after CreateObject: %r" % uploads())
    check(post(import_uri, MP3, {"Content-Type": "audio/mpeg", "Content-Range": "bytes 0-1/2"}) == 406,
          "Content-Range is refused")
    check(post(import_uri, None, method="GET") == 404, "GET on the import URI")
    check(post(import_uri, MP3) == 200, "POST of the content")
    check(open(os.path.join(UPLOAD, "Song.mp3"), "rb").read() == MP3, "the file holds the content")
    status, didl = metadata(song)
    check(status == 200 and text_of(didl, ".//dc:title") == "Song" and text_of(didl, ".//upnp:artist") == "Band",
          "Browse of the upload: %s %s" % (status, ET.tostring(didl) if didl is not None else None))
    res = didl.find(".//didl:res", NS) if didl is not None else None
    check(res is None or res.get("importUri") is None, "the import URI is gone after the upload")
    # The posted file was parsed: the item carries what the scanner read.
    check(res is not None and res.get("size") == str(len(MP3)) and (res.get("duration") or "").startswith("0:00:0"),
          "parsed metadata of the upload: %r" % (res.attrib if res is not None else None))

    # Above the size setting an upload is refused, whether its length is
    # announced or its chunks would pass it, and the file stays empty; the
    # object still takes a small upload after that.
    status, values, big, big_uri = create("Big")
    if check(status == 200 and big_uri, "CreateObject of Big: %s %r" % (status, values)):
        big_file = os.path.join(UPLOAD, "Big.mp3")
        for framing, first in [("Content-Length: %d" % (2 << 20), b""),
                               ("Transfer-Encoding: chunked", b"%x\r\n" % (2 << 20))]:
            status = refused_upload(big_uri, framing, first)
            check(status == 501, "upload past the size setting (%s): %s" % (framing, status))
            check(os.path.getsize(big_file) == 0, "the refused upload left %d bytes (%s)" %
                  (os.path.getsize(big_file), framing))
        check(post(big_uri, MP3) == 200 and open(big_file, "rb").read() == MP3,
              "a small upload after the refused ones")
        status, values = soap("DestroyObject", [("ObjectID", big)])
        check(status == 200 and "Big.mp3" not in uploads(), "DestroyObject of Big: %s %r" % (status, values))

    # The same title again gets a numbered name.
    status, values, second, second_uri = create("Song")
    check(status == 200 and "Song(01).mp3" in uploads(), "duplicate name: %r" % uploads())

    # Hostile titles stay inside the upload folder.
    for title in ["../../evil", "/etc/passwd", "a\"b'c", ".hidden", "..", "x/../../y"]:
        status, values, oid, uri = create(title)
        check(status == 200, "CreateObject %r: %s %r" % (title, status, values))
    names = uploads()
    check(all(not n.startswith(".") and "/" not in n for n in names), "hostile names: %r" % names)
    check(len(names) == 8, "one file per upload: %r" % names)
    check(sorted(os.listdir(os.path.dirname(UPLOAD.rstrip("/")))) == outside_before,
          "nothing written beside the upload folder")

    # Two CreateObjects of one title at once get two files.
    import threading
    results = []
    racers = [threading.Thread(target=lambda: results.append(create("Twin"))) for _ in range(2)]
    for racer in racers:
        racer.start()
    for racer in racers:
        racer.join(60)
    twins = [n for n in uploads() if n.startswith("Twin")]
    check(len(results) == 2 and all(r[0] == 200 for r in results) and len(twins) == 2 and
          results[0][2] != results[1][2], "two uploads of one title: %r %r" % (twins, [r[:1] for r in results]))

    # A sender that trickles its body is cut at the body's deadline (some
    # seconds), not held for as long as it keeps sending.
    status, values, trickle, trickle_uri = create("Trickle")
    if check(status == 200 and trickle_uri, "CreateObject of Trickle: %s %r" % (status, values)):
        import socket
        u = urllib.parse.urlparse(trickle_uri)
        s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
        s.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Type: audio/mpeg\r\n"
                   "Content-Length: 100000\r\n\r\n" % u.path).encode())
        answer = b""
        try:
            while b"\r\n\r\n" not in answer and len(answer) < 4096:
                piece = s.recv(4096)
                if not piece:
                    break
                answer += piece
        except OSError:
            pass
        check(answer.startswith(b"HTTP/1.1 100"), "the trickled upload is invited: %r" % answer[:60])
        begun = time.monotonic()
        ended = None
        try:
            for _ in range(120):
                s.sendall(b"x")
                s.settimeout(0.5)
                try:
                    piece = s.recv(4096)
                    if not piece or b"HTTP/1.1" in piece:
                        ended = time.monotonic() - begun
                        break
                except socket.timeout:
                    pass
        except OSError:
            ended = time.monotonic() - begun
        s.close()
        check(ended is not None and ended < 40, "the trickling upload was not cut (%r s)" % ended)
        cut = os.path.join(UPLOAD, "Trickle.mp3")
        check(not os.path.exists(cut) or os.path.getsize(cut) == 0, "the cut upload left bytes")

    # Refused requests.
    status, values = soap("CreateObject", [("ContainerID", "0"), ("Elements", item_elements("Root"))])
    check(status != 200 and fault_code(values) == 712, "CreateObject below the root: %s %r" % (status, values))
    status, values = soap("CreateObject", [("ContainerID", "DLNA.ORG_AnyContainer"),
                                           ("Elements", item_elements("D", extra="<dc:date>2009/01/01</dc:date>"))])
    check(fault_code(values) == 712, "a date with slashes: %r" % values)

    # UpdateObject changes a title and deletes a property.
    status, values = soap("UpdateObject", [("ObjectID", second),
                                           ("CurrentTagValue", "<dc:title>Song</dc:title>"),
                                           ("NewTagValue", "<dc:title>New</dc:title>")])
    check(status == 200, "UpdateObject of the title: %s %r" % (status, values))
    status, didl = metadata(second)
    check(text_of(didl, ".//dc:title") == "New", "title after UpdateObject")
    status, values = soap("UpdateObject", [("ObjectID", second),
                                           ("CurrentTagValue", "<upnp:artist>Band</upnp:artist>"),
                                           ("NewTagValue", "<upnp:artist></upnp:artist>")])
    check(status == 200, "UpdateObject deleting the artist: %s %r" % (status, values))
    status, didl = metadata(second)
    check(text_of(didl, ".//upnp:artist") in (None, "Unknown"), "artist after deleting it: %r" %
          (ET.tostring(didl) if didl is not None else None))
    status, values = soap("UpdateObject", [("ObjectID", second), ("CurrentTagValue", ""), ("NewTagValue", "")])
    check(fault_code(values) == 712, "UpdateObject without a tag: %r" % values)

    # Titles with markup characters go round: each is the current title of
    # the next rename, written as a client writes a tag value (the fragment
    # escaped once more as the SOAP argument). A tag value escaped a second
    # time still names its element.
    current = "New"
    for title in ["R&B <live> \"one\"", "a &amp; b &lt;c&gt;", "x > y & z", "New"]:
        status, values = soap("UpdateObject", [("ObjectID", second),
                                               ("CurrentTagValue", "<dc:title>%s</dc:title>" % escape(current)),
                                               ("NewTagValue", "<dc:title>%s</dc:title>" % escape(title))])
        check(status == 200, "UpdateObject %r -> %r: %s %r" % (current, title, status, values))
        status, didl = metadata(second)
        check(text_of(didl, ".//dc:title") == title, "title after renaming to %r: %r" %
              (title, text_of(didl, ".//dc:title")))
        current = title
    status, values = soap("UpdateObject", [("ObjectID", second),
                                           ("CurrentTagValue", escape("<dc:title>New</dc:title>")),
                                           ("NewTagValue", escape("<dc:title>Twice</dc:title>"))])
    status, didl = metadata(second)
    check(status == 200 and text_of(didl, ".//dc:title") == "Twice", "a tag value escaped twice: %r" %
          text_of(didl, ".//dc:title"))
    status, values = soap("UpdateObject", [("ObjectID", second),
                                           ("CurrentTagValue", "<dc:title>Twice</dc:title>"),
                                           ("NewTagValue", "<dc:title>New</dc:title>")])
    check(status == 200, "UpdateObject back to New: %s %r" % (status, values))

    # Text that is not well-formed UTF-8 (an encoded surrogate, an overlong
    # slash, a value past U+10FFFF) or holds what XML cannot carry (U+FFFE, a
    # control character) is refused; the item and its container still parse.
    # The same written as character references in the fragment.
    for bad in ["\udced\udca0\udc80", "\ufffe", "\udcc0\udcaf", "\udcf4\udc90\udc80\udc80", "\x1f", "&#31;",
                "&#x1;"]:
        status, values = soap("UpdateObject", [("ObjectID", second),
                                               ("CurrentTagValue", "<dc:title>New</dc:title>"),
                                               ("NewTagValue", "<dc:title>A%sB</dc:title>" % bad)])
        check(fault_code(values) == 712, "UpdateObject with %r: %s %r" % (bad, status, values))
    status, didl = metadata(second)
    check(text_of(didl, ".//dc:title") == "New", "title after the refused updates")
    item = didl.find(".//didl:item", NS) if didl is not None else None
    parent = item.get("parentID") if item is not None else None
    status, values = soap("Browse", [("ObjectID", parent), ("BrowseFlag", "BrowseDirectChildren"), ("Filter", "*"),
                                     ("StartingIndex", 0), ("RequestedCount", 0), ("SortCriteria", "")])
    try:
        ET.fromstring(values.get("Result", "").encode("utf-8"))
        check(status == 200, "Browse of the container %s: %s" % (parent, status))
    except ET.ParseError as error:
        check(False, "Browse of the container %s does not parse: %s" % (parent, error))
    status, values, _, _ = create("Odd \udced\udca0\udc80")
    check(fault_code(values) == 712, "CreateObject with a surrogate: %s %r" % (status, values))

    # A user playlist and references into it.
    playlist = ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
                'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">'
                '<container id="" parentID="" restricted="0"><dc:title>Mix</dc:title>'
                '<upnp:class>object.container.playlistContainer</upnp:class></container></DIDL-Lite>')
    status, values = soap("CreateObject", [("ContainerID", "music/playlists"), ("Elements", playlist)])
    if check(status == 200, "CreateObject of a playlist: %s %r" % (status, values)):
        mix = values["ObjectID"]
        for position, item in enumerate([song, second]):
            status, values = soap("CreateReference", [("ContainerID", mix), ("ObjectID", item)])
            record = item.rsplit("I", 1)[-1].rsplit("R", 1)[-1]
            check(status == 200 and values.get("NewID") == "%sP%dR%s" % (mix, position, record),
                  "CreateReference %d: %s %r" % (position, status, values))
        entry = "%sP0R%s" % (mix, song.rsplit("I", 1)[-1])
        status, values = soap("DestroyObject", [("ObjectID", entry)])
        check(status == 200, "DestroyObject of a playlist entry: %s %r" % (status, values))
        # The ids of that listing are stale now: the second entry moved to
        # the first position, and neither old id names an entry any more.
        for stale in ("%sP1R%s" % (mix, second.rsplit("I", 1)[-1].rsplit("R", 1)[-1]), entry):
            status, values = soap("DestroyObject", [("ObjectID", stale)])
            check(fault_code(values) == 701, "DestroyObject of the stale id %s: %s %r" % (stale, status, values))
        # Only the entry goes; the uploaded track it pointed at stays.
        status, didl = metadata(song)
        check(status == 200 and "Song.mp3" in uploads(), "the track outlives its playlist entry: %s %r" %
              (status, uploads()))
        status, children = soap("Browse", [("ObjectID", mix), ("BrowseFlag", "BrowseDirectChildren"),
                                           ("Filter", "*"), ("StartingIndex", 0), ("RequestedCount", 0),
                                           ("SortCriteria", "")])
        check(children.get("TotalMatches") == "1", "entries left in the playlist: %r" % children)
        status, values = soap("DestroyObject", [("ObjectID", mix)])
        check(status == 200, "DestroyObject of the user playlist: %s %r" % (status, values))
        status, didl = metadata(mix)
        check(status != 200, "the user playlist is gone: %s" % status)
    status, values = soap("CreateReference", [("ContainerID", "0"), ("ObjectID", song)])
    check(fault_code(values) == 713, "CreateReference outside a playlist: %r" % values)

    # The capability actions.
    status, values = soap("GetSearchCapabilities", [])
    check(status == 200 and "dc:title" in values.get("SearchCaps", ""), "SearchCaps %r" % values)
    status, values = soap("GetSortCapabilities", [])
    check(status == 200 and values.get("SortCaps", "").startswith("dc:title"), "SortCaps %r" % values)
    status, values = soap("GetSystemUpdateID", [])
    check(status == 200 and values.get("Id", "").isdigit(), "SystemUpdateID %r" % values)

    # ImportResource from a server outside this host, and from loopback.
    status, values, target, target_uri = create("Imported")
    status, values = soap("ImportResource", [("SourceURI", IMPORT_URL), ("DestinationURI", target_uri)])
    if check(status == 200 and values.get("TransferID", "").isdigit(), "ImportResource: %s %r" % (status, values)):
        transfer = values["TransferID"]
        states = []
        deadline = time.monotonic() + 240
        while True:
            status, values = soap("GetTransferProgress", [("TransferID", transfer)])
            states.append(values.get("TransferStatus"))
            if states[-1] != "IN_PROGRESS" or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        check(states[-1] == "COMPLETED" and values.get("TransferLength") == "0",
              "progress of the import: %r %r" % (states, values))
        check(open(os.path.join(UPLOAD, "Imported.mp3"), "rb").read() == MP3, "the imported file")
        status, didl = metadata(target)
        res = didl.find(".//didl:res", NS) if didl is not None else None
        check(status == 200 and res is not None and res.get("size") == str(len(MP3)) and res.get("importUri") is None,
              "Browse of the imported object: %s %r" % (status, ET.tostring(didl) if didl is not None else None))
    # An import larger than the size setting ends in ERROR with nothing kept.
    status, values, large, large_uri = create("Large")
    status, values = soap("ImportResource", [("SourceURI", IMPORT_URL.rsplit("/", 1)[0] + "/big.mp3"),
                                             ("DestinationURI", large_uri)])
    if check(status == 200 and values.get("TransferID", "").isdigit(), "ImportResource of big.mp3: %s %r" %
             (status, values)):
        transfer = values["TransferID"]
        for _ in range(100):
            status, values = soap("GetTransferProgress", [("TransferID", transfer)])
            if values.get("TransferStatus") != "IN_PROGRESS":
                break
            time.sleep(0.1)
        check(values.get("TransferStatus") == "ERROR", "import past the size setting: %r" % values)
        check(os.path.getsize(os.path.join(UPLOAD, "Large.mp3")) == 0, "nothing kept of the large import")
    status, values, refused, refused_uri = create("Refused")
    status, values = soap("ImportResource", [("SourceURI", LOOPBACK_URL), ("DestinationURI", refused_uri)])
    if check(status == 200, "ImportResource from loopback answers: %s %r" % (status, values)):
        transfer = values["TransferID"]
        for _ in range(100):
            status, values = soap("GetTransferProgress", [("TransferID", transfer)])
            if values.get("TransferStatus") != "IN_PROGRESS":
                break
            time.sleep(0.1)
        check(values.get("TransferStatus") == "ERROR", "loopback source refused: %r" % values)
        check(os.path.getsize(os.path.join(UPLOAD, "Refused.mp3")) == 0, "nothing fetched from loopback")

    # DestroyObject removes the upload and its file; scanned-style objects
    # are refused.
    status, values = soap("DestroyObject", [("ObjectID", song)])
    check(status == 200, "DestroyObject: %s %r" % (status, values))
    check("Song.mp3" not in uploads(), "the file is gone: %r" % uploads())
    status, values = soap("DestroyObject", [("ObjectID", "0")])
    check(status != 200, "DestroyObject of the root: %s %r" % (status, values))

    # An upload whose client goes away mid-body is refused, and the object
    # is destroyed once its wait has run out, while Browse keeps answering.
    status, values, gone, gone_uri = create("Abandoned")
    u = urllib.parse.urlparse(gone_uri)
    import socket
    s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    s.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Type: audio/mpeg\r\n"
               "Content-Length: 100000\r\n\r\n" % u.path).encode() + MP3[:100])
    s.close()
    path = os.path.join(UPLOAD, "Abandoned.mp3")
    answered = tries = 0
    deadline = time.monotonic() + 240
    while time.monotonic() < deadline:
        status, values = soap("Browse", [("ObjectID", "0"), ("BrowseFlag", "BrowseDirectChildren"), ("Filter", "*"),
                                         ("StartingIndex", 0), ("RequestedCount", 0), ("SortCriteria", "")])
        tries += 1
        answered += status == 200
        if not os.path.exists(path):
            break
        time.sleep(1)
    check(not os.path.exists(path), "the abandoned upload is destroyed after its wait")
    check(answered >= 1 and answered == tries, "Browse answered throughout: %d of %d" % (answered, tries))

    client_values_escaped()
    if VIDEO_UPLOAD:
        ifo_companion()

    print("\n".join(problems + ["OK"]) if not problems else "\n".join(problems))


def client_values_escaped():
    """What the client gave for the res element (protocolInfo, duration,
    dlna:cleartextSize) comes back in the CreateObject answer as given, as
    values of their own attributes, whatever characters they hold."""
    hostile = 'a"b&c<d>e\'f'
    values = {"protocolInfo": "http-get:*:audio/mpeg:" + hostile, "duration": "0:00:01" + hostile,
              DLNA + "cleartextSize": "12" + hostile}
    elements = ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
                'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/" '
                'xmlns:dlna="urn:schemas-dlna-org:metadata-1-0/">'
                '<item id="" parentID="DLNA.ORG_AnyContainer" restricted="0"><dc:title>Quoted</dc:title>'
                '<upnp:class>object.item.audioItem.musicTrack</upnp:class>'
                '<res protocolInfo=%s duration=%s dlna:cleartextSize=%s></res></item></DIDL-Lite>' %
                (quoteattr(values["protocolInfo"]), quoteattr(values["duration"]),
                 quoteattr(values[DLNA + "cleartextSize"])))
    status, answer = soap("CreateObject", [("ContainerID", "DLNA.ORG_AnyContainer"), ("Elements", elements)])
    if not check(status == 200, "CreateObject with quoting characters: %s %r" % (status, answer)):
        return
    try:
        res = ET.fromstring(answer["Result"].encode("utf-8")).find(".//didl:res", NS)
    except ET.ParseError as error:
        check(False, "the answer to quoting characters does not parse (%s): %r" % (error, answer["Result"]))
        return
    if not check(res is not None, "no res in the answer: %r" % answer["Result"]):
        return
    for name, value in values.items():
        check(res.get(name) == value, "%s comes back as %r, not %r" % (name, res.get(name), value))
    check(set(res.keys()) == set(values) | {"importUri"}, "attributes of the answer's res: %r" % sorted(res.keys()))
    soap("DestroyObject", [("ObjectID", answer.get("ObjectID", ""))])


def video_elements(title, protocol, ifo):
    return ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
            'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/" '
            'xmlns:dlna="urn:schemas-dlna-org:metadata-1-0/">'
            '<item id="" parentID="DLNA.ORG_AnyContainer" restricted="0"><dc:title>%s</dc:title>'
            '<upnp:class>object.item.videoItem.movie</upnp:class><res protocolInfo="%s"%s></res></item>'
            '</DIDL-Lite>' % (escape(title), protocol, ' dlna:ifoFileURI=""' if ifo else ""))


def held_upload(uri, have, path):
    """Starts an upload of 100000 bytes and sends 8192 of them; returns the
    socket once they are in the object's file (the upload is then running),
    or None."""
    import socket
    u = urllib.parse.urlparse(uri)
    s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    s.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Type: video/mpeg\r\n"
               "Content-Length: 100000\r\n\r\n" % u.path).encode() + have)
    deadline = time.monotonic() + 240
    while time.monotonic() < deadline:
        if os.path.exists(path) and os.path.getsize(path) >= len(have):
            return s
        time.sleep(0.1)
    s.close()
    return None


def ifo_companion():
    """The DVD companion of an MPEG upload lies beside its .mpg file and is
    taken only while the object waits for its content, as the content is;
    an object whose file is not a .mpg has no companion."""
    ifo = b"DVDVIDEO-VTS" + bytes(500)
    content = b"\x00\x00\x01\xba" + bytes(20000)
    status, values = soap("CreateObject", [("ContainerID", "DLNA.ORG_AnyContainer"),
                                           ("Elements", video_elements("Clip", "http-get:*:video/mpeg:*", True))])
    if not check(status == 200, "CreateObject of an MPEG video with a companion: %s %r" % (status, values)):
        return
    res = ET.fromstring(values["Result"].encode("utf-8")).find(".//didl:res", NS)
    clip_uri = res.get("importUri") if res is not None else None
    ifo_uri = res.get(DLNA + "importIfoFileURI") if res is not None else None
    if not check(clip_uri and ifo_uri == clip_uri + ".ifo", "the companion's address: %r %r" % (clip_uri, ifo_uri)):
        return
    clip = os.path.join(VIDEO_UPLOAD, "Clip.mpg")
    beside = os.path.join(VIDEO_UPLOAD, "Clip.ifo")
    check(os.path.exists(clip), "files after CreateObject: %r" % os.listdir(VIDEO_UPLOAD))

    # While the content arrives, no companion is taken.
    running = held_upload(clip_uri, content[:8192], clip)
    if check(running is not None, "the held upload did not begin"):
        check(post(ifo_uri, ifo, {"Content-Type": "application/octet-stream"}) == 501,
              "a companion while the content arrives")
        check(not os.path.exists(beside), "the companion refused during the upload was written")
        running.close()
    # The cut upload leaves the object waiting again: the companion is taken.
    status = None
    for _ in range(50):
        status = post(ifo_uri, ifo, {"Content-Type": "application/octet-stream"})
        if status != 501:
            break
        time.sleep(0.1)
    check(status == 200, "the companion once the object waits: %s" % status)
    check(os.path.exists(beside) and open(beside, "rb").read() == ifo, "the companion beside Clip.mpg")
    # The object still waits for its content after the companion.
    check(post(clip_uri, content, {"Content-Type": "video/mpeg"}) == 200, "the content after the companion")
    check(open(clip, "rb").read() == content, "Clip.mpg holds the content")
    # With the upload done, the session is over: no companion any more.
    status = post(ifo_uri, b"late", {"Content-Type": "application/octet-stream"})
    check(status != 200, "a companion after the upload ended: %s" % status)
    check(open(beside, "rb").read() == ifo, "the companion after the upload ended")

    # Objects whose files are no .mpg (one with ".mpg" inside its name)
    # have no companion beside them.
    for title, cls_protocol, ifo_flag, name in [
            ("Film", "http-get:*:video/mp4:*", True, "Film.mp4"),
            ("Tape.mpg", "http-get:*:video/x-msvideo:*", False, "Tape.mpg.avi")]:
        status, values = soap("CreateObject", [("ContainerID", "DLNA.ORG_AnyContainer"),
                                               ("Elements", video_elements(title, cls_protocol, ifo_flag))])
        if not check(status == 200 and values.get("ObjectID"), "CreateObject of %s: %s %r" % (title, status, values)):
            continue
        res = ET.fromstring(values["Result"].encode("utf-8")).find(".//didl:res", NS)
        uri = res.get("importUri") if res is not None else None
        check(uri and os.path.exists(os.path.join(VIDEO_UPLOAD, name)), "files for %s: %r" %
              (title, os.listdir(VIDEO_UPLOAD)))
        if uri:
            post(uri + ".ifo", ifo, {"Content-Type": "application/octet-stream"})
        companions = [n for n in os.listdir(VIDEO_UPLOAD) if n.endswith(".ifo") and n != "Clip.ifo"]
        check(not companions, "a companion beside %s: %r" % (name, companions))
        soap("DestroyObject", [("ObjectID", values["ObjectID"])])


def cut_post(uri, data):
    u = urllib.parse.urlparse(uri)
    import socket
    s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    s.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Type: audio/mpeg\r\n"
               "Content-Length: %d\r\n\r\n" % (u.path, len(data) * 2)).encode() + data)
    s.close()


def scanner_fence(name):
    """Writes a file into the upload folder from outside the server and
    waits (bounded) until the scanner takes the job the watch makes of it.
    The scanner takes jobs one by one in the order the watch queued them,
    and this one was queued last: every job queued before it is done."""
    path = os.path.join(UPLOAD, name)
    with open(path, "wb") as f:
        f.write(MP3)
    deadline = time.monotonic() + 240
    while time.monotonic() < deadline:
        with open(SERVER_LOG, "r", errors="replace") as f:
            if "LOG_SCAN working on " + path + "\n" in f.read():
                return True
        time.sleep(0.2)
    return check(False, "the scanner did not take the job of %s" % name)


def watched():
    status, values, song, song_uri = create("Song")
    status, values, retry, retry_uri = create("Retry")
    if not check(song and retry, "CreateObject: %s %r" % (status, values)):
        return
    check(post(song_uri, MP3) == 200, "POST of the content")
    cut_post(retry_uri, MP3[:100])
    # Whatever the cut upload queued has run.
    scanner_fence("fence1.mp3")
    check(post(retry_uri, MP3) == 200, "POST again after a cut upload")
    # Past the watch's delay and the scanner's work after it.
    scanner_fence("fence2.mp3")
    for oid, title in [(song, "Song"), (retry, "Retry")]:
        status, didl = metadata(oid)
        item = didl.find("didl:item", NS) if didl is not None else None
        res = didl.find(".//didl:res", NS) if didl is not None else None
        check(status == 200 and item is not None and item.get("id") == oid, "%s answers as %s: %s %r" %
              (title, oid, status, ET.tostring(didl) if didl is not None else None))
        check(text_of(didl, ".//dc:title") == title and text_of(didl, ".//upnp:artist") == "Band" and
              res is not None and res.get("size") == str(len(MP3)),
              "%s keeps its metadata: %r" % (title, ET.tostring(didl) if didl is not None else None))
    status, values = soap("DestroyObject", [("ObjectID", song)])
    check(status == 200 and "Song.mp3" not in uploads(), "DestroyObject: %s %r %r" % (status, values, uploads()))
    print("\n".join(problems + ["OK"]) if not problems else "\n".join(problems))


if __name__ == "__main__":
    if sys.argv[6:7] == ["watched"]:
        watched()
    else:
        main()
