#!/usr/bin/env python3
"""Finds items of a running media server's ContentDirectory by title and
prints what Browse says of them.

usage: cds_media_dump.py PORT [-A USER-AGENT]... TITLE...

Walks the containers from the root (breadth first, bounded) until every
named title has been seen, then asks BrowseMetadata of each such item and
prints one line per value, tab separated: title, name, value. Names are the
element names with their usual prefixes ("upnp:genre"), "res" for the text
of the first res element and "res@NAME" for its attributes, "res2",
"res2@NAME" and so on for the further res elements. Titles not
found are printed as "MISSING<tab>title".

With -A every request carries that User-Agent: the resources and URLs
listed follow the client profile it matches. With several -A the walk is
made once, with the first, and each item is read by BrowseMetadata with
each User-Agent in turn; every line then begins with the User-Agent and a
tab.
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


def connection_for(port, agent):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    if agent is not None:
        original = connection.request

        def request(method, url, body=None, headers=None):
            headers = dict(headers or {})
            headers["User-Agent"] = agent
            return original(method, url, body, headers)
        connection.request = request
    return connection


def main():
    port = int(sys.argv[1])
    args = sys.argv[2:]
    agents = []
    while len(args) > 1 and args[0] == "-A":
        agents.append(args[1])
        args = args[2:]
    wanted = set(args)
    connection = connection_for(port, agents[0] if agents else None)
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
    for agent in agents if len(agents) > 1 else [None]:
        lead = "" if agent is None else agent + "\t"
        if agent is not None:
            connection = connection_for(port, agent)
        for title in sorted(wanted):
            if title not in found:
                print("%sMISSING\t%s" % (lead, title))
                continue
            status, data, didl, counts = browse(port, connection, found[title], "BrowseMetadata")
            # Another profile's view may give the id to another object.
            if didl is None or len(didl) != 1 or didl[0].findtext("dc:title", None, NS) != title:
                print("%sMISSING\t%s" % (lead, title))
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
                        print("%s%s\t%s@%s\t%s" % (lead, title, name, name_of(attribute), value))
                print("%s%s\t%s\t%s" % (lead, title, name, (child.text or "").strip()))


if __name__ == "__main__":
    main()
