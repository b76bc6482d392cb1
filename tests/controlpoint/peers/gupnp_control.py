#!/usr/bin/python3
"""Drives a MediaRenderer's AVTransport with GUPnP, as another control point.

Usage: gupnp_control.py INTERFACE UDN SECONDS play URI
       gupnp_control.py INTERFACE UDN SECONDS through URI LENGTH
       gupnp_control.py INTERFACE UDN SECONDS resume
       gupnp_control.py INTERFACE UDN SECONDS pause
       gupnp_control.py INTERFACE UDN SECONDS state
"play" sets the URI (without metadata) and plays it, then waits until the
renderer reports PLAYING; "through" does so and then waits until the
renderer plays no more; "resume" only sends Play; "pause" sends Pause
twice, reading the state after each; "state" reads the transport state.
Each prints "state=STATE uri=CURRENT_URI" (for "pause" the two states,
"state=FIRST,SECOND uri=CURRENT_URI").

"through" prints "ended=HOW uri=URI" instead, HOW saying how the song of
LENGTH seconds ended, by what the renderer reported (its LastChange events,
where it sends them, and its answers to GetTransportInfo and GetMediaInfo,
asked every 100 ms):
  itself    it was seen playing, no other URI followed, and it stopped no
            sooner than LENGTH (less half a second) after the Play was
            sent: it cannot have played to its end any earlier
  stopped   it was seen playing and stopped sooner: someone stopped it
  replaced  another URI was seen after the Play of URI
  unplayed  it was never seen playing URI (the renderer took the Play and
            stopped at once, or did not play within SECONDS)
  no        it still played when SECONDS had passed
" held=" follows with the URI the renderer held when it stopped, and
" others=" with the other URIs seen, where there are any.

Each ends with status 0, "play" only once the state is PLAYING and
"through" only for "itself"; status 1 otherwise and when the renderer is
not found or does not answer in time, 77 when GUPnP cannot be loaded.
"""
import re
import sys
import time
from xml.sax.saxutils import unescape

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
length = float(sys.argv[6]) if len(sys.argv) > 6 else 0.0
deadline = time.monotonic() + seconds
loop = GLib.MainLoop()
outcome = {"text": "not found", "status": 1}
AVT = "urn:schemas-upnp-org:service:AVTransport:1"
# How long "through" waits for the first LastChange event before it plays:
# a renderer that sends none is judged by its answers alone.
FIRST_EVENT_SECONDS = 10
# A song that ended by itself ended no sooner than its length after its
# Play was sent; the half second allows for an encoder's rounding.
LENGTH_SLACK = 0.5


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


def event_value(name, text):
    """The value an event names for a variable, None when it names none."""
    found = re.search(r'<%s val="([^"]*)"' % name, text)
    return unescape(found.group(1), {"&quot;": '"', "&apos;": "'"}) if found else None


class Through:
    """Plays URI and watches how it ends, by events and by questions.

    Events that came before the renderer named URI tell of what it played
    before (GUPnP may hand them on after the Play was answered): they are
    not counted. A question's answer is always that of the present.
    """

    def __init__(self, service):
        self.service = service
        self.heard = False  # the first event came
        self.sent = None  # when the Play was sent
        self.named = False  # an event named URI since
        self.playing = False
        self.others = []
        self.held = ""
        gupnp_context.subscribe_last_change(service, self.on_event)
        self.waited = time.monotonic() + FIRST_EVENT_SECONDS
        GLib.timeout_add(50, self.start)

    def on_event(self, text):
        self.heard = True
        if self.sent is None:
            return
        uris = [u for u in (event_value("CurrentTrackURI", text), event_value("AVTransportURI", text)) if u]
        self.named = self.named or uri in uris
        if self.named:
            self.observe(event_value("TransportState", text), uris, None)

    def start(self):
        if not self.heard and time.monotonic() < self.waited:
            return True
        try:
            call(self.service, "SetAVTransportURI", ["InstanceID", "CurrentURI", "CurrentURIMetaData"],
                 [0, uri, ""], [], [])
            self.sent = time.monotonic()
            call(self.service, "Play", ["InstanceID", "Speed"], [0, "1"], [], [])
        except (GLib.Error, RuntimeError) as error:
            self.finish("error: %s" % error, 1)
            return False
        GLib.timeout_add(100, self.ask)
        return False

    def ask(self):
        # Bounded by the deadline, as the loop is.
        try:
            state, current = state_of(self.service)
        except (GLib.Error, RuntimeError) as error:
            self.finish("error: %s" % error, 1)
            return False
        self.observe(state, [current] if current else [], current)
        return outcome["text"] == "not found"

    def observe(self, state, uris, held):
        """One report of the renderer: its state (None when not named), the
        URIs it named, the URI it holds (None when not told)."""
        if outcome["text"] != "not found":
            return
        for other in uris:
            if other != uri and other not in self.others:
                self.others.append(other)
        if held is not None:
            self.held = held
        if self.others:
            self.judge("replaced")
        elif state == "PLAYING":
            self.playing = True
        elif self.playing and state not in (None, "TRANSITIONING"):
            whole = time.monotonic() - self.sent >= length - LENGTH_SLACK
            self.judge("itself" if whole else "stopped")

    def judge(self, how):
        text = "ended=%s uri=%s" % (how, uri)
        if how != "itself" and self.held:
            text += " held=" + self.held
        if self.others:
            text += " others=" + ",".join(self.others)
        self.finish(text, 0 if how == "itself" else 1)

    def finish(self, text, status):
        outcome["text"], outcome["status"] = text, status
        loop.quit()

    def unfinished(self):
        """What the deadline found: a song that was never seen playing, or
        one that plays on."""
        if self.sent is not None and outcome["text"] == "not found":
            self.judge("no" if self.playing else "unplayed")


def drive(service):
    if command == "play":
        call(service, "SetAVTransportURI", ["InstanceID", "CurrentURI", "CurrentURIMetaData"], [0, uri, ""], [], [])
    if command in ("play", "resume"):
        call(service, "Play", ["InstanceID", "Speed"], [0, "1"], [], [])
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


watching = {}


def available(control_point, proxy):
    if proxy.get_udn() != udn or outcome["text"] != "not found" or watching:
        return
    try:
        service = proxy.get_service(AVT)
        if service is None:
            outcome["text"] = "no AVTransport"
        elif command == "through":
            watching["through"] = Through(service)
            return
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
if "through" in watching:
    watching["through"].unfinished()
print(outcome["text"])
sys.exit(outcome["status"])
