#!/usr/bin/env python3
"""Searches a running media server's ContentDirectory with plain SOAP POSTs.

usage: cds_search_check.py PORT

Expects the library of the calling test. Walks the tree with Browse to know
every item of each class, then checks Search answers against that walk and
against the library: class searches, title contains, an artist with an
apostrophe and an ampersand, a date range, and/or precedence, exists, "*",
paging, sorting up and down, the faults, the capability answers, and a
table of hostile criteria, each of which must get a result or a fault on a
connection that still answers afterwards. Every answer and its DIDL-Lite is
parsed with a namespace-aware XML parser. Prints one line per problem and
"OK" at the end when there was none.
"""
import http.client
import sys
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

NS = {
    "didl": "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/",
    "dc": "http://purl.org/dc/elements/1.1/",
    "upnp": "urn:schemas-upnp-org:metadata-1-0/upnp/",
}
problems = []
PORT = 0


def check(condition, what):
    if not condition:
        problems.append(what)


def soap(action, args, timeout=40):
    body = ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%s xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1">%s</u:%s></s:Body></s:Envelope>' %
            (action, "".join("<%s>%s</%s>" % (k, escape(str(v), {'"': "&quot;", "'": "&apos;"}), k)
                             for k, v in args), action))
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
    try:
        connection.request("POST", "/ContentDirectory/Control", body.encode("utf-8"), {
            "Content-Type": 'text/xml; charset="utf-8"',
            "SOAPACTION": '"urn:schemas-upnp-org:service:ContentDirectory:1#%s"' % action,
            "User-Agent": "DLNADOC/1.50 check",
        })
        response = connection.getresponse()
        return response.status, response.read()
    except (OSError, http.client.HTTPException) as e:
        return 0, str(e).encode()
    finally:
        connection.close()


def listing(action, args):
    """(status, data, didl, (returned, total)); didl None for a fault."""
    status, data = soap(action, args)
    if status != 200:
        return status, data, None, None
    envelope = ET.fromstring(data)
    found = {e.tag: e.text for e in envelope.iter() if e.tag in ("Result", "NumberReturned", "TotalMatches")}
    didl = ET.fromstring(found["Result"].encode("utf-8"))
    return status, data, didl, (int(found["NumberReturned"]), int(found["TotalMatches"]))


def search(criteria, sort="", start=0, count=0, container="0"):
    return listing("Search", [("ContainerID", container), ("SearchCriteria", criteria), ("Filter", "*"),
                              ("StartingIndex", start), ("RequestedCount", count), ("SortCriteria", sort)])


def titles(didl):
    return [e.findtext("dc:title", None, NS) for e in didl]


def walk():
    """Every item met by browsing from the root: title -> class."""
    items = {}
    queue = ["0"]
    walked = 0
    while queue and walked < 300:
        container = queue.pop(0)
        walked += 1
        status, data, didl, counts = listing("Browse", [("ObjectID", container), ("BrowseFlag", "BrowseDirectChildren"),
                                                        ("Filter", "*"), ("StartingIndex", 0),
                                                        ("RequestedCount", 0), ("SortCriteria", "")])
        if didl is None:
            continue
        for element in didl:
            if element.tag.endswith("item"):
                items[element.findtext("dc:title", None, NS)] = element.findtext("upnp:class", "", NS)
            else:
                queue.append(element.get("id"))
    return items


