#!/usr/bin/env python3
"""Opens every resource a running media server offers, as players do.

usage: cds_res_open_check.py PORT SECONDS USER-AGENT...

For each User-Agent in turn (the copies and URLs offered follow the client
profile it matches), walks the ContentDirectory from the root (breadth
first, bounded), collects every res element (the item's own file and each
converted or scaled copy) and every upnp:albumArtURI, and for each URL:

- for a converted or scaled copy, first plays it whole as a player starts
  ("Range: bytes=0-"), one copy after the other, and asks again (up to three
  times) when the server stopped the converter for a time-out;
- checks the byte-range rule its protocolInfo announces: a resource without
  byte seek (DLNA.ORG_OP=x0, or a DLNA profile without OP) answers 200 without
  "Accept-Ranges: bytes" to a plain GET and to "Range: bytes=0-" (the whole
  resource, which ffmpeg, ffprobe and VLC send first), and 406 to any other
  range; one with byte seek answers "Range: bytes=1-" with 206;
- opens it with ffprobe, which must find a stream (LPCM is raw big-endian
  samples, so ffprobe is told its rate and channels from the MIME type);
- for the first User-Agent, decodes converted audio and video copies to
  the end with ffmpeg, so a copy that breaks off is found too (the later
  ones are served from the same cached copies).

Prints one line per problem, one line "# agent | title protocolInfo URL" per
resource, then "opened N resources" and "OK" when there was none. Every
request and every program run has a time limit, and the whole check stops
after SECONDS (a problem of its own).
"""
import concurrent.futures
import http.client
import re
import subprocess
import sys
import time
import urllib.parse

from cds_browse_check import NS, browse

NS_UPNP = "{urn:schemas-upnp-org:metadata-1-0/upnp/}"
problems = []
retried = []  # first plays asked again after a converter time-out


def check(condition, what):
    if not condition:
        problems.append(what)


def walk(port, agent):
    """(url, protocolInfo, title) of every res and album-art URI."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    # The walk sends the player's User-Agent: the copies offered follow the
    # client profile it matches.
    original = connection.request

    def request(method, url, body=None, headers=None):
        headers = dict(headers or {})
        headers["User-Agent"] = agent
        return original(method, url, body, headers)
    connection.request = request
    queue, seen, found, walked = ["0"], set(), [], 0
    while queue and walked < 400:
        container = queue.pop(0)
        walked += 1
        status, data, didl, counts = browse(port, connection, container)
        check(didl is not None, "Browse %s: %s %r" % (container, status, data[:200]))
        if didl is None:
            continue
        for element in didl:
            if element.tag.endswith("container"):
                if element.get("id") not in seen:
                    seen.add(element.get("id"))
                    queue.append(element.get("id"))
                continue
            title = element.findtext("dc:title", "", NS)
            for res in element.findall("didl:res", {"didl": "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/"}):
                found.append(((res.text or "").strip(), res.get("protocolInfo", ""), title))
            for art in element.iter(NS_UPNP + "albumArtURI"):
                found.append(((art.text or "").strip(), "http-get:*:image/jpeg:*", title + " (album art)"))
    unique, urls = [], set()
    for entry in found:
        if entry[0] and entry[0] not in urls:
            urls.add(entry[0])
            unique.append(entry)
    return unique


def byte_seek(info):
    """True, False, or None when the protocolInfo says nothing of it."""
    fourth = info.split(":", 3)[3] if info.count(":") >= 3 else "*"
    op = re.search(r"DLNA\.ORG_OP=(\d)(\d)", fourth)
    if op:
        return op.group(2) == "1"
    if "DLNA.ORG_PN=" in fourth:
        return False
    return None


def head_of(url, agent, extra):
    """(status, Accept-Ranges) of a GET; only the header is read."""
    parts = urllib.parse.urlsplit(url)
    path = parts.path + ("?" + parts.query if parts.query else "")
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
    try:
        headers = {"User-Agent": agent}
        headers.update(extra)
        connection.request("GET", path, headers=headers)
        response = connection.getresponse()
        return response.status, response.getheader("Accept-Ranges")
    except (OSError, http.client.HTTPException) as e:
        return "%s" % e, None
    finally:
        connection.close()


def run(argv, seconds):
    try:
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=seconds)
        return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        return -1, "", "no end within %d s" % seconds


def raw_format(info):
    """ffmpeg's input options for a MIME type that carries no header."""
    mime = info.split(":")[2] if info.count(":") >= 2 else ""
    if not mime.startswith("audio/L16"):
        return []
    rate = re.search(r"rate=(\d+)", mime)
    channels = re.search(r"channels=(\d+)", mime)
    return ["-f", "s16be", "-ar", rate.group(1) if rate else "44100", "-ac", channels.group(1) if channels else "2"]


