#!/usr/bin/python3
"""Tags an MP3 file as a desktop tagger does, through mutagen (Debian's
python3-mutagen): title, artist, album and genre in UTF-8, a long comment
and lyrics, and a JPEG cover with mutagen's default text encoding (UTF-16,
so the description begins with a byte-order mark). Any tag the file had is
replaced.

usage: id3_tagger.py VERSION COVER [KEY=VALUE...] FILE

VERSION is 3 or 4 (ID3v2.3 or ID3v2.4), or 3u: ID3v2.3 with the cover frame
moved first and the whole tag unsynchronised (a 0 behind every 0xFF that
precedes 0, 0xE0 or more, or ends the frames; header flag 0x80), as older
taggers write it and mutagen reads it but does not write it. KEY is title,
artist, album or genre. Exits 2 when mutagen is missing.
"""
import struct
import sys

try:
    from mutagen.id3 import APIC, COMM, ID3, TALB, TCON, TIT2, TPE1, USLT
except ImportError:
    sys.exit(2)

FRAMES = {"title": TIT2, "artist": TPE1, "album": TALB, "genre": TCON}


def syncsafe(data):
    return (data[0] << 21) | (data[1] << 14) | (data[2] << 7) | data[3]


def unsynchronise(data):
    out = bytearray()
    for i, byte in enumerate(data):
        out.append(byte)
        if byte == 0xFF and (i + 1 == len(data) or data[i + 1] == 0 or data[i + 1] >= 0xE0):
            out.append(0)
    return bytes(out)


def rewrite_unsynchronised(path):
    """Rewrites the ID3v2.3 tag at the start of path: APIC first, then the
    other frames in their order, unsynchronised as one run of bytes."""
    with open(path, "rb") as f:
        data = f.read()
    end = 10 + syncsafe(data[6:10])
    frames, at = [], 10
    while at + 10 <= end and data[at] != 0:
        size = struct.unpack(">I", data[at + 4:at + 8])[0]
        frames.append(data[at:at + 10 + size])
        at += 10 + size
    frames.sort(key=lambda frame: frame[:4] != b"APIC")
    body = unsynchronise(b"".join(frames)) + b"\0" * 64
    n = len(body)
    size = bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])
    with open(path, "wb") as f:
        f.write(b"ID3\x03\x00\x80" + size + body + data[end:])


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ("3", "4", "3u"):
        sys.exit(__doc__)
    unsynchronised = sys.argv[1] == "3u"
    version, cover, path = int(sys.argv[1][0]), sys.argv[2], sys.argv[-1]
    tag = ID3()
    for pair in sys.argv[3:-1]:
        key, _, value = pair.partition("=")
        tag.add(FRAMES[key](encoding=3, text=value))
    tag.add(COMM(encoding=3, lang="eng", desc="", text="A comment of some length. " * 12))
    tag.add(USLT(encoding=3, lang="eng", desc="", text="la la la\n" * 40))
    with open(cover, "rb") as f:
        tag.add(APIC(mime="image/jpeg", type=3, desc="Cover", data=f.read()))
    tag.save(path, v2_version=version)
    if unsynchronised:
        rewrite_unsynchronised(path)


if __name__ == "__main__":
    main()