def main():
    global PORT
    PORT = int(sys.argv[1])
    items = walk()
    check(len(items) >= 6, "the walk met the library: %r" % items)
    audio = 'upnp:class derivedfrom "object.item.audioItem"'
    for cls in ("object.item.audioItem", "object.item.imageItem", "object.item.videoItem"):
        expected = sorted(t for t, c in items.items() if c.startswith(cls))
        status, data, didl, counts = search('upnp:class derivedfrom "%s"' % cls)
        check(didl is not None and sorted(titles(didl)) == expected and counts == (len(expected), len(expected)),
              "class %s: %r %r, walk %r" % (cls, didl is not None and titles(didl), counts, expected))
    cases = [
        (audio + ' and dc:title contains "ROLL"', ["Rock & Roll"]),
        (audio + ' and upnp:artist = "Guns N\' Roses & Friends"', ["<Less> than \"more\" 'here'"]),
        (audio + ' and dc:title contains "100%"', ["100% Pure"]),
        ('upnp:class derivedfrom "object.item.imageItem" and dc:date >= "2000-01-01" and dc:date < "2001-01-01"',
         ["Bild & Co"]),
        # "and" binds first: the Rock tracks, and no Jazz track contains Pure.
        (audio + ' and upnp:genre = "Rock" or upnp:genre = "Jazz" and dc:title contains "Pure"',
         ["Rock & Roll", "<Less> than \"more\" 'here'"]),
        (audio + ' and (upnp:genre = "Jazz" or upnp:genre = "Pop")', ["Grüße aus Köln", "100% Pure"]),
        ('upnp:class derivedfrom "object.item.imageItem" and upnp:album exists false', ["Bild & Co", "Old Beach"]),
        (audio + ' and dc:title = "nothing like this"', []),
    ]
    for criteria, expected in cases:
        status, data, didl, counts = search(criteria)
        check(didl is not None, "search %r: %s %r" % (criteria, status, data[:300]))
        if didl is None:
            continue
        check(sorted(titles(didl)) == sorted(expected) and counts[1] == len(expected),
              "search %r: %r %r" % (criteria, titles(didl), counts))
    status, data, everything, counts = search("*")
    check(everything is not None and set(items) <= set(titles(everything)), "'*' finds every item")
    # Sorting both ways, and a page of the sorted list.
    status, data, up, counts = search(audio, "+dc:title")
    status, data, down, counts = search(audio, "-dc:title")
    check(up is not None and down is not None and titles(up) == list(reversed(titles(down))) and
          titles(up) == sorted(titles(up), key=lambda t: t.lower()), "sorting: %r" % (up is not None and titles(up)))
    status, data, page, counts = search(audio, "+dc:title", 1, 2)
    check(page is not None and up is not None and titles(page) == titles(up)[1:3] and counts[1] == len(up),
          "page of the sorted list: %r %r" % (page is not None and titles(page), counts))
    # Faults.
    for criteria, code in (('dc:foo = "x"', 708), ('dc:title = "x" and', 708), ('dc:title = "x")', 708),
                           ("((((", 708)):
        status, data, didl, counts = search(criteria)
        check(status == 500 and b"<errorCode>%d</errorCode>" % code in data, "fault for %r: %s %r" %
              (criteria, status, data[:200]))
    status, data, didl, counts = search("*", container="0$999$999")
    check(status == 500 and b"<errorCode>710</errorCode>" in data,
          "a missing start container answers fault 710: %s %r" % (status, data[:200]))
    status, data = soap("GetSearchCapabilities", [])
    check(status == 200 and b"<SearchCaps>res@resolution," in data, "SearchCaps: %r" % data[:300])
    status, data = soap("GetSortCapabilities", [])
    check(status == 200 and b"<SortCaps>dc:title," in data, "SortCaps: %r" % data[:300])
    # Hostile criteria: a result or a fault, and the server still answers.
    hostile = [
        "dc:title = \"x'; DROP TABLE Item; --\"",
        "dc:title = 'x'') OR 1=1; DELETE FROM Item; --'",
        "title) OR (1 = 1",
        "dc:title = \"", "dc:title = '", "))))",
        " or ".join('dc:title = "t%d"' % i for i in range(10000)),
        "(" * 3000 + 'dc:title = "x"' + ")" * 3000,
        'dc:title contains "' + "a" * (1 << 20) + '"',
    ]
    for criteria in hostile:
        status, data, didl, counts = search(criteria)
        answered = (didl is not None) or (status in (400, 413, 500) and (b"errorCode" in data or status != 500))
        check(answered, "hostile %r: %s %r" % (criteria[:60], status, data[:200]))
        status, data, didl, counts = search(audio)
        check(didl is not None and counts[1] == len([c for c in items.values() if "audioItem" in c]),
              "the server answers after %r" % criteria[:60])
    print("\n".join(problems + (["OK"] if not problems else [])))


if __name__ == "__main__":
    main()
