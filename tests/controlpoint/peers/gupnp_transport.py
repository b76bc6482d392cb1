#!/usr/bin/python3
"""Plays a URL on a MediaRenderer with GUPnP and reports what it saw.

Usage: gupnp_transport.py INTERFACE UDN URL SECONDS

Finds the renderer whose UDN is given on the interface, subscribes to its
AVTransport events, sets the URL with DIDL-Lite metadata, plays it, reads
it back and stops it; each step waits for the event that tells of it.
Prints one line per finding:
  loaded=STATE            GetTransportInfo after SetAVTransportURI
  playing=STATE           GetTransportInfo once the PLAYING event came
  uri=same|VALUE          CurrentURI of GetMediaInfo against the URL set
  metadata=same|VALUE     CurrentURIMetaData against the metadata set
  track_uri=same|VALUE    TrackURI of GetPositionInfo
  playing_events=N        LastChange events naming PLAYING, up to STOPPED
  stopped=STATE           GetTransportInfo once the STOPPED event came
Ends with status 0 when it ran through, 1 when the renderer was not found,
an action failed or an event did not come in time (the reason is the last
line), 77 when GUPnP cannot be loaded.
"""
import re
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

interface, udn, url, seconds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
AVT = "urn:schemas-upnp-org:service:AVTransport:1"
METADATA = (
    '<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
    'xmlns:dc="http://purl.org/dc/elements/1.1/" '
    'xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">'
    '<item id="7" parentID="0" restricted="1"><dc:title>Kitchen &amp; Co &lt;1&gt;</dc:title>'
    "<upnp:class>object.item.audioItem.musicTrack</upnp:class>"
    '<res protocolInfo="http-get:*:audio/mpeg:*">%s</res></item></DIDL-Lite>'
    % url.replace("&", "&amp;")
)

loop = GLib.MainLoop()
state = {"step": "wait-initial", "status": 1, "events": [], "service": None}


def finish(status, reason=None):
    if reason:
        print(reason)
    state["status"] = status
    loop.quit()


def call(name, names, values, out_names=(), out_types=()):
    action = GUPnP.ServiceProxyAction.new_from_list(name, list(names), list(values))
    state["service"].call_action(action, None)
    if not out_names:
        action.get_result_list([], [])
        return []
    ok, results = action.get_result_list(list(out_names), list(out_types))
    if not ok:
        raise RuntimeError("%s gave no result" % name)
    return results


def transport_state():
    return call("GetTransportInfo", ["InstanceID"], [0], ["CurrentTransportState"], [GObject.TYPE_STRING])[0]


def same(value, expected):
    return "same" if value == expected else value


def on_last_change(text):
    state["events"].append(re.findall(r'TransportState val="([A-Z_]+)"', text))


def step():
    try:
        events = state["events"]
        if state["step"] == "wait-initial" and events:
            call("SetAVTransportURI", ["InstanceID", "CurrentURI", "CurrentURIMetaData"], [0, url, METADATA])
            print("loaded=%s" % transport_state())
            state["mark"] = len(events)
            call("Play", ["InstanceID", "Speed"], [0, "1"])
            state["step"] = "wait-playing"
        elif state["step"] == "wait-playing" and any("PLAYING" in e for e in events[state["mark"]:]):
            print("playing=%s" % transport_state())
            info = call("GetMediaInfo", ["InstanceID"], [0], ["CurrentURI", "CurrentURIMetaData"],
                        [GObject.TYPE_STRING, GObject.TYPE_STRING])
            print("uri=%s" % same(info[0], url))
            print("metadata=%s" % same(info[1], METADATA))
            position = call("GetPositionInfo", ["InstanceID"], [0], ["TrackURI"], [GObject.TYPE_STRING])
            print("track_uri=%s" % same(position[0], url))
            call("Stop", ["InstanceID"], [0])
            state["step"] = "wait-stopped"
        elif state["step"] == "wait-stopped":
            after = events[state["mark"]:]
            played = [i for i, e in enumerate(after) if "PLAYING" in e]
            if played and any("STOPPED" in e for e in after[played[0]:]):
                print("playing_events=%d" % len(played))
                print("stopped=%s" % transport_state())
                finish(0)
                return False
    except (GLib.Error, RuntimeError) as error:
        finish(1, "error in %s: %s" % (state["step"], error))
        return False
    return True


def available(control_point, proxy):
    if proxy.get_udn() != udn or state["service"] is not None:
        return
    service = proxy.get_service(AVT)
    if service is None:
        finish(1, "no AVTransport")
        return
    state["service"] = service
    gupnp_context.subscribe_last_change(service, on_last_change)
    GLib.timeout_add(50, step)


context = gupnp_context.on_interface(interface)
control_point = GUPnP.ControlPoint.new(context, "urn:schemas-upnp-org:device:MediaRenderer:1")
control_point.connect("device-proxy-available", available)
control_point.set_active(True)
GLib.timeout_add_seconds(seconds, lambda: finish(1, "timeout in %s" % state["step"]))
loop.run()
sys.exit(state["status"])
