#!/usr/bin/env python3
"""Checks that scripts/check_layers.py refuses what runs upward or across.

usage: test_check_layers.py TOP

Builds a small CMake project in a scratch folder (Ninja, a few C files): a
base library, a server stack of a library and a program, a control-point
stack of an engine and an API. The clean project must pass the
check; then each case of a table changes the project, which is rebuilt, and
the check must fail with a finding that names the case. The cases run in a
few rounds (a rebuild costs more than the check), each undone before the
next; the restored project must pass again. Exit 0 when every case holds,
else 1 with the cases that did not.
"""
import os
import shutil
import subprocess
import sys
import tempfile

top = os.path.abspath(sys.argv[1])
check = os.path.join(top, "scripts", "check_layers.py")
failures = []

README = """# Fixture

## Layers

### The base

1. `base/` (`zm_base`)

### The server

1. `srv/` (`zm_srv`)
2. `srv/app/` (`srvprog`)

### The control point

1. `cp/engine/` (`zm_eng`)
2. `cp/api/` (`zm_api`)

## After
"""

LIBRARY = """add_library({name} STATIC {stem}.c)
target_include_directories({name} PUBLIC ${{CMAKE_CURRENT_SOURCE_DIR}})
target_link_libraries({name} PUBLIC {links})
"""

PROGRAM = """add_executable({name} main.c)
target_link_libraries({name} PRIVATE {links})
"""

FILES = {
    "README.md": README,
    "CMakeLists.txt": "cmake_minimum_required(VERSION 3.18)\nproject(fixture LANGUAGES C)\n"
                      "file(WRITE ${CMAKE_BINARY_DIR}/.cmake/api/v1/query/codemodel-v2 \"\")\n" +
                      "".join("add_subdirectory(%s)\n" % d for d in
                              ("base", "srv", "srv/app", "cp/engine", "cp/api")) +
                      "include(%s)\nzm_layers_write_links()\n" % os.path.join(top, "cmake", "zm_layers.cmake"),
    "base/CMakeLists.txt": LIBRARY.format(name="zm_base", stem="base", links=""),
    "base/base.h": "int base(void);\n",
    "base/base.c": '#include "base.h"\nint base(void) { return 0; }\n',
    "srv/CMakeLists.txt": LIBRARY.format(name="zm_srv", stem="srv", links="zm_base"),
    "srv/srv.h": "int srv(void);\n",
    "srv/srv.c": '#include "srv.h"\n#include "base.h"\nint srv(void) { return base(); }\n',
    "srv/app/CMakeLists.txt": PROGRAM.format(name="srvprog", links="zm_srv"),
    "srv/app/main.c": '#include "srv.h"\nint main(void) { return srv(); }\n',
    "cp/engine/CMakeLists.txt": LIBRARY.format(name="zm_eng", stem="eng.c eng_a.c eng_b.c eng_c", links="zm_base"),
    "cp/engine/eng.h": "int eng(void);\n",
    "cp/engine/eng.c": '#include "eng.h"\n#include "base.h"\nint eng(void) { return base(); }\n',
    "cp/engine/eng_a.c": "int eng_a(void);\n",
    "cp/engine/eng_b.c": "int eng_b(void);\n",
    "cp/engine/eng_c.c": "int eng_c(void);\n",
    "cp/api/CMakeLists.txt": LIBRARY.format(name="zm_api", stem="api", links="zm_eng"),
    "cp/api/api.h": "int api(void);\n",
    "cp/api/api.c": '#include "api.h"\n#include "eng.h"\nint api(void) { return eng(); }\n',
}

