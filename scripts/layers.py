#!/usr/bin/env python3
"""The core's packages stand on floors: each package's DEPS (its tormel_package call) name only
packages below it, and none of its files includes a package that its DEPS do not reach (tests may
also reach their TEST_DEPS). Prints the floors; exits 1, naming each fault, when a DEPS circle or an
include out of reach is found.

Usage: layers.py CORE_INTERNAL_DIR
"""
import pathlib
import re
import sys

CALL = re.compile(r"tormel_package\(([^)]*)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+)/', re.M)
KEYWORDS = {"DEPS", "TEST_DEPS", "LABELS"}


def read_packages(root):
    """name -> {"DEPS": set, "TEST_DEPS": set}, for every folder whose CMakeLists.txt has the call."""
    packages = {}
    for lists in sorted(root.glob("*/CMakeLists.txt")):
        call = CALL.search(lists.read_text())
        if not call:
            continue
        words = call.group(1).split()
        name, sections, current = words[0], {"DEPS": set(), "TEST_DEPS": set()}, None
        for w in words[1:]:
            if w in KEYWORDS:
                current = w
            elif current in sections and w.startswith("tormel_"):
                sections[current].add(w[len("tormel_"):])
        if name != lists.parent.name:
            sys.exit(f"{lists}: package {name} in folder {lists.parent.name}")
        packages[name] = sections
    return packages


def floors(packages):
    """name -> floor (0 for a package on no other), or the first circle found as a list."""
    floor, visiting = {}, []

    def visit(p):
        if p in floor:
            return None
        if p in visiting:
            return visiting[visiting.index(p):] + [p]
        visiting.append(p)
        below = 0
        for d in sorted(packages[p]["DEPS"]):
            if d not in packages:
                continue  # a library of the system, not a package
            circle = visit(d)
            if circle:
                return circle
            below = max(below, floor[d] + 1)
        visiting.pop()
        floor[p] = below
        return None

    for p in sorted(packages):
        circle = visit(p)
        if circle:
            return circle
    return floor


def reach(packages, p, sections):
    """The packages p's sections name, and everything their DEPS name in turn."""
    seen, todo = set(), [d for s in sections for d in packages[p][s]]
    while todo:
        d = todo.pop()
        if d in seen or d not in packages:
            continue
        seen.add(d)
        todo.extend(packages[d]["DEPS"])
    return seen


def is_test(path):
    return path.stem.endswith("_test")


def main():
    root = pathlib.Path(sys.argv[1])
    packages = read_packages(root)
    floor = floors(packages)
    if isinstance(floor, list):
        print("DEPS run in a circle: " + " -> ".join(floor))
        return 1
    faults = []
    for p in sorted(packages):
        lib = reach(packages, p, ["DEPS"]) | {p}
        test = reach(packages, p, ["DEPS", "TEST_DEPS"]) | {p}
        for f in sorted((root / p).iterdir()):
            if f.suffix not in (".h", ".cpp"):
                continue
            allowed = test if is_test(f) else lib
            for used in INCLUDE.findall(f.read_text(errors="replace")):
                if used in packages and used not in allowed:
                    faults.append(f"{p}/{f.name} includes {used}/, which the DEPS of {p} do not reach")
    for n in range(max(floor.values()) + 1):
        print(f"floor {n}: " + " ".join(p for p in sorted(packages) if floor[p] == n))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
