#!/usr/bin/env python3
"""Lists or counts the items of a running media server through Browse.

usage: cds_items.py count HOST PORT CONTROL_PATH ID...
       cds_items.py items HOST PORT CONTROL_PATH ID...
       cds_items.py search HOST PORT CONTROL_PATH CONTAINER CRITERIA

count: the sum of TotalMatches of BrowseDirectChildren of the containers,
       or -1 when a container does not answer (yet).
items: every item of the containers, all pages, one line each of
       tab-separated key=value fields: id, title, class, artist, album,
       genre, date, albumArtURI, and of the first res element its URL,
       protocolInfo, duration, resolution, size, bitrate and channels.
search: the items a Search of the container with the criteria finds, all
       pages, printed as items prints them.

Works with any ContentDirectory:1 server (also MiniDLNA, whose control path
is /ctl/ContentDir). Every request has a time limit.
"""
import http.client
import sys
import xml.etree.ElementTree as ET

NS = {
    "didl": "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/",
    "dc": "http://purl.org/dc/elements/1.1/",
    "upnp": "urn:schemas-upnp-org:metadata-1-0/upnp/",
}


def browse(connection, path, object_id, start, count, criteria=None):
    action = "Browse" if criteria is None else "Search"
    if criteria is None:
        args = [("ObjectID", object_id), ("BrowseFlag", "BrowseDirectChildren"), ("Filter", "*"),
                ("StartingIndex", start), ("RequestedCount", count), ("SortCriteria", "")]
    else:
        quoted = criteria.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")
        args = [("ContainerID", object_id), ("SearchCriteria", quoted), ("Filter", "*"),
                ("StartingIndex", start), ("RequestedCount", count), ("SortCriteria", "")]
    body = ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%s xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1">%s</u:%s></s:Body>'
            '</s:Envelope>' % (action, "".join("<%s>%s</%s>" % (k, v, k) for k, v in args), action))
    connection.request("POST", path, body.encode("utf-8"), {
        "Content-Type": 'text/xml; charset="utf-8"',
        "SOAPACTION": '"urn:schemas-upnp-org:service:ContentDirectory:1#%s"' % action,
    })
    response = connection.getresponse()
    data = response.read()
    if response.status != 200:
        return None, 0
    envelope = ET.fromstring(data)
    found = {e.tag: e.text for e in envelope.iter() if e.tag in ("Result", "TotalMatches")}
    return ET.fromstring((found.get("Result") or "<x/>").encode("utf-8")), int(found.get("TotalMatches") or 0)


def describe(element):
    fields = [("id", element.get("id"))]
    for key, tag in (("title", "dc:title"), ("class", "upnp:class"), ("artist", "upnp:artist"),
                     ("album", "upnp:album"), ("genre", "upnp:genre"), ("date", "dc:date"),
                     ("albumArtURI", "upnp:albumArtURI")):
        fields.append((key, element.findtext(tag, "", NS)))
    res = element.find("didl:res", NS)
    if res is not None:
        fields.append(("url", (res.text or "").strip()))
        for key in ("protocolInfo", "duration", "resolution", "size", "bitrate", "nrAudioChannels"):
            fields.append((key, res.get(key, "")))
    return "\t".join("%s=%s" % (k, (v or "").replace("\t", " ").replace("\n", " ")) for k, v in fields)


def main():
    mode, host, port, path, ids = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5:]
    criteria = None
    if mode == "search":
        ids, criteria = ids[:1], ids[1]
    connection = http.client.HTTPConnection(host, port, timeout=10)
    total = 0
    lines = []
    try:
        for object_id in ids:
            if mode == "count":
                didl, matches = browse(connection, path, object_id, 0, 1)
                if didl is None:
                    print(-1)
                    return
                total += matches
                continue
            start = 0
            for _ in range(1000):
                didl, matches = browse(connection, path, object_id, start, 200, criteria)
                if didl is None or len(didl) == 0:
                    break
                lines += [describe(e) for e in didl if e.tag.endswith("item")]
                start += len(didl)
                if start >= matches:
                    break
    except (OSError, http.client.HTTPException, ET.ParseError):
        if mode == "count":
            print(-1)
            return
    print(total if mode == "count" else "\n".join(lines))


if __name__ == "__main__":
    main()
