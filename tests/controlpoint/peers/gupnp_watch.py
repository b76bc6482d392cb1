#!/usr/bin/python3
"""Watches a MediaRenderer's AVTransport events with GUPnP, as another
control point that only listens.

Usage: gupnp_watch.py INTERFACE UDN SECONDS END_URI

Finds the renderer whose UDN is given on the interface and subscribes to
its AVTransport LastChange. Until the first event it says how far it got, a
line each: "watch: " and the renderers found, each subscription tried and
each one GUPnP lost, and at the end what never came. Prints "subscribed"
once the first event came,
then one line per event: "state=STATE uri=URI", STATE being the
TransportState the event names and URI its CurrentTrackURI ("-" for a
variable the event does not name or names empty). Before the line of an
event that ends a track (or once SECONDS passed) it prints how the track
ended, judged by the events alone, "ended=HOW uri=URI":
  itself    it was reported PLAYING, then STOPPED once it had played for
            its CurrentTrackDuration, less a quarter of it (at least a
            second) for events that came late
  stopped   it was reported STOPPED sooner, and then played again or
            nothing followed
  replaced  another track was named after it had been reported PLAYING
            and before it had played whole, whether or not a STOPPED came
            between
  unplayed  another track was named before it was ever reported PLAYING
A track that was never named PLAYING and is still held at the end gets no
line. SIGUSR1 makes the subscription again at once while no event came
(a test asks so once its own programs are stopped). Every line is flushed
at once, so that a test can wait for it. Ends with status 0 after the event
that names END_URI as the track, 1 when the renderer is not found or that
event does not come within SECONDS, 77 when GUPnP cannot be loaded.
"""
import re
import signal
import sys
import time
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
outcome = {"status": 1, "service": None, "events": 0, "again": None}
# The track named last: its URI, when it was first reported PLAYING, and
# whether a STOPPED came short of its end; and the renderer's variables as
# the events named them last (an event names only those that changed): the
# transport state and the track's duration in seconds (0 while unknown).
track = {"uri": "", "since": None, "short": False, "done": False, "state": "-", "seconds": 0}


def value_of(name, text):
    found = re.search(r'<%s val="([^"]*)"' % name, text)
    return unescape(found.group(1), {"&quot;": '"', "&apos;": "'"}) if found and found.group(1) else "-"


def seconds_of(text):
    """The seconds of a duration "H:MM:SS[.F]", 0 when it is none."""
    try:
        hours, minutes, seconds = text.split(":")
        return int(hours) * 3600 + int(minutes) * 60 + float(seconds)
    except ValueError:
        return 0


def ended(how):
    print("ended=%s uri=%s" % (how, track["uri"]), flush=True)
    track.update(since=None, short=False, done=True)


def whole(now):
    """Whether the track reported PLAYING has played its whole duration by
    now, less a quarter of it (at least a second) for an event that came
    late."""
    seconds = track["seconds"]
    return seconds > 0 and now - track["since"] >= seconds - max(1.0, seconds / 4)


def follow(state, uri, duration, now):
    """Moves the track's story on by one event: the state and URI it names
    ("-" for none) and the duration (None when it names none). The change of
    track comes first: the duration an event names is the new track's."""
    if uri != "-" and uri != track["uri"]:
        # A track named while the one before still played has replaced it,
        # unless that one had played whole (a renderer may send the end of
        # a track and the start of the next in one event).
        if track["since"] is not None and whole(now):
            ended("itself")
        elif track["since"] is not None or track["short"]:
            ended("replaced")
        elif track["uri"] and not track["done"] and outcome["events"] > 1:
            ended("unplayed")
        # A renderer that plays on from one track into the next names no
        # new state.
        track.update(uri=uri, since=now if state == "-" and track["state"] == "PLAYING" else None, short=False,
                     done=False)
    if duration is not None:
        track["seconds"] = duration
    if state != "-":
        track["state"] = state
    if state == "PLAYING":
        if track["short"]:
            ended("stopped")
        if track["since"] is None:
            track.update(since=now, done=False)
    elif state in ("STOPPED", "NO_MEDIA_PRESENT") and track["since"] is not None:
        if whole(now):
            ended("itself")
        else:
            track["since"] = None
            track["short"] = True


def on_last_change(text):
    outcome["events"] += 1
    if outcome["events"] == 1:
        print("subscribed", flush=True)
    uri = value_of("CurrentTrackURI", text)
    state = value_of("TransportState", text)
    duration = value_of("CurrentTrackDuration", text)
    follow(state, uri, None if duration == "-" else seconds_of(duration), time.monotonic())
    print("state=%s uri=%s" % (state, uri), flush=True)
    if uri == end_uri:
        outcome["status"] = 0
        loop.quit()


def say(text):
    print("watch: %s" % text, flush=True)


def available(control_point, proxy):
    if outcome["service"] is None:
        say("renderer found: %s at %s" % (proxy.get_udn(), proxy.get_location()))
    if proxy.get_udn() != udn or outcome["service"] is not None:
        return
    service = proxy.get_service(AVT)
    if service is None:
        print("no AVTransport", flush=True)
        loop.quit()
        return
    outcome["service"] = service
    outcome["again"] = gupnp_context.subscribe_last_change(service, on_last_change, say)


def asked_again():
    if outcome["again"] is None:
        say("asked to subscribe again before the renderer was found")
    else:
        outcome["again"]()
    return True


say("searching on %s for %s" % (interface, udn))
context = gupnp_context.on_interface(interface)
control_point = GUPnP.ControlPoint.new(context, "urn:schemas-upnp-org:device:MediaRenderer:1")
control_point.connect("device-proxy-available", available)
control_point.set_active(True)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, asked_again)
GLib.timeout_add_seconds(seconds, loop.quit)
loop.run()
if outcome["service"] is None:
    say("the renderer was not found within %d s" % seconds)
elif outcome["events"] == 0:
    say("no event came within %d s" % seconds)
if track["short"]:
    ended("stopped")
sys.exit(outcome["status"])
