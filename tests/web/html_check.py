#!/usr/bin/python3
"""Reads HTML pages the way a browser's parser does (html5lib, the HTML
parsing algorithm browsers follow) and reports every parse error: an
element left open, an end tag that closes nothing, attributes run
together. The pages' HTML 4.01 document type, which the algorithm does not
know but every browser takes, is the one complaint let pass.

usage: html_check.py FILE...   prints "FILE: OK" or "FILE: line:column code"
per error; the last line is "OK" when every page parsed without one.
"""
import sys

import html5lib

ALLOWED = {"unknown-doctype"}


def main():
    clean = True
    for path in sys.argv[1:]:
        parser = html5lib.HTMLParser(strict=False)
        with open(path, "rb") as page:
            parser.parse(page.read(), transport_encoding="utf-8")
        errors = [(where, code, data) for where, code, data in parser.errors if code not in ALLOWED]
        if not errors:
            print("%s: OK" % path)
        for (line, column), code, data in errors:
            clean = False
            print("%s: %d:%d %s %s" % (path, line, column, code, data))
    print("OK" if clean else "FAILED")


if __name__ == "__main__":
    main()
