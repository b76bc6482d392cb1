#!/usr/bin/env python3
"""Builds a translation resource from its UTF-8 source.

usage: make_strings.py [--check] resources/strings-en.src.txt resources/strings-en.txt

With --check nothing is written; the exit status is 1 when the target is not
what its source gives (the tests run this, so the two cannot drift apart).

The program reads translations as UTF-16LE with a byte-order mark, one
record per line; comment lines (#) and empty lines of the source are
dropped. A record key may appear only once.
"""
import sys


def main():
    args = sys.argv[1:]
    check = bool(args) and args[0] == "--check"
    if check:
        args = args[1:]
    if len(args) != 2:
        sys.exit(__doc__)
    source, target = args
    lines = []
    seen = set()
    with open(source, encoding="utf-8") as handle:
        for number, line in enumerate(handle, 1):
            line = line.rstrip("\r\n")
            if not line or line.startswith("#"):
                continue
            if not line.startswith("|"):
                sys.exit(f"{source}:{number}: a record begins with '|'")
            rest = line[1:]
            cut = min((i for i in (rest.find("|"), rest.find("?")) if i >= 0), default=-1)
            if cut <= 0:
                sys.exit(f"{source}:{number}: no key")
            marker = rest[: cut + 1]
            if marker in seen:
                sys.exit(f"{source}:{number}: {marker} given twice")
            seen.add(marker)
            lines.append(line)
    text = "\n".join(lines) + "\n"
    data = b"\xff\xfe" + text.encode("utf-16-le")
    if check:
        with open(target, "rb") as handle:
            if handle.read() != data:
                sys.exit(f"{target} is out of date: run scripts/make_strings.py {source} {target}")
        return
    with open(target, "wb") as handle:
        handle.write(data)


if __name__ == "__main__":
    main()
