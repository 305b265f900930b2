#!/usr/bin/env python3
"""Checks that every folder of the program's src/ includes only from itself
and from the folders its CMake library depends on (directly or through
them), so that the layers stay as src/CMakeLists.txt draws them."""
import pathlib
import re
import sys

SRC = pathlib.Path(__file__).resolve().parent.parent / "tools/lumbra-edge-updater/src"
LIBRARY = re.compile(r"lumbra_add_library\(lumbra_(\w+)(.*?)\)", re.S)
INCLUDE = re.compile(r'^#include "(\w+)/', re.M)


def direct_dependencies():
    deps = {}
    for cmake in SRC.glob("*/CMakeLists.txt"):
        match = LIBRARY.search(cmake.read_text())
        if match is None:
            continue
        depends = re.search(r"DEPENDS(.*?)(?:TESTS|SOURCES|$)", match.group(2), re.S)
        names = re.findall(r"\blumbra_(\w+)", depends.group(1)) if depends else []
        deps[cmake.parent.name] = set(names)
    return deps


def closure(folder, deps, seen=None):
    seen = set() if seen is None else seen
    for below in deps.get(folder, ()):
        if below not in seen:
            seen.add(below)
            closure(below, deps, seen)
    return seen


def main():
    deps = direct_dependencies()
    failures = []
    for folder in sorted(deps):
        allowed = closure(folder, deps) | {folder}
        for source in sorted((SRC / folder).glob("*.[ch]pp")):
            for included in INCLUDE.findall(source.read_text()):
                if included in deps and included not in allowed:
                    failures.append(f"{source.relative_to(SRC)} includes {included}/, which {folder}/ does not build on")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
