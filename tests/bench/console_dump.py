#!/usr/bin/env python3
"""Sends lcx_console a fixed list of line-protocol requests and writes every
frame that comes back, for console_compare.sh.

Usage: console_dump.py PORT OUT WORK

The console must run with WORK as its working directory and the media
server of console_compare.sh must be on its network. The list covers every
row of the console's request table, the options that are passed over
without an answer, unknown commands and frames that cannot be parsed or are
too long, and a connection that does not start with a frame.

Each request is followed by a marker request of an unknown command whose
failure answer ends the request's part of the output: every frame the
console sends to the "ui" owner before that answer belongs to the request.
The renderer's events ("^^^main dmr ...") come from the console's
notifier threads a moment after the request that caused them, and events
that follow each other closely may be merged: after each request that can
cause one the client waits until no event has come for a while, so that
every event is written under its request and none merges with the next
request's. Icon notes ("^^^main icon ...") are written apart at the end, in
the order they came. All other frames are written in order under the
request they answer.
"""
import socket
import sys
import time

port, out_path, work = int(sys.argv[1]), sys.argv[2], sys.argv[3]

SEARCH_AUDIO = 'search none 1 upnp:class derivedfrom "object.item.audioItem"'


def frames_of(buffer):
    """Splits complete frames off buffer; returns (frames, rest)."""
    frames = []
    while True:
        stop = buffer.find(b"$$$")
        if stop < 0:
            return frames, buffer
        start = buffer.find(b"^^^")
        frames.append(buffer[start:stop + 3] if 0 <= start < stop else buffer[:stop + 3])
        buffer = buffer[stop + 3:]


class Client:
    def __init__(self):
        self.sock = None
        self.buffer = b""
        self.main = []
        self.marker = 0

    def connect(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=1)
                self.buffer = b""
                return True
            except OSError:
                time.sleep(0.2)
        return False

    def close(self):
        if self.sock:
            self.sock.close()
        self.sock = None

    def read_until(self, wanted, seconds):
        """Frames read until one equal to wanted (included); main frames are
        set apart. Returns (ui frames, found, closed)."""
        ui = []
        end = time.monotonic() + seconds
        while True:
            frames, self.buffer = frames_of(self.buffer)
            for frame in frames:
                if frame.startswith(b"^^^main icon "):
                    self.main.append(frame)
                    continue
                ui.append(frame)
                if frame == wanted:
                    return ui, True, False
            if time.monotonic() > end:
                return ui, False, False
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return ui, False, True
            if not chunk:
                return ui, False, True
            self.buffer += chunk

    def settle(self, quiet=1.5, seconds=20):
        """Frames that come until none has come for quiet seconds (at most
        seconds in all)."""
        frames = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            marker = len(self.main)
            got, _, closed = self.read_until(None, quiet)
            frames += got
            if closed or (not got and len(self.main) == marker):
                break
        return frames

    def exchange(self, raw, seconds=60):
        """Sends raw bytes and a marker; returns the ui frames before the
        marker's answer and how the exchange ended."""
        self.marker += 1
        marker = b"^^^ui compare-marker %d 0$$$" % self.marker
        answer = b"^^^ui result none 3 compare-marker|%d|false$$$" % self.marker
        try:
            self.sock.sendall(raw)
            self.sock.sendall(marker)
        except OSError:
            return [], "send failed"
        ui, found, closed = self.read_until(answer, seconds)
        if found:
            return ui[:-1], "answered"
        return ui, "closed" if closed else "no marker answer"

    def ask(self, request, wanted_prefix, seconds, needle=b""):
        """Repeats request until an answer starts with wanted_prefix and
        holds needle (for the waits on discovery and on the scan); returns
        that answer, or the last one."""
        end = time.monotonic() + seconds
        last = b""
        while time.monotonic() < end:
            ui, _ = self.exchange(b"^^^ui %s$$$" % request.encode())
            for frame in ui:
                last = frame
                if frame.startswith(wanted_prefix.encode()) and needle in frame:
                    return frame
            time.sleep(0.5)
        return last


client = Client()
if not client.connect(60):
    sys.exit("no connection to the console on port %d" % port)

# Waits (bounded) until the server is listed, its scan is done and the
# console's own renderer is there, so that every answer below is the one
# of a settled network. Nothing of the waits is written.
waits = [
    ("list server 0", "^^^main list server 3 Shelf|", 120),
    ("select server 1 0", "^^^ui result none 3 select|server|ok", 30),
    (SEARCH_AUDIO, "^^^ui list object 3 ", 120),
    ("browse home 0", "^^^ui ", 30),
]
for request, prefix, seconds in waits:
    got = client.ask(request, prefix, seconds)
    if not got.startswith(prefix.encode()):
        sys.exit("waiting for %r after %r: last answer %r" % (prefix, request, got))
renderer_list = client.ask("list renderer 0", "^^^ui list renderer ", 60, b"(me)")
if b"(me)" not in renderer_list:
    sys.exit("the console's own renderer was not listed: %r" % renderer_list)
client.main = []

