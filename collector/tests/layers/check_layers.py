#!/usr/bin/env python3
"""Checks the include rule of collector/src: a folder includes only itself and folders below it.

Order, lowest first: base, platform, http, knxip, store, then the engines (knx, modbus, exchange,
install; siblings that never include each other), core, core/api, core/serve (start-up and the
route table, which hold the endpoints). main.cpp (the program) may use
every folder. Also refused: a quoted include naming a folder that is not in the table, and an
include cycle between the modules of one folder (a module is x.hpp with its x.cpp and x_*.cpp).

Usage: check_layers.py [SRC_ROOT]   (default: collector/src beside this file's repository)
Prints one line per fault and exits 1 when there is any.
"""
import pathlib
import re
import sys

RANK = {
    "base": 0,
    "platform": 1,
    "http": 2,
    "knxip": 3,
    "store": 4,
    "knx": 5, "modbus": 5, "exchange": 5, "install": 5,
    "core": 6,
    "core/api": 7,
    "core/serve": 8,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(rel: str) -> str | None:
    """The layer folder of a path relative to the source root ('' for the program's own files)."""
    parts = rel.split("/")
    if len(parts) == 1:
        return ""
    for n in (2, 1):  # "core/api/x.hpp" belongs to core/api, "core/x.hpp" to core
        f = "/".join(parts[:n])
        if f in RANK and len(parts) > n:
            return f
    return None


def check(root: pathlib.Path) -> list[str]:
    faults = []
    files = sorted(p.relative_to(root).as_posix() for p in root.rglob("*")
                   if p.suffix in (".cpp", ".hpp"))
    includes = {}
    for rel in files:
        src = folder_of(rel)
        if src is None:
            faults.append(f"{rel}: folder not in the layer table")
            continue
        includes[rel] = INCLUDE.findall((root / rel).read_text(errors="replace"))
        for target in includes[rel]:
            dst = folder_of(target)
            if dst is None or dst == "":
                faults.append(f"{rel}: includes \"{target}\", which names no layer folder")
            elif src and dst != src and RANK[dst] > RANK[src]:
                faults.append(f"{rel}: includes \"{target}\" from {dst}/, a folder above {src}/")
            elif src and dst != src and RANK[dst] == RANK[src]:
                faults.append(f"{rel}: includes \"{target}\" from {dst}/, a sibling of {src}/")
    faults += [f"include cycle: {' -> '.join(c)}" for c in cycles(module_graph(includes))]
    return faults


def module_graph(includes: dict[str, list[str]]) -> dict[str, set[str]]:
    """Modules are x.hpp with x.cpp. A header without a .cpp of its own is part of whoever
    includes it; an internal header x_part.hpp that builds on x.hpp (and its x_part.cpp) belongs
    to module x; a .cpp without a header is never included, so it is a leaf and cannot close a
    cycle. The graph has an edge A -> B when a file of A includes a header of B."""
    stem = lambda f: f.rsplit(".", 1)[0]
    headers = {stem(f) for f in includes if f.endswith(".hpp")}

    def canon(m: str) -> str:
        while "_" in m.rsplit("/", 1)[-1]:
            head = m.rsplit("_", 1)[0]
            if head in headers and head + ".hpp" in includes.get(m + ".hpp", []):
                m = head
            else:
                break
        return m

    compiled = {canon(stem(f)) for f in includes if f.endswith(".cpp") and stem(f) in headers}

    def reach(header: str, seen: set[str]) -> set[str]:
        if header not in includes or header in seen:
            return set()
        if canon(stem(header)) in compiled:
            return {canon(stem(header))}
        seen.add(header)
        out: set[str] = set()
        for t in includes[header]:
            out |= reach(t, seen)
        return out

    graph: dict[str, set[str]] = {}
    for f, targets in includes.items():
        a = canon(stem(f))
        if a not in compiled:
            continue  # a header-only part, or a leaf .cpp: nothing includes it
        for t in targets:
            for b in reach(t, set()):
                if b != a:
                    graph.setdefault(a, set()).add(b)
    return graph


def cycles(graph: dict[str, set[str]]) -> list[list[str]]:
    found, seen_keys = [], set()
    state: dict[str, int] = {}
    stack: list[str] = []

    def visit(n: str) -> None:
        state[n] = 1
        stack.append(n)
        for m in sorted(graph.get(n, ())):
            if state.get(m) == 1:
                c = stack[stack.index(m):] + [m]
                key = frozenset(c)
                if key not in seen_keys:
                    seen_keys.add(key)
                    found.append(c)
            elif m not in state:
                visit(m)
        stack.pop()
        state[n] = 2

    for n in sorted(graph):
        if n not in state:
            visit(n)
    return found


def main() -> int:
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else \
        pathlib.Path(__file__).resolve().parents[2] / "src"
    faults = check(root)
    for f in faults:
        print(f)
    if not faults:
        print(f"layers ok: {root}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
