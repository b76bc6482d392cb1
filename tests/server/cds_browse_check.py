#!/usr/bin/env python3
"""Walks a running media server's ContentDirectory with plain SOAP POSTs.

usage: cds_browse_check.py PORT TITLE...

Lists the root and every container below it (three levels, bounded), pages
through the largest listing, checks BrowseMetadata of the named items and
their parentIDs, the faults, and parses every answer and its DIDL-Lite with
a namespace-aware XML parser. Prints one line per problem and "OK" at the
end when there was none.
"""
import http.client
import sys
import xml.etree.ElementTree as ET

NS = {
    "didl": "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/",
    "dc": "http://purl.org/dc/elements/1.1/",
    "upnp": "urn:schemas-upnp-org:metadata-1-0/upnp/",
}
problems = []


def soap(port, action, args, connection):
    body = ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%s xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1">%s</u:%s></s:Body></s:Envelope>' %
            (action, "".join("<%s>%s</%s>" % (k, v, k) for k, v in args), action))
    connection.request("POST", "/ContentDirectory/Control", body.encode("utf-8"), {
        "Content-Type": 'text/xml; charset="utf-8"',
        "SOAPACTION": '"urn:schemas-upnp-org:service:ContentDirectory:1#%s"' % action,
        "User-Agent": "DLNADOC/1.50 check",
    })
    response = connection.getresponse()
    return response.status, response.read()


def browse(port, connection, object_id, flag="BrowseDirectChildren", start=0, count=0, filter="*", sort=""):
    args = [("ObjectID", object_id), ("BrowseFlag", flag), ("Filter", filter), ("StartingIndex", start),
            ("RequestedCount", count), ("SortCriteria", sort)]
    status, data = soap(port, "Browse", args, connection)
    if status != 200:
        return status, data, None, None
    envelope = ET.fromstring(data)
    found = {e.tag: e.text for e in envelope.iter() if e.tag in ("Result", "NumberReturned", "TotalMatches")}
    didl = ET.fromstring(found["Result"].encode("utf-8"))
    return status, data, didl, (int(found["NumberReturned"]), int(found["TotalMatches"]))


def check(condition, what):
    if not condition:
        problems.append(what)


def main():
    port = int(sys.argv[1])
    wanted = set(sys.argv[2:])
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    status, data, root, counts = browse(port, connection, "0")
    check(status == 200 and root is not None, "root listing: %s %r" % (status, data[:300]))
    if root is None:
        print("\n".join(problems))
        return
    check(counts[0] == counts[1] == len(root), "root counts %r for %d elements" % (counts, len(root)))
    seen = {}
    largest = ("0", counts[1])
    queue = [(c.get("id"), 1) for c in root.findall("didl:container", NS)]
    check(len(queue) > 0, "the root has containers")
    walked = 0
    while queue and walked < 200:
        container, depth = queue.pop(0)
        walked += 1
        status, data, didl, counts = browse(port, connection, container)
        check(status == 200 and didl is not None, "listing %s: %s %r" % (container, status, data[:300]))
        if didl is None:
            continue
        check(counts[0] == len(didl) and counts[0] <= counts[1], "counts of %s: %r" % (container, counts))
        if counts[1] > largest[1]:
            largest = (container, counts[1])
        for element in didl:
            check(element.get("parentID") == container, "parentID of %s in %s" % (element.get("id"), container))
            title = element.findtext("dc:title", None, NS)
            if element.tag.endswith("item"):
                seen.setdefault(title, element)
            elif depth < 3:
                queue.append((element.get("id"), depth + 1))
    for title in wanted:
        check(title in seen, "item %r listed (seen %d titles)" % (title, len(seen)))
    # Paging through the largest listing, two at a time.
    container, total = largest
    ids = []
    for start in range(0, total + 2, 2):
        status, data, didl, counts = browse(port, connection, container, start=start, count=2)
        check(didl is not None and counts[1] == total, "page %d of %s" % (start, container))
        if didl is None:
            break
        check(counts[0] == min(2, max(0, total - start)), "page %d returned %d" % (start, counts[0]))
        ids += [e.get("id") for e in didl]
    status, data, whole, counts = browse(port, connection, container)
    check(whole is not None and ids == [e.get("id") for e in whole], "pages give the whole listing of %s" % container)
    # Metadata of each item and its parent.
    for title, element in seen.items():
        status, data, didl, counts = browse(port, connection, element.get("id"), "BrowseMetadata")
        check(didl is not None and counts == (1, 1), "metadata of %r" % title)
        if didl is None:
            continue
        check(didl[0].findtext("dc:title", None, NS) == title, "metadata title %r" % title)
        check(didl[0].get("parentID") == element.get("parentID"), "metadata parentID of %r" % title)
        res = didl[0].find("didl:res", NS)
        check(res is not None and res.get("protocolInfo", "").startswith("http-get:*:"), "res of %r" % title)
        status, data, parent, counts = browse(port, connection, element.get("parentID"), "BrowseMetadata")
        check(parent is not None and parent[0].get("id") == element.get("parentID"), "parent of %r" % title)
    # Filter: only the title and the class.
    status, data, didl, counts = browse(port, connection, container, filter="dc:title")
    check(didl is not None and all(len(e) == 2 for e in didl), "Filter dc:title")
    # Faults.
    for object_id, flag, code in (("0$999$999", "BrowseDirectChildren", 701), ("0$1$7I999999", "BrowseMetadata", 701),
                                  ("0", "Nonsense", 402)):
        status, data, didl, counts = browse(port, connection, object_id, flag)
        check(status != 200 and b"<errorCode>%d</errorCode>" % code in data,
              "fault for %s %s: %s %r" % (object_id, flag, status, data[:300]))
    print("\n".join(problems + (["OK"] if not problems else [])))


if __name__ == "__main__":
    main()
