#!/usr/bin/python3
"""Tags an MP3 file as a desktop tagger does, through mutagen (Debian's
python3-mutagen): title, artist, album and genre in UTF-8, a long comment
and lyrics, and a JPEG cover with mutagen's default text encoding (UTF-16,
so the description begins with a byte-order mark). Any tag the file had is
replaced.

usage: id3_tagger.py VERSION COVER [KEY=VALUE...] FILE

VERSION is 3 or 4 (ID3v2.3 or ID3v2.4); KEY is title, artist, album or
genre. Exits 2 when mutagen is missing.
"""
import sys

try:
    from mutagen.id3 import APIC, COMM, ID3, TALB, TCON, TIT2, TPE1, USLT
except ImportError:
    sys.exit(2)

FRAMES = {"title": TIT2, "artist": TPE1, "album": TALB, "genre": TCON}


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ("3", "4"):
        sys.exit(__doc__)
    version, cover, path = int(sys.argv[1]), sys.argv[2], sys.argv[-1]
    tag = ID3()
    for pair in sys.argv[3:-1]:
        key, _, value = pair.partition("=")
        tag.add(FRAMES[key](encoding=3, text=value))
    tag.add(COMM(encoding=3, lang="eng", desc="", text="A comment of some length. " * 12))
    tag.add(USLT(encoding=3, lang="eng", desc="", text="la la la\n" * 40))
    with open(cover, "rb") as f:
        tag.add(APIC(mime="image/jpeg", type=3, desc="Cover", data=f.read()))
    tag.save(path, v2_version=version)


if __name__ == "__main__":
    main()
