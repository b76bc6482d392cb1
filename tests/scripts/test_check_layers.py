#!/usr/bin/env python3
"""Checks that scripts/check_layers.py refuses what runs upward.

usage: test_check_layers.py TOP

Builds trees in a scratch folder and runs the check on them:
- a small tree of two layers, clean, then with an include that runs upward
  and with a lower library that links a higher one: the clean tree passes,
  each fault is named in its own finding line and fails the check;
- a tree with the folders and libraries of the real README's layer list, in
  which every folder includes a header of every other folder and every
  library links every other library: exactly the pairs that run upward
  are named, nothing else.
Exit 0 when every case holds, else 1 with the cases that did not.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

top = os.path.abspath(sys.argv[1])
check = os.path.join(top, "scripts", "check_layers.py")
failures = []


def write(root, path, text):
    path = os.path.join(root, path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def run(root):
    done = subprocess.run([sys.executable, check, root], capture_output=True, text=True, timeout=120)
    return done.returncode, sorted(line for line in done.stdout.splitlines() if line)


def expect(name, got, wanted):
    if got != wanted:
        failures.append("%s:\n  got    %r\n  wanted %r" % (name, got, wanted))


SMALL_README = """# Tree

## Layers

1. `low/` (`zm_low`): the lower library
2. `high/` (`zm_high`): the higher one

## After
"""


def small_tree(root, upward_include=False, upward_link=False):
    shutil.rmtree(root, ignore_errors=True)
    write(root, "README.md", SMALL_README)
    write(root, "low/CMakeLists.txt",
          "add_library(zm_low low.cpp)\n" + ("target_link_libraries(zm_low PUBLIC zm_high)\n" if upward_link else ""))
    write(root, "low/low.h", "#pragma once\n")
    write(root, "low/low.cpp", '#include "low.h"\n' + ('#include "high.h"\n' if upward_include else ""))
    write(root, "high/CMakeLists.txt", "add_library(zm_high high.cpp)\ntarget_link_libraries(zm_high PUBLIC zm_low)\n")
    write(root, "high/high.h", "#pragma once\n")
    write(root, "high/high.cpp", '#include "high.h"\n#include "low.h"\n')


def layer_list(readme):
    """(folder, layer, libraries) of every entry of the README's list, as
    check_layers.py reads it."""
    section = re.search(r"^## Layers\n(.*?)(?=^## )", readme, re.S | re.M).group(1)
    entries = []
    for number, text in re.findall(r"^(\d+)\. (.*(?:\n   .*)*)", section, re.M):
        for folder, libs in re.findall(r"`([\w./-]+/)`(?:\s*\(([^)]*)\))?", text):
            entries.append((folder.rstrip("/"), int(number), re.findall(r"`((?:zm|lcx)_\w+)`", libs or "")))
    return entries


scratch = tempfile.mkdtemp(prefix="check-layers-")
try:
    root = os.path.join(scratch, "small")
    small_tree(root)
    expect("clean small tree", run(root), (0, []))
    small_tree(root, upward_include=True)
    expect("upward include", run(root), (1, ["low/low.cpp includes high.h of high/ (layer 2 above 1)"]))
    small_tree(root, upward_link=True)
    expect("upward link", run(root), (1, ["zm_low links zm_high, which lies in a higher layer (2 above 1)"]))

    with open(os.path.join(top, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    entries = layer_list(readme)
    root = os.path.join(scratch, "real")
    write(root, "README.md", readme)
    libraries = [lib for _, _, libs in entries for lib in libs]
    layer_of = {lib: layer for _, layer, libs in entries for lib in libs}
    header = {folder: "h_" + re.sub(r"\W", "_", folder) + ".h" for folder, _, _ in entries}
    wanted = []
    for folder, layer, libs in entries:
        write(root, os.path.join(folder, header[folder]), "#pragma once\n")
        includes = "".join('#include "%s"\n' % header[other] for other, _, _ in entries if other != folder)
        write(root, os.path.join(folder, "all.cpp"), includes)
        cmake = ""
        for lib in libs:
            others = [other for other in libraries if other != lib]
            cmake += "add_library(%s all.cpp)\ntarget_link_libraries(%s PUBLIC %s)\n" % (lib, lib, " ".join(others))
            wanted += ["%s links %s, which lies in a higher layer (%d above %d)" % (lib, other, layer_of[other], layer)
                       for other in others if layer_of[other] > layer]
        if cmake:
            write(root, os.path.join(folder, "CMakeLists.txt"), cmake)
        wanted += ["%s/all.cpp includes %s of %s/ (layer %d above %d)" % (folder, header[other], other, other_layer, layer)
                   for other, other_layer, _ in entries if other_layer > layer]
    expect("every upward pair of the README's layers", run(root), (1, sorted(wanted)))
    if not any("controlpoint" in folder for folder, _, _ in entries):
        failures.append("the README's layer list names no controlpoint folder")
finally:
    shutil.rmtree(scratch, ignore_errors=True)

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
