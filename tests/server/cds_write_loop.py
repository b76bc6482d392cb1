#!/usr/bin/env python3
"""Changes the catalogue of a running media server in a loop.

usage: cds_write_loop.py PORT SECONDS

Creates items with CreateObject and gives each a new title with
UpdateObject, again and again, for at most SECONDS seconds (and at most
10,000 actions). Prints one line per created item with the last title the
server acknowledged for it ("<object id> <title>"), then "OK".
"""
import http.client
import sys
import time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

PORT = int(sys.argv[1])
UNTIL = time.time() + float(sys.argv[2])


def soap(action, args):
    body = ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%s xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1">%s</u:%s></s:Body></s:Envelope>' %
            (action, "".join("<%s>%s</%s>" % (k, escape(str(v)), k) for k, v in args), action))
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    c.request("POST", "/ContentDirectory/Control", body.encode("utf-8"), {
        "Content-Type": 'text/xml; charset="utf-8"',
        "SOAPACTION": '"urn:schemas-upnp-org:service:ContentDirectory:1#%s"' % action,
    })
    r = c.getresponse()
    data = r.read()
    c.close()
    values = {}
    for e in ET.fromstring(data).iter():
        values[e.tag.split("}")[-1]] = e.text or ""
    return r.status, values


def elements(title):
    return ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
            'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">'
            '<item id="" parentID="DLNA.ORG_AnyContainer" restricted="0"><dc:title>%s</dc:title>'
            '<upnp:class>object.item.audioItem.musicTrack</upnp:class>'
            '<res protocolInfo="http-get:*:audio/mpeg:*"></res></item></DIDL-Lite>' % escape(title))


acknowledged = {}
actions = 0
n = 0
while time.time() < UNTIL and actions < 10000:
    n += 1
    title = "Client %d" % n
    status, values = soap("CreateObject", [("ContainerID", "DLNA.ORG_AnyContainer"), ("Elements", elements(title))])
    actions += 1
    if status != 200:
        continue
    object_id = values["ObjectID"]
    acknowledged[object_id] = title
    for k in range(3):
        new = "Client %d change %d" % (n, k)
        status, values = soap("UpdateObject", [("ObjectID", object_id),
                                               ("CurrentTagValue", "<dc:title>%s</dc:title>" % escape(title)),
                                               ("NewTagValue", "<dc:title>%s</dc:title>" % escape(new))])
        actions += 1
        if status == 200:
            title = new
            acknowledged[object_id] = title
for object_id, title in sorted(acknowledged.items()):
    print("%s %s" % (object_id, title))
print("OK")
