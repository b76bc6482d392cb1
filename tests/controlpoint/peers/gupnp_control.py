#!/usr/bin/python3
"""Drives a MediaRenderer's AVTransport with GUPnP, as another control point.

Usage: gupnp_control.py INTERFACE UDN SECONDS play URI
       gupnp_control.py INTERFACE UDN SECONDS through URI
       gupnp_control.py INTERFACE UDN SECONDS resume
       gupnp_control.py INTERFACE UDN SECONDS pause
       gupnp_control.py INTERFACE UDN SECONDS state
"play" sets the URI (without metadata) and plays it, then waits until the
renderer reports PLAYING; "through" does so and then waits until the
renderer plays no more; "resume" only sends Play; "pause" sends Pause
twice, reading the state after each; "state" reads the transport state.
Each prints "state=STATE uri=CURRENT_URI" (for "pause" the two states,
"state=FIRST,SECOND uri=CURRENT_URI"). "through" prints
"state=PLAYING,AFTER uri=URI" when the renderer took the Play of URI and
then ended it by itself: it stopped and holds no URI any more, as
gmediarender does at the end of a track. A renderer that still holds a URI
when it stops was stopped by someone, and one seen playing another URI had
it replaced: "through" then prints the URI held, and " others=" with the
URIs seen playing. It ends with
status 0, "play" only once the state is PLAYING; status 1 when the
renderer is not found or does not answer in time, 77 when GUPnP cannot be
loaded.
"""
import sys
import time

try:
    import gi
    gi.require_version("GUPnP", "1.6")
    gi.require_version("GSSDP", "1.6")
    from gi.repository import GLib, GObject, GUPnP
    import gupnp_context
except (ImportError, ValueError) as error:
    print("GUPnP is missing: %s" % error)
    sys.exit(77)

interface, udn, seconds, command = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
uri = sys.argv[5] if len(sys.argv) > 5 else ""
deadline = time.monotonic() + seconds
loop = GLib.MainLoop()
outcome = {"text": "not found", "status": 1}
AVT = "urn:schemas-upnp-org:service:AVTransport:1"


def call(service, name, names, values, out_names, out_types):
    action = GUPnP.ServiceProxyAction.new_from_list(name, names, values)
    service.call_action(action, None)
    ok, results = action.get_result_list(out_names, out_types)
    if not ok:
        raise RuntimeError(name + " failed")
    return results


def state_of(service):
    state = call(service, "GetTransportInfo", ["InstanceID"], [0], ["CurrentTransportState"],
                 [GObject.TYPE_STRING])[0]
    current = call(service, "GetMediaInfo", ["InstanceID"], [0], ["CurrentURI"], [GObject.TYPE_STRING])[0]
    return state, current


def drive(service):
    if command in ("play", "through"):
        call(service, "SetAVTransportURI", ["InstanceID", "CurrentURI", "CurrentURIMetaData"], [0, uri, ""], [], [])
    if command in ("play", "through", "resume"):
        call(service, "Play", ["InstanceID", "Speed"], [0, "1"], [], [])
    if command == "through":
        # Bounded by the deadline: the end of the song. The Play was taken, so
        # the song plays; its PLAYING may come and go between two questions
        # on a loaded machine, and the renderer may forget the URI between
        # the question for the state and the one for the URI. So the end is
        # the first state other than PLAYING (or TRANSITIONING), whenever it
        # is seen, and what the renderer holds then tells how it came.
        after, held, others = "", "", []
        while time.monotonic() <= deadline:
            state, current = state_of(service)
            if state in ("PLAYING", "TRANSITIONING"):
                if current not in ("", uri) and current not in others:
                    others.append(current)
            else:
                after, held = state, current
                break
            time.sleep(0.1)
        ended = after and not held and not others
        text = "state=PLAYING,%s uri=%s" % (after, uri if ended else held)
        return text + (" others=" + ",".join(others) if others else ""), 0 if ended else 1
    if command == "pause":
        states = []
        for _ in range(2):
            call(service, "Pause", ["InstanceID"], [0], [], [])
            states.append(state_of(service))
        return "state=%s uri=%s" % (",".join(s for s, _ in states), states[-1][1]), 0
    # Bounded by the deadline: the renderer reports PLAYING once its
    # player runs.
    while True:
        state, current = state_of(service)
        done = command != "play" or state == "PLAYING"
        if done or time.monotonic() > deadline:
            return "state=%s uri=%s" % (state, current), 0 if done else 1
        time.sleep(0.1)


def available(control_point, proxy):
    if proxy.get_udn() != udn or outcome["text"] != "not found":
        return
    try:
        service = proxy.get_service(AVT)
        if service is None:
            outcome["text"] = "no AVTransport"
        else:
            outcome["text"], outcome["status"] = drive(service)
    except (GLib.Error, RuntimeError) as error:
        outcome["text"] = "error: %s" % error
    loop.quit()


context = gupnp_context.on_interface(interface)
control_point = GUPnP.ControlPoint.new(context, "urn:schemas-upnp-org:device:MediaRenderer:1")
control_point.connect("device-proxy-available", available)
control_point.set_active(True)
GLib.timeout_add_seconds(seconds, loop.quit)
loop.run()
print(outcome["text"])
sys.exit(outcome["status"])
