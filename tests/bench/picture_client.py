#!/usr/bin/env python3
"""The client side of tests/bench/compare_pictures_minidlna.sh: finds
pictures and album art through Browse and fetches them as players and
browsers do, timing the fetches.

usage:
  picture_client.py find HOST PORT CONTROL AGENT TITLE COUNT
      the id of the first container titled TITLE with COUNT children
      (breadth first from the root, bounded)
  picture_client.py res HOST PORT CONTROL AGENT CONTAINER PROFILE
      the URLs of the res elements of the container's items whose
      protocolInfo names the DLNA profile PROFILE, one a line
  picture_client.py art HOST PORT CONTROL AGENT CONTAINER
      the upnp:albumArtURI of every item below the container, one a line
      (each item once, however many containers list it)
  picture_client.py fetch CONNECTIONS URL...
      fetches every URL, CONNECTIONS at a time over keep-alive connections;
      prints "seconds=S ok=N failed=M bytes=B"
  picture_client.py page CONNECTIONS URL
      fetches a web page, then every picture it shows, CONNECTIONS at a
      time (a browser's six per host); the same line, timed from the
      page's request to the last picture
"""
import concurrent.futures
import html.parser
import http.client
import queue
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

NS = {"d": "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/", "dc": "http://purl.org/dc/elements/1.1/",
      "upnp": "urn:schemas-upnp-org:metadata-1-0/upnp/"}


def browse(host, port, control, agent, object_id):
    body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
            '<u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1"><ObjectID>%s</ObjectID>'
            '<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>'
            '<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>'
            % object_id)
    c = http.client.HTTPConnection(host, port, timeout=60)
    c.request("POST", control, body, {"SOAPACTION": '"urn:schemas-upnp-org:service:ContentDirectory:1#Browse"',
                                      "Content-Type": 'text/xml; charset="utf-8"', "User-Agent": agent})
    data = c.getresponse().read()
    c.close()
    result = [e.text for e in ET.fromstring(data).iter() if e.tag == "Result"]
    return ET.fromstring(result[0]) if result and result[0] else ET.fromstring("<DIDL-Lite/>")


def find(host, port, control, agent, title, count):
    pending, seen = ["0"], set()
    for _ in range(500):
        if not pending:
            break
        for c in browse(host, port, control, agent, pending.pop(0)).findall("d:container", NS):
            cid = c.get("id")
            if c.findtext("dc:title", "", NS) == title and c.get("childCount") == count:
                return cid
            if cid not in seen:
                seen.add(cid)
                pending.append(cid)
    sys.exit("no container %r with %s children" % (title, count))


def items_below(host, port, control, agent, container):
    pending, seen, items = [container], set(), []
    for _ in range(500):
        if not pending:
            break
        for e in browse(host, port, control, agent, pending.pop(0)):
            if e.tag.endswith("container"):
                if e.get("id") not in seen:
                    seen.add(e.get("id"))
                    pending.append(e.get("id"))
            else:
                items.append(e)
    return items


def res(host, port, control, agent, container, profile):
    for item in items_below(host, port, control, agent, container):
        for r in item.findall("d:res", NS):
            if "DLNA.ORG_PN=%s;" % profile in r.get("protocolInfo", ""):
                print(r.text.strip())


def art(host, port, control, agent, container):
    seen = set()
    for item in items_below(host, port, control, agent, container):
        key = item.findtext("dc:title", "", NS)
        uri = item.findtext("upnp:albumArtURI", "", NS).strip()
        if uri and key not in seen:
            seen.add(key)
            print(uri)


def fetch_all(urls, connections):
    """(ok, failed, bytes) of fetching every URL, connections at a time."""
    work = queue.Queue()
    for u in urls:
        work.put(u)
    totals = {"ok": 0, "failed": 0, "bytes": 0}
    lock = threading.Lock()

    def worker():
        connection, where = None, None
        while True:
            try:
                url = work.get_nowait()
            except queue.Empty:
                break
            parts = urllib.parse.urlsplit(url)
            try:
                if connection is None or where != (parts.hostname, parts.port):
                    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=120)
                    where = (parts.hostname, parts.port)
                connection.request("GET", parts.path + ("?" + parts.query if parts.query else ""))
                response = connection.getresponse()
                body = response.read()
                good = response.status == 200 and len(body) > 0
                if response.getheader("Connection", "").lower() == "close":
                    connection.close()
                    connection = None
            except (OSError, http.client.HTTPException):
                good, body, connection = False, b"", None
            with lock:
                totals["ok" if good else "failed"] += 1
                totals["bytes"] += len(body)
    with concurrent.futures.ThreadPoolExecutor(max_workers=connections) as pool:
        for _ in range(connections):
            pool.submit(worker)
    return totals


class Pictures(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.sources = []

    def handle_starttag(self, tag, attrs):
        if tag == "img":
            self.sources += [v for k, v in attrs if k == "src" and v]


def report(started, totals):
    print("seconds=%.3f ok=%d failed=%d bytes=%d" % (time.time() - started, totals["ok"], totals["failed"],
                                                     totals["bytes"]))


def main():
    command = sys.argv[1]
    if command in ("find", "res", "art"):
        host, port, control, agent = sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
        if command == "find":
            print(find(host, port, control, agent, sys.argv[6], sys.argv[7]))
        elif command == "res":
            res(host, port, control, agent, sys.argv[6], sys.argv[7])
        else:
            art(host, port, control, agent, sys.argv[6])
    elif command == "fetch":
        started = time.time()
        report(started, fetch_all(sys.argv[3:], int(sys.argv[2])))
    elif command == "page":
        connections, url = int(sys.argv[2]), sys.argv[3]
        started = time.time()
        parts = urllib.parse.urlsplit(url)
        c = http.client.HTTPConnection(parts.hostname, parts.port, timeout=120)
        c.request("GET", parts.path)
        page = c.getresponse().read().decode("utf-8", "replace")
        c.close()
        parser = Pictures()
        parser.feed(page)
        # The page's own pictures (buttons) and the thumbnails alike: a
        # browser shows the page when all have come.
        urls = sorted(set(urllib.parse.urljoin(url, s) for s in parser.sources))
        totals = fetch_all(urls, connections)
        report(started, totals)
        print("pictures=%d thumbnails=%d" % (len(urls), sum(1 for u in urls if "/cgi-bin/" in u)))


if __name__ == "__main__":
    main()
