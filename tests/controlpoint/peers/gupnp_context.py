"""The GUPnP context the peer scripts here use on one interface.

GUPnP 1.6, given port 0, serves HTTP on the number the kernel gave its SSDP
search socket, a UDP port; a TCP socket of another program (a test running
beside) may hold that number already, and making the context then fails with
"Could not create HTTP server on port N". Each new context gets a new search
socket and so, almost always, another number; a bounded number of tries is
made. The caller has required the GUPnP and GSSDP versions.
"""
from gi.repository import GLib, GSSDP, GUPnP

TRIES = 20


def on_interface(interface):
    for attempt in range(TRIES):
        try:
            return GUPnP.Context.new_full(interface, None, 0, GSSDP.UDAVersion.VERSION_1_0)
        except GLib.Error as error:
            if attempt + 1 == TRIES or "Could not create HTTP server" not in error.message:
                raise