# The cases, in rounds: the cases of one round change the fixture together
# (one rebuild and one check for the round), and none of them can cause the
# finding another one expects: the include cases change distinct sources;
# the CMake cases of the second round add no link; in the third round each
# link starts from another target, and no link added there brings what
# another case expects. Each case: its name, the text appended to files,
# and the words that one finding line must hold.
ROUNDS = [
    [("indented include", {"cp/engine/eng_a.c": '  #include "../api/api.h"\n'},
      ["cp/engine/eng_a.c (", "includes cp/api/api.h"]),
     ("'# include'", {"cp/engine/eng_b.c": '# include "../api/api.h"\n'},
      ["cp/engine/eng_b.c (", "includes cp/api/api.h"]),
     ("angle include", {"cp/engine/eng_c.c": "#include <../api/api.h>\n"},
      ["cp/engine/eng_c.c (", "includes cp/api/api.h"]),
     ("include across the stacks", {"cp/engine/eng.c": '#include "../../srv/srv.h"\n'},
      ["cp/engine/eng.c (", "includes srv/srv.h"]),
     ("the base includes a stack", {"base/base.c": '#include "../cp/engine/eng.h"\n'},
      ["base/base.c (", "includes cp/engine/eng.h"])],
    [("source in a sub-folder", {"cp/engine/sub/extra.c": '#include "../../api/api.h"\n',
                                 "cp/engine/CMakeLists.txt": "target_sources(zm_eng PRIVATE sub/extra.c)\n"},
      ["cp/engine/sub/extra.c (", "includes cp/api/api.h"]),
     ("include directory ../api", {"cp/engine/CMakeLists.txt": "target_include_directories(zm_eng PRIVATE ../api)\n"},
      ["zm_eng (", "include directory cp/api"]),
     ("a target missing from the list",
      {"srv/CMakeLists.txt": "add_library(zm_extra STATIC srv.c)\ntarget_link_libraries(zm_extra PRIVATE zm_base)\n"},
      ["target zm_extra is not in the README's layer list"])],
    [("$<BUILD_INTERFACE:...> link",
      {"cp/engine/CMakeLists.txt": "target_link_libraries(zm_eng PRIVATE $<BUILD_INTERFACE:zm_api>)\n"},
      ["zm_eng (", "links zm_api ("]),
     ("library link across the stacks", {"cp/api/CMakeLists.txt": "target_link_libraries(zm_api PRIVATE zm_srv)\n"},
      ["zm_api (", "links zm_srv ("]),
     ("program links the other stack's library",
      {"srv/app/CMakeLists.txt": "target_link_libraries(srvprog PRIVATE zm_eng)\n"},
      ["srvprog (", "links zm_eng ("]),
     ("the base links what the program names",
      {"base/CMakeLists.txt": "target_link_libraries(zm_base PUBLIC $<TARGET_PROPERTY:STORE>)\n",
       "srv/app/CMakeLists.txt": "set_target_properties(srvprog PROPERTIES STORE zm_srv)\n"},
      ["zm_base (", "links zm_srv (", "where srvprog links it"])],
]


def write(root, path, text, mode="w"):
    path = os.path.join(root, path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode, encoding="utf-8") as f:
        f.write(text)


def build(root):
    done = subprocess.run(["cmake", "--build", os.path.join(root, "build")], capture_output=True, text=True,
                          timeout=120)
    return done.returncode == 0, done.stdout + done.stderr


def run(root):
    done = subprocess.run([sys.executable, check, os.path.join(root, "build")], capture_output=True, text=True,
                          timeout=120)
    return done.returncode, [line for line in done.stdout.splitlines() if line], done.stderr


scratch = tempfile.mkdtemp(prefix="check-layers-")
try:
    root = os.path.join(scratch, "tree")
    for path, text in FILES.items():
        write(root, path, text)
    # The codemodel query before the first configure, so that it brings the
    # reply and the check need not run CMake again.
    write(root, "build/.cmake/api/v1/query/codemodel-v2", "")
    done = subprocess.run(["cmake", "-S", root, "-B", os.path.join(root, "build"), "-G", "Ninja"],
                          capture_output=True, text=True, timeout=120)
    built, log = build(root) if done.returncode == 0 else (False, done.stdout + done.stderr)
    if not built:
        failures.append("the fixture does not build:\n" + log)
    else:
        rc, lines, errors = run(root)
        if rc != 0 or lines:
            failures.append("clean fixture: exit %d, findings %r %s" % (rc, lines, errors))
        for cases in ROUNDS:
            for _, changes, _ in cases:
                for path, text in changes.items():
                    write(root, path, text, "a")
            built, log = build(root)
            rc, lines, errors = run(root)
            for name, changes, words in cases:
                if not built:
                    failures.append("%s: the changed fixture does not build:\n%s" % (name, log))
                elif rc != 1 or not any(all(word in line for word in words) for line in lines):
                    failures.append("%s: exit %d, no finding with %r among %r %s" % (name, rc, words, lines, errors))
            for _, changes, _ in cases:
                for path in changes:
                    if path in FILES:
                        write(root, path, FILES[path])
                    elif os.path.exists(os.path.join(root, path)):
                        os.remove(os.path.join(root, path))
        built, log = build(root)
        rc, lines, errors = run(root)
        if not built or rc != 0:
            failures.append("the fixture restored: exit %d, findings %r %s %s" % (rc, lines, errors, log))
finally:
    shutil.rmtree(scratch, ignore_errors=True)

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
