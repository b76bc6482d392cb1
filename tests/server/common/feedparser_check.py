#!/usr/bin/python3
"""Reads a feed with feedparser, the parser many feed readers use, and
prints what a reader shows of its channel: "OK" (or "BOZO: " and the
parser's complaint when it had to guess), then "title=" and
"description=" with the channel's texts as the reader shows them.

usage: feedparser_check.py FILE
"""
import sys

import feedparser


def main():
    parsed = feedparser.parse(open(sys.argv[1], "rb").read())
    out = sys.stdout.buffer
    out.write(("BOZO: %s\n" % parsed.get("bozo_exception") if parsed.bozo else "OK\n").encode("utf-8"))
    for name, key in (("title", "title"), ("description", "subtitle")):
        value = parsed.feed.get(key, "")
        out.write(("%s=%s\n" % (name, value.replace("\n", "\\n"))).encode("utf-8"))


main()
