#!/usr/bin/python3
"""Watches a MediaRenderer's AVTransport events with GUPnP, as another
control point that only listens.

Usage: gupnp_watch.py INTERFACE UDN SECONDS END_URI

Finds the renderer whose UDN is given on the interface and subscribes to
its AVTransport LastChange. Prints "subscribed" once the first event came,
then one line per event: "state=STATE uri=URI", STATE being the
TransportState the event names and URI its CurrentTrackURI ("-" for a
variable the event does not name or names empty). Every line is flushed at
once, so that a test can wait for it. Ends with status 0 after the event
that names END_URI as the track, 1 when the renderer is not found or that
event does not come within SECONDS, 77 when GUPnP cannot be loaded.
"""
import re
import sys
from xml.sax.saxutils import unescape

try:
    import gi
    gi.require_version("GUPnP", "1.6")
    gi.require_version("GSSDP", "1.6")
    from gi.repository import GLib, GUPnP
    import gupnp_context
except (ImportError, ValueError) as error:
    print("GUPnP is missing: %s" % error, flush=True)
    sys.exit(77)

interface, udn, seconds, end_uri = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
AVT = "urn:schemas-upnp-org:service:AVTransport:1"
loop = GLib.MainLoop()
outcome = {"status": 1, "service": None, "events": 0}


def value_of(name, text):
    found = re.search(r'<%s val="([^"]*)"' % name, text)
    return unescape(found.group(1), {"&quot;": '"', "&apos;": "'"}) if found and found.group(1) else "-"


def on_last_change(text):
    outcome["events"] += 1
    if outcome["events"] == 1:
        print("subscribed", flush=True)
    uri = value_of("CurrentTrackURI", text)
    print("state=%s uri=%s" % (value_of("TransportState", text), uri), flush=True)
    if uri == end_uri:
        outcome["status"] = 0
        loop.quit()


def available(control_point, proxy):
    if proxy.get_udn() != udn or outcome["service"] is not None:
        return
    service = proxy.get_service(AVT)
    if service is None:
        print("no AVTransport", flush=True)
        loop.quit()
        return
    outcome["service"] = service
    gupnp_context.subscribe_last_change(service, on_last_change)


context = gupnp_context.on_interface(interface)
control_point = GUPnP.ControlPoint.new(context, "urn:schemas-upnp-org:device:MediaRenderer:1")
control_point.connect("device-proxy-available", available)
control_point.set_active(True)
GLib.timeout_add_seconds(seconds, loop.quit)
loop.run()
sys.exit(outcome["status"])
