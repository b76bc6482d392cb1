#!/usr/bin/env python3
"""Checks what clients that never page and strict DIDL-Lite parsers meet on
a running media server.

usage: cds_strict_check.py MODE PORT TRACKS

TRACKS is the number of music tracks of the library (all in music/all).
Mode "lists" checks that a client sending the User-Agent of aiohttp (the way the
home-automation DLNA libraries send their requests: RequestedCount 0, no
paging) gets every track from Browse of music/all and from a Search for
audio items, while a DLNA client ("DLNADOC/1.50") gets the listing cut after
200,000 bytes; that ids naming nothing answer 701 (Browse, X_BrowseByLetter)
and 710 (Search ContainerID) while "0", "music/all" and the alias "4" still
browse. Mode "walk" walks the tree (bounded) and checks that every
storageFolder carries upnp:storageUsed and that every icon each device
description lists is served with its MIME type and declared size. Mode
"gupnp" parses the listing of every empty container with GUPnP-AV's
DIDL-Lite parser (GNOME's media clients), printing "SKIP: ..." alone when
python3-gi or GUPnP-AV is missing. Mode "media" (over a scanned library of
MP3, mono WAV and mono FLAC files) subscribes to the ConnectionManager and
checks that its initial event carries the Source list of GetProtocolInfo
and that every res of a walk has an entry of that list with the same
protocol, network and MIME type; and that a ranged GET of every LPCM
resource is either answered 206 or refused with 406 without announcing
byte ranges. Prints one
line per problem and "OK" at the end when there was none.
Every request has a time limit.
"""
import http.client
import http.server
import threading
import re
import struct
import sys
import time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

PORT = 0
AIOHTTP = "Python/3.11 aiohttp/3.8.4"
DLNA = "DLNADOC/1.50 check"
problems = []


def check(condition, what):
    if not condition:
        problems.append(what)


def soap(action, args, agent):
    """(status, body bytes) of one ContentDirectory action."""
    body = ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%s xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1">%s</u:%s></s:Body></s:Envelope>' %
            (action, "".join("<%s>%s</%s>" % (k, escape(str(v)), k) for k, v in args), action))
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    try:
        connection.request("POST", "/ContentDirectory/Control", body.encode("utf-8"), {
            "Content-Type": 'text/xml; charset="utf-8"',
            "SOAPAction": '"urn:schemas-upnp-org:service:ContentDirectory:1#%s"' % action,
            "User-Agent": agent,
        })
        response = connection.getresponse()
        return response.status, response.read()
    except (OSError, http.client.HTTPException) as e:
        return str(e), b""
    finally:
        connection.close()


def listing(action, args, agent):
    """(NumberReturned, TotalMatches, DIDL-Lite text, error code) of an answer."""
    status, data = soap(action, args, agent)
    if status != 200:
        code = re.search(rb"<errorCode>(\d+)</errorCode>", data)
        return None, None, None, int(code.group(1)) if code else status
    try:
        envelope = ET.fromstring(data)
        found = {e.tag: e.text for e in envelope.iter() if e.tag in ("Result", "NumberReturned", "TotalMatches")}
        return int(found["NumberReturned"]), int(found["TotalMatches"]), found["Result"] or "", None
    except (ET.ParseError, KeyError, ValueError) as e:
        return None, None, None, "unreadable answer: %s" % e


def browse(object_id, agent=DLNA, flag="BrowseDirectChildren", count=0, action="Browse"):
    args = [("ObjectID", object_id), ("BrowseFlag", flag), ("Filter", "*"), ("StartingIndex", 0),
            ("RequestedCount", count), ("SortCriteria", "")]
    if action == "X_BrowseByLetter":
        args.append(("StartingLetter", "A"))
    return listing(action, args, agent)


def search(container, criteria, agent=DLNA):
    args = [("ContainerID", container), ("SearchCriteria", criteria), ("Filter", "*"), ("StartingIndex", 0),
            ("RequestedCount", 0), ("SortCriteria", "")]
    return listing("Search", args, agent)


def items_of(didl):
    return [e for e in ET.fromstring(didl.encode("utf-8")) if e.tag.endswith("item")]


