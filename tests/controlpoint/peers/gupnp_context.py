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


def subscribe_last_change(service, on_event, say=None):
    """Subscribes to the service's LastChange; on_event(text) gets each event.

    A device sends a subscription's first event as soon as it has answered
    the SUBSCRIBE. On a loaded machine GUPnP may take that event before it
    has read the answer: it then answers the event with 200 but drops it, and
    drops the next one as out of sequence before it subscribes anew by itself.
    So while the first event has not come, the subscription is made again,
    each time after twice the wait before (a slow answer is not cut short
    for ever); once an event came, the events that follow arrive in order.
    The caller's main loop bounds the tries. say(text), when given, is told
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

    service.add_notify("LastChange", GObject.TYPE_STRING, notified, None)
    service.connect("subscription-lost", lost)
    tell("subscribing to %s" % service.get_event_subscription_url())
    service.set_subscribed(True)
    GLib.timeout_add(heard["wait"], again)
    return lambda: again(asked=True)
