#!/usr/bin/env python3
"""Finds items of a running media server's ContentDirectory by title and
prints what Browse says of them.

usage: cds_media_dump.py PORT [-A USER-AGENT] TITLE...

Walks the containers from the root (breadth first, bounded) until every
named title has been seen, then asks BrowseMetadata of each such item and
prints one line per value, tab separated: title, name, value. Names are the
element names with their usual prefixes ("upnp:genre"), "res" for the text
of the first res element and "res@NAME" for its attributes, "res2",
"res2@NAME" and so on for the further res elements. Titles not
found are printed as "MISSING<tab>title".

With -A every request carries that User-Agent: the resources and URLs
listed follow the client profile it matches.
"""
import http.client
import sys

from cds_browse_check import NS, browse

PREFIXES = {uri: prefix for prefix, uri in NS.items() if prefix != "didl"}
PREFIXES["urn:schemas-dlna-org:metadata-1-0/"] = "dlna"


def name_of(tag):
    if tag.startswith("{"):
        uri, local = tag[1:].split("}", 1)
        prefix = PREFIXES.get(uri)
        return "%s:%s" % (prefix, local) if prefix else local
    return tag


def main():
    port = int(sys.argv[1])
    agent = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "-A" else None
    wanted = set(sys.argv[4:] if agent is not None else sys.argv[2:])
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    if agent is not None:
        original = connection.request

        def request(method, url, body=None, headers=None):
            headers = dict(headers or {})
            headers["User-Agent"] = agent
            return original(method, url, body, headers)
        connection.request = request
    found = {}
    queue = ["0"]
    walked = 0
    while queue and walked < 600 and not wanted <= set(found):
        container = queue.pop(0)
        walked += 1
        status, data, didl, counts = browse(port, connection, container)
        if didl is None:
            continue
        for element in didl:
            if element.tag.endswith("container"):
                queue.append(element.get("id"))
            else:
                found.setdefault(element.findtext("dc:title", None, NS), element.get("id"))
    for title in sorted(wanted):
        if title not in found:
            print("MISSING\t%s" % title)
            continue
        status, data, didl, counts = browse(port, connection, found[title], "BrowseMetadata")
        if didl is None or len(didl) != 1:
            print("MISSING\t%s" % title)
            continue
        res_count = 0
        for child in didl[0]:
            name = name_of(child.tag)
            if name == "res":
                res_count += 1
                if res_count > 1:
                    # Further resources (converted ones) as "res2", "res2@protocolInfo", ...
                    name = "res%d" % res_count
                for attribute, value in child.attrib.items():
                    print("%s\t%s@%s\t%s" % (title, name, name_of(attribute), value))
            print("%s\t%s\t%s" % (title, name, (child.text or "").strip()))


if __name__ == "__main__":
    main()