def wait_for_tracks(tracks):
    """Waits (bounded) until the views list every stored track: the server
    places the catalogue's items after its start."""
    deadline = time.monotonic() + 120
    total = None
    while time.monotonic() < deadline:
        total = browse("music/all", count=1)[1]
        if total == tracks:
            return
        time.sleep(0.2)
    check(False, "music/all lists %s tracks after 120 s, not %d" % (total, tracks))


def check_whole_listings(tracks):
    returned, total, didl, error = browse("music/all", AIOHTTP)
    check(error is None and returned == tracks and total == tracks and len(items_of(didl)) == tracks,
          "aiohttp Browse music/all: %s of %s (error %s), expected %d" % (returned, total, error, tracks))
    returned, total, didl, error = search("0", 'upnp:class derivedfrom "object.item.audioItem"', AIOHTTP)
    check(error is None and returned == tracks and len(items_of(didl)) == tracks,
          "aiohttp Search for audio items: %s of %s (error %s), expected %d" % (returned, total, error, tracks))
    returned, total, didl, error = browse("music/all", DLNA)
    check(error is None and total == tracks and returned is not None and 0 < returned < tracks,
          "DLNA client Browse music/all: %s of %s (error %s), expected the cut after 200,000 bytes" %
          (returned, total, error))


def check_ids():
    for object_id in ("0", "music/all", "4"):
        for flag in ("BrowseMetadata", "BrowseDirectChildren"):
            error = browse(object_id, flag=flag, count=5)[3]
            check(error is None, "Browse %s %s: error %s" % (flag, object_id, error))
    for action in ("Browse", "X_BrowseByLetter"):
        for flag in ("BrowseMetadata", "BrowseDirectChildren"):
            error = browse("no-such-object-42", flag=flag, action=action)[3]
            check(error == 701, "%s %s no-such-object-42: error %s, not 701" % (action, flag, error))
    error = search("no-such-container-7", 'upnp:class derivedfrom "object.item"')[3]
    check(error == 710, "Search in no-such-container-7: error %s, not 710" % error)
    error = search("music/all", 'upnp:class derivedfrom "object.item"')[3]
    check(error is None, "Search in music/all: error %s" % error)


NS = {
    "didl": "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/",
    "upnp": "urn:schemas-upnp-org:metadata-1-0/upnp/",
    "dev": "urn:schemas-upnp-org:device-1-0",
}
STORAGE_FOLDER = "object.container.storageFolder"


def walk():
    """(storage folder elements, DIDL-Lite texts of empty listings) of a
    bounded walk from the root; every failed listing is a problem."""
    folders, empty = [], {}
    queue, seen = ["0"], set()
    while queue and len(seen) < 500:
        container = queue.pop(0)
        if container in seen:
            continue
        seen.add(container)
        returned, total, didl, error = browse(container)
        if error is not None:
            check(False, "Browse %s: error %s" % (container, error))
            continue
        if returned == 0:
            empty[container] = didl
        for element in ET.fromstring(didl.encode("utf-8")):
            if not element.tag.endswith("container"):
                continue
            queue.append(element.get("id"))
            cls = element.findtext("upnp:class", "", NS)
            if cls.startswith(STORAGE_FOLDER):
                folders.append(element)
    check(not queue, "the walk ended with %d containers left" % len(queue))
    return folders, empty


def check_storage_folders():
    folders, empty = walk()
    check(folders, "the walk met no storageFolder")
    for folder in folders:
        used = folder.findtext("upnp:storageUsed", None, NS)
        check(used is not None and re.fullmatch(r"-?\d+", used.strip()),
              "storageFolder %s carries upnp:storageUsed %r" % (folder.get("id"), used))
    check(empty, "the walk met no empty container")


