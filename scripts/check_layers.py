#!/usr/bin/env python3
"""Checks a build of the tree against the layer list of the README ("## Layers").

usage: check_layers.py [BUILD_DIR]

BUILD_DIR is a configured Ninja build (default: build-asan, else build/test,
beside this script's tree). The check reads what the build itself knows,
not the text of the CMake files and sources:
- CMake's File API (the codemodel): each target's folder, sources, include
  directories and resolved link dependencies, generator expressions
  evaluated. A reply older than the build's build.ninja is refreshed by
  running CMake on the build once.
- Ninja's dependency log (`ninja -t deps`): every header each object
  included, whatever the spelling of the #include line. Objects not built
  yet are skipped and counted in a note on stderr.

The README's section lists groups under "### " headings: the first is the
base, each later one a stack on the base. Each group's numbered lines name
folders with their targets (libraries and programs), lowest layer first. A
folder holds its sub-folders unless they are listed themselves. A target
may reach its own layer and the layers below in its own group, and the
whole base; the base reaches no stack, and no stack reaches another one.

The check fails (exit 1, one line per finding) when
- a target of the build (outside tests/) is missing from the list or lies
  in another folder than the one it is listed under, or a listed one does
  not exist; a target compiles a source of another listed folder;
- a target's include directory lies in a folder it may not reach;
- a target links (directly or through what it links) a target it may not
  reach, or a CMake file of a listed folder puts a library it may not reach
  on any program's link line (a link that depends on the program);
- a built object includes a header in a folder its source may not reach.
"""
import functools
import glob
import json
import os
import re
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))


def fail(message):
    sys.exit("check_layers: " + message)


def build_dir():
    if len(sys.argv) > 1:
        return os.path.abspath(sys.argv[1])
    for candidate in ("build-asan", os.path.join("build", "test")):
        path = os.path.join(here, "..", candidate)
        if os.path.isfile(os.path.join(path, "CMakeCache.txt")):
            return os.path.realpath(path)
    fail("no build directory given and none of build-asan, build/test configured")


build = os.path.realpath(build_dir())
problems = []
notes = []


def cache_value(name):
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        fail("%s is not a configured CMake build" % build)
    return ""


top = os.path.realpath(cache_value("CMAKE_HOME_DIRECTORY"))


