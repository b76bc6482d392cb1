#!/usr/bin/python3
"""Finds a MediaRenderer with GUPnP on one interface and reads its volume.

Usage: gupnp_renderer.py INTERFACE UDN SECONDS
Prints "services=N volume=V" for the renderer whose UDN is given and ends
with status 0; status 1 when it is not found or cannot be read in time,
77 when GUPnP cannot be loaded.
"""
import sys

try:
    import gi
    gi.require_version("GUPnP", "1.6")
    gi.require_version("GSSDP", "1.6")
    from gi.repository import GLib, GObject, GUPnP
    import gupnp_context
except (ImportError, ValueError) as error:
    print("GUPnP is missing: %s" % error)
    sys.exit(77)

interface, udn, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3])
loop = GLib.MainLoop()
outcome = {"text": "not found", "status": 1}


def read_volume(proxy):
    services = proxy.list_services()
    control = proxy.get_service("urn:schemas-upnp-org:service:RenderingControl:1")
    if control is None:
        return "services=%d no RenderingControl" % len(services)
    action = GUPnP.ServiceProxyAction.new_from_list("GetVolume", ["InstanceID", "Channel"], [0, "Master"])
    control.call_action(action, None)
    ok, values = action.get_result_list(["CurrentVolume"], [GObject.TYPE_UINT])
    if not ok:
        return "services=%d GetVolume failed" % len(services)
    return "services=%d volume=%d" % (len(services), values[0])


def available(control_point, proxy):
    if proxy.get_udn() != udn:
        return
    try:
        outcome["text"] = read_volume(proxy)
        outcome["status"] = 0 if "volume=" in outcome["text"] else 1
    except GLib.Error as error:
        outcome["text"] = "error: %s" % error.message
    loop.quit()


context = gupnp_context.on_interface(interface)
control_point = GUPnP.ControlPoint.new(context, "urn:schemas-upnp-org:device:MediaRenderer:1")
control_point.connect("device-proxy-available", available)
control_point.set_active(True)
GLib.timeout_add_seconds(seconds, loop.quit)
loop.run()
print(outcome["text"])
sys.exit(outcome["status"])
