"""The GUPnP context the peer scripts here use on one interface.

GUPnP 1.6, given port 0, serves HTTP on the number the kernel gave its SSDP
search socket, a UDP port; a TCP socket of another program (a test running
beside) may hold that number already, and making the context then fails with
"Could not create HTTP server on port N". Each new context gets a new search
socket and so, almost always, another number; a bounded number of tries is
made. The caller has required the GUPnP and GSSDP versions.

It also holds the scripts' subscription to a service's LastChange, made again
until its first event came (see subscribe_last_change).
"""
from gi.repository import GLib, GObject, GSSDP, GUPnP

TRIES = 20
# How long a subscription's first event may take before the subscription is
# made again; each try waits twice as long as the one before.
FIRST_EVENT_MS = 2000


def on_interface(interface):
    for attempt in range(TRIES):
        try:
            return GUPnP.Context.new_full(interface, None, 0, GSSDP.UDAVersion.VERSION_1_0)
        except GLib.Error as error:
            if attempt + 1 == TRIES or "Could not create HTTP server" not in error.message:
                raise


def hold_events_until_idle(context):
    """Makes the context's HTTP server read each request's body, and so pass
    it to GUPnP, only once the main loop has nothing of higher priority left
    to do: an answer to a SUBSCRIBE that arrived before the event is read
    first. Events of one subscription come one at a time (a device waits for
    the answer to each), so their order is kept."""
    server = context.get_server()
    if getattr(server, "zm_holds_events", False):
        return
    server.zm_holds_events = True

    def release(message):
        server.unpause_message(message)
        return False

    def got_headers(message):
        server.pause_message(message)
        GLib.idle_add(release, message, priority=GLib.PRIORITY_LOW)

    server.connect("request-started", lambda server, message: message.connect("got-headers", got_headers))


def subscribe_last_change(service, on_event, say=None):
    """Subscribes to the service's LastChange; on_event(text) gets each event.

    A device sends a subscription's first event as soon as it has answered
    the SUBSCRIBE, and GUPnP drops an event that it reads before that answer
    (the answer gives it the subscription's SID). Whenever this process is
    woken later than the device sends (a loaded machine, a device of higher
    priority), both are waiting and GUPnP reads the event first, again at
    each new subscription. So each event is held (hold_events_until_idle) until
    the answer, already received, has been read. While the first event has
    not come, the subscription is still made again, each time after twice
    the wait before (a slow answer is not cut short for ever); the caller's
    main loop bounds the tries. say(text), when given, is told
    of each try and of each subscription GUPnP lost, with its reason.
    Returns a function that makes the subscription again at once while no
    event came.
    """
    heard = {"first": False, "wait": FIRST_EVENT_MS, "tries": 1}
    tell = say or (lambda text: None)

    def notified(proxy, variable, value, user_data=None):
        heard["first"] = True
        on_event(value or "")

    def again(asked=False):
        if asked and heard["first"]:
            tell("asked to subscribe again after an event came")
        if not heard["first"]:
            heard["tries"] += 1
            tell("subscribing again (try %d): %s" %
                 (heard["tries"], "asked to" if asked else "no event within %d ms" % heard["wait"]))
            service.set_subscribed(False)
            service.set_subscribed(True)
            if not asked:
                heard["wait"] *= 2
                GLib.timeout_add(heard["wait"], again)
        return False

    def lost(proxy, error):
        tell("subscription lost: %s" % error.message)

    hold_events_until_idle(service.get_context())
    service.add_notify("LastChange", GObject.TYPE_STRING, notified, None)
    service.connect("subscription-lost", lost)
    tell("subscribing to %s" % service.get_event_subscription_url())
    service.set_subscribed(True)
    GLib.timeout_add(heard["wait"], again)
    return lambda: again(asked=True)
