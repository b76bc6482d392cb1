#!/usr/bin/env python3
"""Every program of the build links each function from one library only.

When two static libraries on one link line define the same function, the
linker takes the one it meets first and never says so: which code runs then
depends on the order of the libraries, not on the program (the two settings
stores were once chosen that way). This reads the link lines of the Ninja
build and the symbol tables of the libraries' objects (as nm would show
them, read here directly, which takes a fraction of nm's time), and names
every strong symbol that one program's libraries define more than once.

Usage: check_link_once.py BUILD_DIR
Exit 0 when every program is clean, 1 with a list of faults, 77 (skipped)
when the build is not a Ninja build or no program is linked yet.
"""

import os
import struct
import sys

SKIP = 77
SHT_SYMTAB = 2
STB_GLOBAL = 1
SHN_UNDEF = 0


def link_lines(build_ninja):
    """Yields (program, [archives]) for every executable the build links."""
    program = None
    with open(build_ninja, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("build "):
                head = line.split(":", 1)
                rule = head[1].split()[0] if len(head) > 1 and head[1].split() else ""
                program = head[0][len("build "):].strip() if "EXECUTABLE_LINKER" in rule else None
            elif program and line.startswith("  LINK_LIBRARIES = "):
                archives = [t for t in line.split("=", 1)[1].split() if t.endswith(".a")]
                yield program, archives
                program = None


def archive_members(path, f):
    """Yields (name, offset, size) of every member of an ar archive."""
    if f.read(8) != b"!<arch>\n":
        return
    pos = 8
    while True:
        f.seek(pos)
        head = f.read(60)
        if len(head) < 60:
            return
        size = int(head[48:58].decode("ascii").strip() or 0)
        yield head[:16].decode("ascii", "replace").strip(), pos + 60, size
        pos += 60 + size + (size & 1)


def object_strong_globals(f, off, out):
    """Adds the strong global symbols the ELF object at off defines (32 or
    64 bits, either byte order: the cross build's libraries too)."""
    f.seek(off)
    ident = f.read(16)
    if ident[:4] != b"\x7fELF":
        return
    is64 = ident[4] == 2
    end = "<" if ident[5] == 1 else ">"
    f.seek(off + (0x28 if is64 else 0x20))
    shoff, = struct.unpack(end + ("Q" if is64 else "I"), f.read(8 if is64 else 4))
    f.seek(off + (0x3A if is64 else 0x2E))
    shentsize, shnum = struct.unpack(end + "HH", f.read(4))
    f.seek(off + shoff)
    table = f.read(shentsize * shnum)
    header = end + ("IIQQQQIIQQ" if is64 else "IIIIIIIIII")
    sections = [struct.unpack_from(header, table, i * shentsize) for i in range(shnum)]
    for _, kind, _, _, soff, ssize, link, _, _, entsize in sections:
        if kind != SHT_SYMTAB or not entsize:
            continue
        f.seek(off + soff)
        symbols = f.read(ssize)
        f.seek(off + sections[link][4])
        strings = f.read(sections[link][5])
        for i in range(0, ssize, entsize):
            if is64:
                name, info, _, shndx = struct.unpack_from(end + "IBBH", symbols, i)
            else:
                name, _, _, info, _, shndx = struct.unpack_from(end + "IIIBBH", symbols, i)
            if info >> 4 == STB_GLOBAL and shndx != SHN_UNDEF:
                out.add(strings[name:strings.index(b"\0", name)].decode("ascii", "replace"))


def defined(archive, cache):
    """The strong global symbols archive defines (weak ones, such as the
    inline functions every object may carry, are left out)."""
    if archive not in cache:
        symbols = set()
        with open(archive, "rb") as f:
            for name, off, _ in list(archive_members(archive, f)):
                if name not in ("/", "//", "/SYM64/"):
                    object_strong_globals(f, off, symbols)
        cache[archive] = symbols
    return cache[archive]


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = sys.argv[1]
    build_ninja = os.path.join(build, "build.ninja")
    if not os.path.isfile(build_ninja):
        print("skipped: not a Ninja build")
        return SKIP
    cache = {}
    faults = []
    programs = 0
    for program, archives in link_lines(build_ninja):
        # The project's own libraries: those of the build tree, named relative
        # to it (the system's libraries are not the project's to fix).
        paths = [os.path.join(build, a) for a in dict.fromkeys(archives)
                 if not os.path.isabs(a) and os.path.isfile(os.path.join(build, a))]
        if not paths:
            continue
        programs += 1
        owner = {}
        for path in paths:
            for symbol in defined(path, cache):
                owner.setdefault(symbol, []).append(os.path.relpath(path, build))
        for symbol, where in sorted(owner.items()):
            if len(where) > 1:
                faults.append(f"{program}: {symbol} defined in {', '.join(where)}")
    if programs == 0:
        print("skipped: no program is built yet")
        return SKIP
    for fault in faults:
        print(fault)
    print(f"{programs} programs, {len(cache)} libraries, {len(faults)} symbols defined more than once")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