def layer_list():
    """{folder: (group index, group name, layer)} and {target: folder} of the
    README's section."""
    with open(os.path.join(top, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"^## Layers\n(.*?)(?=^## |\Z)", text, re.S | re.M)
    if not section:
        fail("README.md has no section \"## Layers\"")
    groups = re.split(r"^### (.*)\n", section.group(1), flags=re.M)[1:]
    folders, targets = {}, {}
    for index in range(0, len(groups), 2):
        name, body = groups[index].strip(), groups[index + 1]
        for number, entry in re.findall(r"^(\d+)\. (.*(?:\n   .*)*)", body, re.M):
            # "`folder/` (`target`, `target2`)" entries.
            for folder, names in re.findall(r"`([\w./-]+/)`(?:\s*\(([^)]*)\))?", entry):
                folder = folder.rstrip("/")
                folders[folder] = (index // 2, name, int(number))
                for target in re.findall(r"`([^`/]+)`", names or ""):
                    targets[target] = folder
    if len(groups) < 4 or not folders:
        fail("the section \"## Layers\" needs a base and at least one stack, each under \"### \" with numbered folders")
    return folders, targets


folders, listed = layer_list()


@functools.lru_cache(maxsize=None)
def folder_of(path):
    """The listed folder that holds PATH (absolute), the longest one."""
    rel = os.path.relpath(path, top)
    if rel.startswith(".."):
        return None
    parts = rel.split(os.sep)
    for end in range(len(parts), 0, -1):
        candidate = "/".join(parts[:end])
        if candidate in folders:
            return candidate
    return None


def describe(folder):
    group, name, layer = folders[folder]
    return "%s/, layer %d of %s" % (folder, layer, name[:1].lower() + name[1:])


def reaches(lower, upper):
    """Whether code of folder LOWER may use folder UPPER."""
    (group, _, layer), (up_group, _, up_layer) = folders[lower], folders[upper]
    if up_group == 0 and group != 0:
        return True
    return group == up_group and up_layer <= layer


def in_tests(rel):
    return rel == "tests" or rel.startswith("tests/")


# The codemodel, refreshed when CMake regenerated the build without writing
# it (the first configure of a build reads the query only on the next run).
reply_dir = os.path.join(build, ".cmake", "api", "v1", "reply")


def reply_index():
    indexes = sorted(glob.glob(os.path.join(reply_dir, "index-*.json")))
    if not indexes:
        return None
    if os.path.getmtime(indexes[-1]) < os.path.getmtime(os.path.join(build, "build.ninja")) - 1:
        return None
    with open(indexes[-1], encoding="utf-8") as f:
        index = json.load(f)
    return index if "codemodel-v2" in index.get("reply", {}) else None


def load(name):
    with open(os.path.join(reply_dir, name), encoding="utf-8") as f:
        return json.load(f)


if cache_value("CMAKE_GENERATOR") != "Ninja":
    fail("%s is not a Ninja build (its dependency log is read)" % build)
index = reply_index()
if index is None:
    query = os.path.join(build, ".cmake", "api", "v1", "query", "codemodel-v2")
    os.makedirs(os.path.dirname(query), exist_ok=True)
    open(query, "a").close()
    done = subprocess.run([cache_value("CMAKE_COMMAND") or "cmake", build], capture_output=True, text=True)
    index = reply_index()
    if done.returncode != 0 or index is None:
        fail("CMake did not write the codemodel of %s:\n%s" % (build, done.stdout + done.stderr))
    notes.append("ran CMake on %s for its codemodel" % build)
codemodel = load(index["reply"]["codemodel-v2"]["jsonFile"])
configuration = codemodel["configurations"][0]
targets = {}
for entry in configuration["targets"]:
    target = load(entry["jsonFile"])
    targets[target["id"]] = target


def trace(target, node):
    """"file:line command" of a backtrace node of TARGET."""
    graph = target["backtraceGraph"]
    node = graph["nodes"][node]
    command = graph["commands"][node["command"]] if "command" in node else ""
    return ("%s:%s %s" % (graph["files"][node["file"]], node.get("line", "?"), command)).rstrip()


# Which targets count, and their folders.
code_types = ("STATIC_LIBRARY", "SHARED_LIBRARY", "MODULE_LIBRARY", "OBJECT_LIBRARY", "EXECUTABLE")
home = {}  # target name -> listed folder, for the targets of the tree
artifacts = {}  # built file (absolute) -> target name
for target in targets.values():
    for artifact in target.get("artifacts", []):
        artifacts[os.path.normpath(os.path.join(build, artifact["path"]))] = target["name"]
    source_dir = target["paths"]["source"]
    if target["type"] not in code_types or in_tests(source_dir):
        continue
    name = target["name"]
    folder = folder_of(os.path.join(top, source_dir))
    if name not in listed:
        problems.append("%s/CMakeLists.txt: target %s is not in the README's layer list" % (source_dir, name))
    elif listed[name] != source_dir:
        problems.append("%s/CMakeLists.txt: target %s is listed under %s/" % (source_dir, name, listed[name]))
    if folder is None:
        problems.append("%s/CMakeLists.txt: target %s lies in no folder of the README's layer list" % (source_dir, name))
        continue
    home[name] = folder
names = {target["name"] for target in targets.values()}
for name, folder in sorted(listed.items()):
    if name not in names:
        problems.append("the README lists %s under %s/, which no CMake file defines" % (name, folder))
for folder in sorted(folders):
    if not os.path.isdir(os.path.join(top, folder)):
        problems.append("the README lists %s/, which does not exist" % folder)

compiled = {}  # source (absolute) -> target name
for target in targets.values():
    name = target["name"]
    if name not in home:
        continue
    folder = home[name]
    for source in target.get("sources", []):
        path = os.path.normpath(os.path.join(top, source["path"]))
        where = folder_of(path)
        if "compileGroupIndex" in source:
            compiled[path] = name
        if where is not None and where != folder:
            problems.append("%s (%s) compiles %s (%s)" % (name, describe(folder), source["path"], describe(where)))
    for group in target.get("compileGroups", []):
        for include in group.get("includes", []):
            path = os.path.realpath(include["path"])
            where = folder_of(path)
            reached = [where] if where else [f for f in folders if folder_of(os.path.join(top, f)) and
                                             os.path.join(top, f).startswith(path + os.sep)]
            for other in sorted(set(reached)):
                if not reaches(folder, other):
                    problems.append("%s (%s) has the include directory %s (%s), %s" %
                                    (name, describe(folder), os.path.relpath(path, top), describe(other),
                                     trace(target, include["backtrace"]) if "backtrace" in include else "?"))
    # The resolved dependencies: what the target links, directly or through
    # the libraries it links, and what it is built after.
    for dependency in target.get("dependencies", []):
        other = targets[dependency["id"]]["name"]
        if other in home and not reaches(folder, home[other]):
            problems.append("%s (%s) links %s (%s), %s" %
                            (name, describe(folder), other, describe(home[other]),
                             trace(target, dependency["backtrace"]) if "backtrace" in dependency else "?"))

# The link lines of every program, tests included: a library that a CMake
# file of a listed folder puts there (a link that may depend on the program
# that links it) must be one that folder reaches.
for target in targets.values():
    for fragment in target.get("link", {}).get("commandFragments", []):
        if fragment.get("role") != "libraries":
            continue
        library = artifacts.get(os.path.normpath(os.path.join(build, fragment["fragment"])))
        if library not in home or "backtrace" not in fragment:
            continue
        where = trace(target, fragment["backtrace"])
        declared = folder_of(os.path.join(top, os.path.dirname(where.rsplit(":", 1)[0])))
        where = where.split(" ")[0]
        if declared and not reaches(declared, home[library]):
            problem = "%s (%s) puts %s (%s) on the link line of %s" % (
                where, describe(declared), library, describe(home[library]), target["name"])
            if problem not in problems:
                problems.append(problem)

# The links a library makes when a given program links it (a link that
# depends on the program), from the file cmake/zm_layers.cmake writes.
program_links = os.path.join(build, "layers", "program-links.txt")
if os.path.isfile(program_links):
    closure = {target["name"]: {targets[d["id"]]["name"] for d in target.get("dependencies", [])}
               for target in targets.values()}
    found = {}  # (library, linked library) -> the programs
    with open(program_links, encoding="utf-8") as f:
        for line in f:
            program, library, linked = (line.rstrip("\n").split("\t") + ["", ""])[:3]
            if library not in home or library not in closure.get(program, ()):
                continue
            for other in linked.split(";"):
                if other in home and not reaches(home[library], home[other]):
                    found.setdefault((library, other), []).append(program)
    for (library, other), programs in sorted(found.items()):
        programs.sort()
        problems.append("%s (%s) links %s (%s) where %s %s it" % (
            library, describe(home[library]), other, describe(home[other]),
            ", ".join(programs[:3]) + (" and %d more" % (len(programs) - 3) if len(programs) > 3 else ""),
            "links" if len(programs) == 1 else "link"))
else:
    notes.append("%s is missing (a build configured before cmake/zm_layers.cmake): "
                 "links that depend on the program are not checked" % program_links)

# The headers each built object included, from Ninja's dependency log.
real_path = functools.lru_cache(maxsize=None)(os.path.realpath)
ninja = cache_value("CMAKE_MAKE_PROGRAM") or "ninja"
done = subprocess.run([ninja, "-C", build, "-t", "deps"], capture_output=True, text=True)
if done.returncode != 0:
    fail("ninja could not list the dependency log of %s:\n%s" % (build, done.stderr))
seen = set()
for record in done.stdout.split("\n\n"):
    lines = [line.strip() for line in record.strip().splitlines()]
    if len(lines) < 2:
        continue
    obj = lines[0].split(": #deps", 1)[0]
    if not os.path.exists(os.path.join(build, obj)):
        continue
    paths = [real_path(os.path.join(build, line)) for line in lines[1:]]
    source = paths[0]
    # The log keeps the records of objects no longer in the build (a source
    # moved to another target): only the object of the current target counts.
    if source not in compiled or "/CMakeFiles/%s.dir/" % compiled[source] not in "/" + obj:
        continue
    seen.add(source)
    folder = folder_of(source) or home[compiled[source]]
    for header in sorted(set(paths[1:])):
        where = folder_of(header)
        if where and not reaches(folder, where):
            problems.append("%s (%s) includes %s (%s)" %
                            (os.path.relpath(source, top), describe(folder), os.path.relpath(header, top), describe(where)))
unbuilt = sorted({compiled[source] for source in compiled if source not in seen})
if unbuilt:
    notes.append("%d of %d objects are not built, their includes are not checked (targets %s)" %
                 (len(compiled) - len(seen), len(compiled), ", ".join(unbuilt)))

sys.stdout.flush()
for note in notes:
    print("note: " + note, file=sys.stderr)
sys.stderr.flush()
for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
