#!/usr/bin/env python3
"""Checks the tree against the layer list of the README ("## Layers").

usage: check_layers.py [TOP]

Each numbered line of that section names folders with their libraries,
lowest layer first. The check fails (exit 1, one line per finding) when
- a library of a CMakeLists.txt outside tests/ is missing from the list or
  listed under another folder, or a folder adds sources to a library of
  another folder (target_sources);
- a library links a library of a higher layer;
- a source file of a listed folder includes a header that lies only in
  folders of higher layers.
"""
import os
import re
import sys

top = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
problems = []


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def layer_list():
    text = read(os.path.join(top, "README.md"))
    section = re.search(r"^## Layers\n(.*?)(?=^## )", text, re.S | re.M)
    if not section:
        sys.exit("README.md has no section \"## Layers\"")
    folders, libraries = {}, {}
    for line in re.findall(r"^(\d+)\. (.*(?:\n   .*)*)", section.group(1), re.M):
        layer = int(line[0])
        # "`folder/` (`lib`, `lib2`)" entries, separated by commas or semicolons.
        for folder, libs in re.findall(r"`([\w./-]+/)`(?:\s*\(([^)]*)\))?", line[1]):
            folder = folder.rstrip("/")
            folders[folder] = layer
            for lib in re.findall(r"`((?:zm|lcx)_\w+)`", libs or ""):
                libraries[lib] = (layer, folder)
    if not folders:
        sys.exit("the section \"## Layers\" lists no folders")
    return folders, libraries


def cmake_files():
    for root, dirs, files in os.walk(top):
        rel = os.path.relpath(root, top)
        dirs[:] = [d for d in dirs if not d.startswith(".") and not (rel == "." and d in ("build", "tests"))]
        if "CMakeLists.txt" in files:
            yield ("" if rel == "." else rel), read(os.path.join(root, "CMakeLists.txt"))


def calls(text, command):
    for match in re.finditer(r"\b%s\(([^)]*)\)" % command, text):
        yield match.group(1).split()


folders, libraries = layer_list()

for folder, text in cmake_files():
    for args in calls(text, "add_library"):
        name = args[0]
        if "INTERFACE" in args[1:2]:  # build settings, not code
            continue
        if name not in libraries:
            problems.append("%s/CMakeLists.txt: library %s is not in the README's layer list" % (folder, name))
        elif libraries[name][1] != folder:
            problems.append("%s/CMakeLists.txt: library %s is listed under %s/" % (folder, name, libraries[name][1]))
    for args in calls(text, "target_sources"):
        problems.append("%s/CMakeLists.txt: target_sources(%s ...) adds sources from another folder" %
                        (folder, args[0]))
    for args in calls(text, "target_link_libraries"):
        name = args[0]
        if name not in libraries:
            continue
        for dep in args[1:]:
            if dep in libraries and libraries[dep][0] > libraries[name][0]:
                problems.append("%s links %s, which lies in a higher layer (%d above %d)" %
                                (name, dep, libraries[dep][0], libraries[name][0]))

headers = {}
for folder in folders:
    path = os.path.join(top, folder)
    if not os.path.isdir(path):
        problems.append("the README lists %s/, which does not exist" % folder)
        continue
    for name in os.listdir(path):
        if name.endswith(".h"):
            headers.setdefault(name, []).append(folder)

for folder, layer in sorted(folders.items()):
    path = os.path.join(top, folder)
    if not os.path.isdir(path):
        continue
    for name in sorted(os.listdir(path)):
        if not name.endswith((".cpp", ".h")):
            continue
        for included in re.findall(r'^#include "([^"]+)"', read(os.path.join(path, name)), re.M):
            where = headers.get(os.path.basename(included))
            if not where or folder in where:
                continue
            lowest = min(folders[w] for w in where)
            if lowest > layer:
                problems.append("%s/%s includes %s of %s/ (layer %d above %d)" %
                                (folder, name, included, where[0], lowest, layer))

for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
