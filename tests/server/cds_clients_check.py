#!/usr/bin/env python3
"""Checks what a client of a running media server meets beyond the fields of
one item: Search answers and every URL the DIDL-Lite names.

usage: cds_clients_check.py PORT ITEMS ARTIST ARTIST_ITEMS

ITEMS is the number of items of the library, ARTIST_ITEMS the number of
them whose artist is ARTIST. Checks that a Search for every item and one
for the artist's items return each item once (by refID, or id for an item
that is no reference), with TotalMatches equal to the number of items and
pages of three that together give the same list; then walks the tree with
Browse (bounded) and fetches every albumArtURI and res URL met, each of
which must answer 200. Prints one line per problem and "OK" at the end when
there was none. Every request has a time limit.
"""
import http.client
import sys
import urllib.parse
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

from cds_browse_check import NS, browse

PORT = 0
problems = []


def check(condition, what):
    if not condition:
        problems.append(what)


def search(criteria, start=0, count=0):
    """(returned, total, DIDL-Lite elements) or None for a failed answer."""
    args = [("ContainerID", "0"), ("SearchCriteria", criteria), ("Filter", "*"), ("StartingIndex", start),
            ("RequestedCount", count), ("SortCriteria", "")]
    body = ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:Search xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1">%s</u:Search></s:Body>'
            '</s:Envelope>' % "".join("<%s>%s</%s>" % (k, escape(str(v), {'"': "&quot;"}), k) for k, v in args))
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    try:
        connection.request("POST", "/ContentDirectory/Control", body.encode("utf-8"), {
            "Content-Type": 'text/xml; charset="utf-8"',
            "SOAPACTION": '"urn:schemas-upnp-org:service:ContentDirectory:1#Search"',
            "User-Agent": "DLNADOC/1.50 check",
        })
        response = connection.getresponse()
        data = response.read()
        if response.status != 200:
            check(False, "search %r: status %d %r" % (criteria, response.status, data[:200]))
            return None
        envelope = ET.fromstring(data)
        found = {e.tag: e.text for e in envelope.iter() if e.tag in ("Result", "NumberReturned", "TotalMatches")}
        didl = ET.fromstring(found["Result"].encode("utf-8"))
        return int(found["NumberReturned"]), int(found["TotalMatches"]), list(didl)
    except (OSError, http.client.HTTPException, ET.ParseError, KeyError) as e:
        check(False, "search %r: %s" % (criteria, e))
        return None
    finally:
        connection.close()


def item_keys(elements):
    return [e.get("refID") or e.get("id") for e in elements if e.tag.endswith("item")]


def check_search(criteria, expected):
    whole = search(criteria)
    if whole is None:
        return
    returned, total, elements = whole
    keys = item_keys(elements)
    check(len(set(keys)) == len(keys), "%r lists an item twice: %s" % (criteria, sorted(keys)))
    check(len(keys) == expected and returned == expected and total == expected,
          "%r: %d items, NumberReturned %d, TotalMatches %d, expected %d" % (criteria, len(keys), returned, total,
                                                                              expected))
    paged = []
    for start in range(0, 3 * (expected + 2), 3):
        page = search(criteria, start, 3)
        if page is None:
            return
        check(page[1] == total, "%r from %d: TotalMatches %d, not %d" % (criteria, start, page[1], total))
        if page[0] == 0:
            break
        paged += item_keys(page[2])
    check(paged == keys, "%r: pages of three give %s, the whole answer %s" % (criteria, paged, keys))


def status_of(url):
    """The status of GET url. The server stops a converter that writes
    nothing for 30 s and answers 503; on a saturated machine a converter
    under nice can take that long, and a player asks again: so does this,
    up to three times."""
    parts = urllib.parse.urlsplit(url)
    if parts.hostname != "127.0.0.1":
        return "not on this server"
    for attempt in range(3):
        connection = http.client.HTTPConnection("127.0.0.1", parts.port or 80, timeout=60)
        try:
            path = parts.path + ("?" + parts.query if parts.query else "")
            connection.request("GET", path, headers={"User-Agent": "DLNADOC/1.50 check"})
            # Only the status matters: the body of a film is not read.
            status = connection.getresponse().status
        except (OSError, http.client.HTTPException) as e:
            status = str(e)
        finally:
            connection.close()
        if status != 503:
            break
    return status


def check_urls():
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=20)
    urls = set()
    queue = ["0"]
    walked = 0
    while queue and walked < 2000:
        container = queue.pop(0)
        walked += 1
        status, data, didl, counts = browse(PORT, connection, container)
        if didl is None:
            check(False, "Browse %s: status %s" % (container, status))
            continue
        for element in didl:
            if element.tag.endswith("container"):
                queue.append(element.get("id"))
            for art in element.findall("upnp:albumArtURI", NS):
                urls.add((art.text or "").strip())
            for res in element.findall("didl:res", NS):
                urls.add((res.text or "").strip())
    check(not queue, "the walk ended with %d containers left" % len(queue))
    check(len(urls) > 0, "no URL met")
    for url in sorted(urls)[:1000]:
        status = status_of(url)
        check(status == 200, "%s answers %s" % (url, status))


def main():
    global PORT
    PORT = int(sys.argv[1])
    items, artist, artist_items = int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    check_search('upnp:class derivedfrom "object.item"', items)
    check_search('upnp:class derivedfrom "object.item" and upnp:artist = "%s"' % artist, artist_items)
    check_urls()
    for p in problems:
        print(p)
    print("OK" if not problems else "%d problems" % len(problems))


if __name__ == "__main__":
    main()