def read_to_end(response):
    """The body of response to its end. A copy still being made has no
    length yet and comes in chunks (or, to an HTTP/1.0 client, until the
    server closes), as long as the conversion takes: read in pieces, never
    all at once."""
    parts = []
    while True:
        piece = response.read(1 << 16)
        if not piece:
            return b"".join(parts)
        parts.append(piece)


def first_play(url, info, title, agent):
    """The first request of a player, "Range: bytes=0-", read to its end;
    it also makes the copy, so that the checks after it read the cache. The
    server stops a converter that writes nothing for 30 s or stops growing
    for 10 s and answers 503 saying so; on a saturated machine a converter
    under nice can take that long, and a player asks again: so does this,
    up to three times."""
    parts = urllib.parse.urlsplit(url)
    for attempt in range(3):
        connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=120)
        try:
            connection.request("GET", parts.path, headers={"User-Agent": agent, "Range": "bytes=0-"})
            response = connection.getresponse()
            status, body = response.status, read_to_end(response)
        except (OSError, http.client.HTTPException) as e:
            status, body = "%s" % e, b""
        finally:
            connection.close()
        if status != 503 or b"timeout reached" not in body:
            break
        retried.append("%s %s: %s" % (title, url, body[:100]))
    check(status in (200, 206) and body, "%s %s (%s): first play answers %s with %d bytes: %r" %
          (title, url, info, status, len(body), body[:200] if status not in (200, 206) else b""))


def check_ranges(url, info, title, agent):
    seek = byte_seek(info)
    what = "%s %s (%s)" % (title, url, info)
    if seek is False:
        for extra in ({}, {"Range": "bytes=0-"}):
            status, ranges = head_of(url, agent, extra)
            check(status == 200, "%s: %r answers %s" % (what, extra, status))
            check(ranges is None or "bytes" not in ranges.lower(),
                  "%s: %r promises byte ranges (%s)" % (what, extra, ranges))
        for asked in ("bytes=1-", "bytes=0-99"):
            status, _ = head_of(url, agent, {"Range": asked})
            check(status == 406, "%s: Range %s answers %s, not 406" % (what, asked, status))
    elif seek is True:
        status, _ = head_of(url, agent, {"Range": "bytes=1-"})
        check(status == 206, "%s: Range bytes=1- answers %s, not 206" % (what, status))


def check_opens(url, info, title, decode):
    what = "%s %s (%s)" % (title, url, info)
    rc, out, err = run(["/usr/bin/ffprobe", "-v", "error", "-rw_timeout", "30000000"] + raw_format(info) +
                       ["-show_entries", "stream=codec_type", "-of", "csv=p=0", url], 60)
    check(rc == 0 and out.strip(), "%s: ffprobe exit %s, streams %r: %s" % (what, rc, out.strip(), err.strip()[:300]))
    mime = info.split(":")[2] if info.count(":") >= 2 else ""
    converted = "DLNA.ORG_CI=1" in info or "/cgi-bin/" in url
    if decode and converted and (mime.startswith("audio/") or mime.startswith("video/")):
        rc, out, err = run(["/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-rw_timeout", "30000000"] +
                           raw_format(info) + ["-i", url, "-f", "null", "-"], 60)
        check(rc == 0, "%s: ffmpeg decodes to exit %s: %s" % (what, rc, err.strip()[:300]))


def main():
    port, seconds, agents = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
    started = time.time()
    listed = []
    for turn, agent in enumerate(agents):
        resources = walk(port, agent)
        check(resources, "%s: the walk met no res" % agent)
        # One player plays every copy first, one after the other: each
        # converter runs alone, as far from its start and growth time-outs
        # as a loaded machine allows.
        for url, info, title in resources:
            if "/cgi-bin/" in url and time.time() - started <= seconds:
                first_play(url, info, title, agent)
        # Four players at once, as a household has them; the whole check is
        # bounded, so that a server that hangs on one copy cannot hold the
        # test past its own limit.
        late = []

        def one(entry):
            if time.time() - started > seconds:
                late.append(entry)
                return
            check_ranges(entry[0], entry[1], entry[2], agent)
            check_opens(entry[0], entry[1], entry[2], turn == 0)
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            list(pool.map(one, resources))
        check(not late, "%s: out of time, %d of %d resources not opened" % (agent, len(late), len(resources)))
        listed += [(agent, r) for r in resources]
    for p in problems:
        print(p)
    for r in retried:
        print("# asked again after a converter time-out: %s" % r)
    for agent, (url, info, title) in listed:
        print("# %s | %s %s %s" % (agent, title, info, url))
    print("opened %d resources" % len(listed))
    print("OK" if not problems else "%d problems" % len(problems))


if __name__ == "__main__":
    main()