# The list after a load once the loaded entries are all in the queue.
def settled_queue(expected, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        ui, _ = client.exchange(b"^^^ui playlist list 0$$$")
        if ui and ui[-1].startswith(b"^^^ui list object %d" % expected):
            return
        time.sleep(0.2)


LONG_TITLE = "x" * 200
requests = [
    # Every row of the request table, in its order, with good arguments.
    "list server 0",
    "list renderer 0",
    "select server 1 0",
    "list object 0",
    "browse none 1 0",
    "list object 0",
    "browse none 1 0",
    "browse up 0",
    "browse home 0",
    "icon server 1 0",
    "icon renderer 1 0",
    "select renderer 1 0",
    "icon renderer 1 0",
    "list renderer 0",
    SEARCH_AUDIO,
    "playlist list 0",
    "playlist append 1 0",
    "playlist append 1 1",
    "playlist append 1 2",
    "playlist list 0",
    "playlist clear 0",
    "playlist list 0",
    "playlist append 1 2",
    "playlist append 1 0",
    "playlist delete 0",
    "playlist nextitem 0",
    "playlist current 0",
    "playlist save 1 q.wpl",
    "playlist load 1 q.wpl",
    "playlist list 0",
    "volume get 0",
    "volume set 1 30",
    "volume get 0",
    "volume mute 0",
    "volume get 0",
    "volume unmute 0",
    "volume get 0",
    "play normal 0",
    "pause x 0",
    "resume x 0",
    "play next 0",
    "play previous 0",
    "stop x 0",
    "play repeat-list 0",
    "stop x 0",
    "play repeat-one 0",
    "stop x 0",
    "play delete 0",
    "stop x 0",
    "playlist list 0",
    # The shuffled order is random: one entry keeps the answers the same.
    "playlist clear 0",
    "playlist append 1 1",
    "play shuffle 0",
    "stop x 0",
    "playlist list 0",
    # Arguments that are refused or out of range.
    "select server 1 7",
    "select server 1 -1",
    "select server 0",
    "select renderer 1 9",
    "select server 1 0",
    "browse none 1 999",
    "browse none 1 abc",
    "browse none 0",
    "list object 0",
    "playlist append 1 999",
    "playlist append 0",
    "playlist save 1 ../x.wpl",
    "playlist save 1 /tmp/x.wpl",
    "playlist save 0",
    "playlist load 1 missing.wpl",
    "playlist load 1 ../q.wpl",
    "volume set 1 abc",
    "volume set 1 250",
    "volume set 0",
    "volume get 0",
    "search none 1 dc:title contains \"Song 2\"",
    "search none 1 upnp:class derivedfrom",
    "search none 0",
    "search none 1 " + LONG_TITLE,
    # Options no row has: passed over without an answer for the commands
    # the console knows, the failure answer for the others.
    "list bogus 0",
    "select bogus 1 0",
    "browse bogus 0",
    "icon bogus 0",
    "playlist bogus 0",
    "play bogus 0",
    "volume bogus 0",
    "search bogus 0",
    "stop anything 0",
    "pause anything 0",
    "resume anything 0",
    "stop 0",
    "pause 0",
    "bogus none 0",
    "LIST server 0",
    "list server 2 a|b",
    "list server 5 a",
    "list server x",
    "list",
    "",
]
raw_frames = [
    b"^^^$$$",
    b"^^^ui$$$",
    b"^^^ui list server 0",  # no end marker: joined with the marker request that follows
    b"^^^ui ^^^ui list server 0$$$",
    b"^^^ui list server 0$$$^^^ui list renderer 0$$$",
    b"^^^ui list server 1 a$$b$$$",
    b"^^^ui select server 1 0\x1b[31m$$$",
    b"^^^ui \xff\xfe select server 1 0$$$",
    b"^^^" + b"w" * 200 + b" server 0$$$",
    b"^^^ui volume set 1 " + b"9" * 40 + b"$$$",
    b"^^^ui list server 0" + b"y" * 11000 + b"$$$",  # over-long: the failure answer
    b"^^^ui " + b"z" * 20000,
    b"$$$",
    b"between frames ^^^ui list server 0$$$",
]

out = open(out_path, "wb")


# Requests after which the renderer may send events.
EVENTFUL = (b"play", b"stop", b"pause", b"resume", b"volume", b"select", b"playlist")


def record(title, raw):
    ui, how = client.exchange(raw)
    if how == "answered" and any(word in raw for word in EVENTFUL):
        ui += client.settle()
    out.write(b"== " + title + b"\n")
    for frame in ui:
        out.write(frame + b"\n")
    if how != "answered":
        out.write(b"-- " + how.encode() + b"\n")
    return how


def saved_playlist():
    try:
        return open(work + "/q.wpl", "rb").read()
    except OSError:
        return b""


for request in requests:
    record(request.encode(), b"^^^ui %s$$$" % request.encode())
    if request == "playlist load 1 q.wpl":
        settled_queue(4)
    if request == "playlist save 1 q.wpl":
        # The console writes the playlist on a thread of its own; the load
        # after it reads the whole file.
        end = time.monotonic() + 30
        while b"</smil>" not in saved_playlist() and time.monotonic() < end:
            time.sleep(0.1)
for raw in raw_frames:
    shown = raw if len(raw) < 120 else raw[:60] + b"... (%d bytes)" % len(raw)
    if record(b"raw " + shown.replace(b"\n", b"\\n"), raw) != "answered":
        client.close()
        if not client.connect(30):
            sys.exit("no new connection after %r" % shown)

# A connection that does not start with a frame is dropped unanswered.
client.close()
if not client.connect(30):
    sys.exit("no connection for the refused stream")
out.write(b"== a connection starting with an HTTP request\n")
ui, how = client.exchange(b"GET / HTTP/1.0\r\n\r\n", seconds=20)
for frame in ui:
    out.write(frame + b"\n")
out.write(b"-- " + how.encode() + b"\n")
client.close()
if not client.connect(30):
    sys.exit("no connection after the refused stream")
record(b"list server 0 (new connection)", b"^^^ui list server 0$$$")
client.close()

out.write(b"== icon notes, in order\n")
for frame in client.main:
    out.write(frame + b"\n")
out.close()
# The saved playlist is part of what the console produced.
with open(out_path, "ab") as f:
    f.write(b"== q.wpl\n" + (saved_playlist() or b"(none)\n") + b"\n")
