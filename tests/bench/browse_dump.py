#!/usr/bin/env python3
"""Writes what a running media server's Browse answers for every object.

usage: browse_dump.py PORT OUT [USER-AGENT...]

Walks the containers from the root breadth first and writes, for each
container, the raw answer of BrowseDirectChildren (whole listing, Filter
"*"), then of one page of it (StartingIndex 1, RequestedCount 3, sorted by
title descending), and for every object seen the raw answer of
BrowseMetadata. Each answer is preceded by a line naming the request. With
user agents given, the whole walk is repeated once per agent. Bounded: at
most 20,000 containers and 600 seconds.
"""
import http.client
import sys
import time
import xml.etree.ElementTree as ET

DIDL = "{urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/}"
LIMIT_CONTAINERS = 20000
LIMIT_SECONDS = 600


def browse(connection, agent, object_id, flag, start=0, count=0, sort=""):
    args = [("ObjectID", object_id), ("BrowseFlag", flag), ("Filter", "*"), ("StartingIndex", start),
            ("RequestedCount", count), ("SortCriteria", sort)]
    body = ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1">%s</u:Browse></s:Body>'
            '</s:Envelope>' % "".join("<%s>%s</%s>" % (k, v, k) for k, v in args))
    connection.request("POST", "/ContentDirectory/Control", body.encode("utf-8"), {
        "Content-Type": 'text/xml; charset="utf-8"',
        "SOAPACTION": '"urn:schemas-upnp-org:service:ContentDirectory:1#Browse"',
        "User-Agent": agent,
    })
    response = connection.getresponse()
    return response.status, response.read()


def children_of(data):
    result = [e.text for e in ET.fromstring(data).iter() if e.tag == "Result"]
    if not result or not result[0]:
        return [], []
    didl = ET.fromstring(result[0].encode("utf-8"))
    containers = [e.get("id") for e in didl if e.tag == DIDL + "container"]
    items = [e.get("id") for e in didl if e.tag == DIDL + "item"]
    return containers, items


def walk(port, agent, out, deadline):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    queue, seen, walked = ["0"], {"0"}, 0
    objects = ["0"]
    while queue and walked < LIMIT_CONTAINERS and time.time() < deadline:
        container = queue.pop(0)
        walked += 1
        status, data = browse(connection, agent, container, "BrowseDirectChildren")
        out.write(b"== %s children %s %d\n" % (agent.encode(), container.encode(), status))
        out.write(data + b"\n")
        status, page = browse(connection, agent, container, "BrowseDirectChildren", 1, 3, "-dc:title")
        out.write(b"== %s page %s %d\n" % (agent.encode(), container.encode(), status))
        out.write(page + b"\n")
        if status != 200:
            continue
        containers, items = children_of(data)
        for c in containers:
            if c not in seen:
                seen.add(c)
                queue.append(c)
                objects.append(c)
        for i in items:
            if i not in seen:
                seen.add(i)
                objects.append(i)
    for object_id in objects:
        if time.time() >= deadline:
            break
        status, data = browse(connection, agent, object_id, "BrowseMetadata")
        out.write(b"== %s metadata %s %d\n" % (agent.encode(), object_id.encode(), status))
        out.write(data + b"\n")
    return walked, len(objects)


def main():
    port = int(sys.argv[1])
    agents = sys.argv[3:] or ["DLNADOC/1.50 browse-dump"]
    deadline = time.time() + LIMIT_SECONDS
    with open(sys.argv[2], "wb") as out:
        for agent in agents:
            walked, objects = walk(port, agent, out, deadline)
            print("%s: %d containers, %d objects" % (agent, walked, objects))


if __name__ == "__main__":
    main()