def image_size(data):
    """(MIME type, width, height) read from the first bytes of a PNG or JPEG."""
    if data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR":
        return ("image/png",) + struct.unpack(">II", data[16:24])
    at = 2
    while data[:2] == b"\xff\xd8" and at + 9 < len(data) and data[at] == 0xFF:
        marker, length = data[at + 1], struct.unpack(">H", data[at + 2:at + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", data[at + 5:at + 9])
            return "image/jpeg", width, height
        at += 2 + length
    return None, 0, 0


def get(path, agent):
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    try:
        connection.request("GET", path, headers={"User-Agent": agent})
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type", ""), response.read()
    except (OSError, http.client.HTTPException) as e:
        return str(e), "", b""
    finally:
        connection.close()


def check_icons():
    # The three description templates: DLNA 1.5, DLNA 1.0 and Windows.
    for agent in (DLNA, "DLNADOC/1.00 check", "Microsoft-Windows/6.1 UPnP/1.0 DLNADOC/1.50"):
        status, _, data = get("/DeviceDescription.xml", agent)
        if status != 200:
            check(False, "description for %s: status %s" % (agent, status))
            continue
        icons = ET.fromstring(data).findall("dev:device/dev:iconList/dev:icon", NS)
        kinds = {(i.findtext("dev:mimetype", "", NS), i.findtext("dev:width", "", NS)) for i in icons}
        check(kinds >= {("image/png", "48"), ("image/png", "120"), ("image/jpeg", "48"), ("image/jpeg", "120")},
              "description for %s lists the icons %s" % (agent, sorted(kinds)))
        for icon in icons:
            url = icon.findtext("dev:url", "", NS)
            mime = icon.findtext("dev:mimetype", "", NS)
            size = (int(icon.findtext("dev:width", "0", NS)), int(icon.findtext("dev:height", "0", NS)))
            status, content_type, body = get(url, agent)
            read = image_size(body)
            check(status == 200 and content_type.split(";")[0].strip() == mime and read == (mime,) + size,
                  "icon %s: status %s, Content-Type %r, image %s; declared %s %s" % (url, status, content_type,
                                                                                      read, mime, size))


def check_empty_listings_with_gupnp():
    try:
        import gi
        gi.require_version("GUPnPAV", "1.0")
        from gi.repository import GLib, GUPnPAV
    except (ImportError, ValueError) as e:
        print("SKIP: GUPnP-AV through python3-gi is missing (scripts/deps.sh installs python3-gi and "
              "gir1.2-gupnp-av-1.0): %s" % e)
        sys.exit(0)
    folders, empty = walk()
    check(empty, "the walk met no empty container")
    for container, didl in sorted(empty.items()):
        try:
            GUPnPAV.DIDLLiteParser.new().parse_didl(didl)
        except GLib.Error as e:
            check(False, "GUPnP-AV refuses the listing of empty %s: %s" % (container, e.message.splitlines()[0]))
    # Letter listings and Search answers that find nothing are parsed the
    # same way.
    for container in sorted(empty)[:1]:
        returned, total, didl, error = browse(container, action="X_BrowseByLetter")
        check(error is None and returned == 0, "X_BrowseByLetter %s: %s (error %s)" % (container, returned, error))
        if error is None:
            try:
                GUPnPAV.DIDLLiteParser.new().parse_didl(didl)
            except GLib.Error as e:
                check(False, "GUPnP-AV refuses an empty letter listing: %s" % e.message.splitlines()[0])
    # Search answers that find nothing are parsed the same way.
    returned, total, didl, error = search("0", 'dc:title = "no title like this"')
    check(error is None and returned == 0, "Search for nothing: %s (error %s)" % (returned, error))
    if error is None:
        try:
            GUPnPAV.DIDLLiteParser.new().parse_didl(didl)
        except GLib.Error as e:
            check(False, "GUPnP-AV refuses an empty Search answer: %s" % e.message.splitlines()[0])


def cms_source():
    """The Source list of GetProtocolInfo, or None."""
    body = ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:GetProtocolInfo xmlns:u="urn:schemas-upnp-org:service:ConnectionManager:1"/></s:Body></s:Envelope>')
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    try:
        connection.request("POST", "/ConnectionManager/Control", body.encode("utf-8"), {
            "Content-Type": 'text/xml; charset="utf-8"',
            "SOAPAction": '"urn:schemas-upnp-org:service:ConnectionManager:1#GetProtocolInfo"',
            "User-Agent": DLNA,
        })
        response = connection.getresponse()
        data = response.read()
        return ET.fromstring(data).findtext(".//Source") if response.status == 200 else None
    except (OSError, http.client.HTTPException, ET.ParseError) as e:
        check(False, "GetProtocolInfo: %s" % e)
        return None
    finally:
        connection.close()


def initial_cms_event():
    """The SourceProtocolInfo of the initial ConnectionManager event, or None."""
    received = []

    class Listener(http.server.BaseHTTPRequestHandler):
        def do_NOTIFY(self):
            received.append(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    listener = http.server.HTTPServer(("127.0.0.1", 0), Listener)
    listener.timeout = 1
    thread = threading.Thread(target=lambda: [listener.handle_request() for _ in range(60) if not received])
    thread.start()
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    try:
        connection.request("SUBSCRIBE", "/ConnectionManager/Event", headers={
            "CALLBACK": "<http://127.0.0.1:%d/cms>" % listener.server_address[1], "NT": "upnp:event",
            "TIMEOUT": "Second-300", "User-Agent": DLNA})
        response = connection.getresponse()
        response.read()
        check(response.status == 200, "SUBSCRIBE: status %d" % response.status)
    except (OSError, http.client.HTTPException) as e:
        check(False, "SUBSCRIBE: %s" % e)
    finally:
        connection.close()
    thread.join(90)
    listener.server_close()
    if not received:
        check(False, "no initial ConnectionManager event within 60 s")
        return None
    try:
        return ET.fromstring(received[0]).findtext(".//SourceProtocolInfo")
    except ET.ParseError as e:
        check(False, "the initial event does not parse: %s" % e)
        return None


def res_elements():
    found = []
    for container in ("music/all", "video/all", "picture/all"):
        returned, total, didl, error = browse(container)
        check(error is None, "Browse %s: error %s" % (container, error))
        if error is None:
            for item in items_of(didl):
                found += item.findall("didl:res", NS)
    return found


def check_protocol_lists():
    answered, evented = cms_source(), initial_cms_event()
    check(answered and evented == answered, "the initial event's Source (%d entries) differs from GetProtocolInfo's "
          "(%d entries)" % (len((evented or "").split(",")), len((answered or "").split(","))))
    listed = {tuple(entry.split(":")[:3]) for entry in (answered or "").split(",")}
    resources = res_elements()
    check(resources, "the walk met no res")
    for res in resources:
        info = res.get("protocolInfo", "")
        check(tuple(info.split(":")[:3]) in listed, "GetProtocolInfo lists nothing for the res %s" % info)


def check_lpcm_ranges():
    lpcm = [res for res in res_elements() if res.get("protocolInfo", "").split(":")[2].startswith("audio/L16")]
    check(lpcm, "the walk met no LPCM res")
    for res in lpcm:
        url = (res.text or "").strip()
        path = "/" + url.split("/", 3)[3]
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
        try:
            connection.request("GET", path, headers={"Range": "bytes=100-199", "User-Agent": DLNA})
            response = connection.getresponse()
            status, ranges = response.status, response.getheader("Accept-Ranges")
            # Only the header matters: a whole stream is not read.
        except (OSError, http.client.HTTPException) as e:
            status, ranges = str(e), None
        finally:
            connection.close()
        # A part is served (206) or refused (406, the copy has no byte
        # seek); a 200 would hand the whole to a client that asked for a
        # part.
        check(status == 206 or (status == 406 and ranges is None),
              "ranged GET of %s (%s): status %s, Accept-Ranges %r" % (path, res.get("protocolInfo"), status, ranges))


def main():
    global PORT
    mode, PORT, tracks = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    wait_for_tracks(tracks)
    if mode == "lists":
        check_whole_listings(tracks)
        check_ids()
    elif mode == "walk":
        check_storage_folders()
        check_icons()
    elif mode == "media":
        check_protocol_lists()
        check_lpcm_ranges()
    elif mode == "gupnp":
        check_empty_listings_with_gupnp()
    for p in problems:
        print(p)
    print("OK" if not problems else "%d problems" % len(problems))


if __name__ == "__main__":
    main()
