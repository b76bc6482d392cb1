#!/usr/bin/python3
"""Publishes a MediaRenderer with GUPnP on one interface, under a name given.

Usage: gupnp_device.py INTERFACE FOLDER UDN NAME SECONDS
Writes the description and its three service descriptions into FOLDER,
announces the device and prints "ready" once it is available; it ends on
SIGTERM or after SECONDS. Exits with status 77 when GUPnP cannot be
loaded. The services answer no actions: the device is
there to be found, described and listed.
"""
import os
import signal
import sys
from xml.sax.saxutils import escape

try:
    import gi
    gi.require_version("GUPnP", "1.6")
    gi.require_version("GSSDP", "1.6")
    from gi.repository import GLib, GUPnP
    import gupnp_context
except (ImportError, ValueError) as error:
    print("GUPnP is missing: %s" % error)
    sys.exit(77)

interface, folder, udn, name, seconds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])

SERVICES = [
    ("RenderingControl", "<stateVariable sendEvents=\"no\"><name>Volume</name><dataType>ui2</dataType>"
     "<allowedValueRange><minimum>0</minimum><maximum>100</maximum><step>1</step></allowedValueRange>"
     "</stateVariable>"),
    ("AVTransport", "<stateVariable sendEvents=\"yes\"><name>LastChange</name><dataType>string</dataType>"
     "</stateVariable>"),
    ("ConnectionManager", "<stateVariable sendEvents=\"yes\"><name>SinkProtocolInfo</name>"
     "<dataType>string</dataType></stateVariable>"),
]


def write(path, text):
    with open(os.path.join(folder, path), "w", encoding="utf-8") as out:
        out.write(text)


services = ""
for service, variables in SERVICES:
    write(service + ".xml",
          "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1</major>"
          "<minor>0</minor></specVersion><actionList/><serviceStateTable>%s</serviceStateTable></scpd>" % variables)
    services += ("<service><serviceType>urn:schemas-upnp-org:service:%s:1</serviceType>"
                 "<serviceId>urn:upnp-org:serviceId:%s</serviceId><SCPDURL>/%s.xml</SCPDURL>"
                 "<controlURL>/%s/control</controlURL><eventSubURL>/%s/event</eventSubURL></service>"
                 % (service, service, service, service, service))
write("description.xml",
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion>"
      "<major>1</major><minor>0</minor></specVersion><device>"
      "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType><friendlyName>%s</friendlyName>"
      "<manufacturer>test</manufacturer><modelName>test</modelName><UDN>%s</UDN><serviceList>%s</serviceList>"
      "</device></root>" % (escape(name), escape(udn), services))

loop = GLib.MainLoop()
context = gupnp_context.on_interface(interface)
device = GUPnP.RootDevice.new(context, "description.xml", folder)
device.set_available(True)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
GLib.timeout_add_seconds(seconds, loop.quit)
print("ready", flush=True)
loop.run()
